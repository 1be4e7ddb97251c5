#include "core/engine/split/monotone.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::split {
namespace {

// Level 0 cuts axis 7 at 5, level 1 cuts it again at 3: leaf 2 (bin > 5 and
// bin <= 3) holds no value bin and only missing rows can reach it, which they
// do when their bits are (0, 1).
TEST(MonotoneReachable, SecondCutOnOneAxis) {
  struct Case {
    bool ml0, ml1;
    bool leaf2;
  };
  const Case cases[] = {{false, false, false}, {false, true, true}, {true, false, false}, {true, true, false}};
  for (const auto& c : cases) {
    const Split splits[] = {{7, 5, c.ml0}, {7, 3, c.ml1}};
    const ReachTable reach = monotone_reachable(splits);
    EXPECT_EQ(reach[0], 1);
    EXPECT_EQ(reach[1], 1);
    EXPECT_EQ(reach[2], c.leaf2 ? 1 : 0) << c.ml0 << c.ml1;
    EXPECT_EQ(reach[3], 1);
  }
  // A level on another axis in between does not matter.
  const Split apart[] = {{1, 5, false}, {2, 3, false}, {1, 9, true}};
  const ReachTable reach = monotone_reachable(apart);
  EXPECT_EQ(reach[0b100], 1);  // bin > 5 on level 0, bin <= 9 on level 2: fine
  EXPECT_EQ(reach[0b001], 0);  // bin <= 5 and bin > 9 on axis 1
}

TEST(CandidateMonotoneOk, SkipsUnreachableLeavesAndFailsNaN) {
  const std::uint8_t up[] = {0};
  ReachTable reach;
  reach.fill(1);
  // Non-decreasing: the leaf above the cut (index 0) must not be below the
  // leaf at or below it (index 1).
  EXPECT_TRUE(*candidate_monotone_ok(std::vector<double>{2.0, 1.0}, 2, 1, up, reach, 2));
  EXPECT_FALSE(*candidate_monotone_ok(std::vector<double>{1.0, 2.0}, 2, 1, up, reach, 2));
  EXPECT_FALSE(*candidate_monotone_ok(std::vector<double>{NAN, 2.0}, 2, 1, up, reach, 2));
  const std::uint8_t down[] = {1};
  EXPECT_TRUE(*candidate_monotone_ok(std::vector<double>{1.0, 2.0}, 2, 1, down, reach, 2));
  const std::uint8_t free_signs[] = {255};
  EXPECT_TRUE(*candidate_monotone_ok(std::vector<double>{1.0, 2.0}, 2, 1, free_signs, reach, 2));
  reach[1] = 0;
  EXPECT_TRUE(*candidate_monotone_ok(std::vector<double>{1.0, 2.0}, 2, 1, up, reach, 2));

  auto bad = candidate_monotone_ok(std::vector<double>{1.0, 2.0}, 2, 2, up, reach, 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "monotone candidate shape mismatch");
}

// Largest residual violation over constrained reachable pairs.
float worst_violation(const std::vector<float>& leaves, const std::vector<Split>& splits,
                      const std::vector<std::uint8_t>& table) {
  const ReachTable reach = monotone_reachable(splits);
  float worst = 0.0f;
  for (std::size_t l = 0; l < splits.size(); ++l) {
    const std::uint8_t s = splits[l].axis < table.size() ? table[splits[l].axis] : 255;
    if (s != 0 && s != 1) continue;
    const std::size_t step = std::size_t{1} << l;
    for (std::size_t i = 0; i < (std::size_t{1} << splits.size()); ++i) {
      if ((i & step) || !reach[i] || !reach[i + step]) continue;
      const float r = s == 0 ? leaves[i + step] - leaves[i] : leaves[i] - leaves[i + step];
      worst = std::max(worst, r);
    }
  }
  return worst;
}

TEST(ClampMonotone, RandomTreesLandInTheCone) {
  std::mt19937_64 rng(2024);
  std::normal_distribution<float> value(0.0f, 3.0f);
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t depth = 1 + rng() % 8;
    std::vector<Split> splits;
    for (std::size_t l = 0; l < depth; ++l) {
      // Few axes, so levels often cut one axis twice.
      splits.push_back(Split{static_cast<std::uint32_t>(rng() % 4), static_cast<std::uint8_t>(1 + rng() % 9),
                             rng() % 2 == 0});
    }
    std::vector<std::uint8_t> table = {0, 1, 2, 255};
    std::shuffle(table.begin(), table.end(), rng);
    if (trial % 5 == 0) table.resize(2);  // axes past the table are unconstrained
    std::vector<float> leaves(std::max<std::size_t>(8, std::size_t{1} << depth));
    for (auto& v : leaves) v = value(rng);
    auto st = clamp_monotone(leaves, splits, depth, std::span<const std::uint8_t>(table));
    ASSERT_TRUE(st.ok()) << st.error().message();
    float largest = 1.0f;
    for (std::size_t i = 0; i < (std::size_t{1} << depth); ++i) largest = std::max(largest, std::fabs(leaves[i]));
    EXPECT_LE(worst_violation(leaves, splits, table), 0x1.0p-20f * largest) << "trial " << trial;
  }
}

TEST(ClampMonotone, LeavesUnconstrainedTreesAlone) {
  const std::vector<Split> splits = {{0, 3, false}, {1, 2, true}};
  const std::vector<float> original = {1, 5, -2, 7, 0, 0, 0, 0};
  std::vector<float> leaves = original;
  ASSERT_TRUE(IsOk(clamp_monotone(leaves, splits, 2, std::nullopt)));
  EXPECT_EQ(leaves, original);
  const std::vector<std::uint8_t> free_table = {2, 255};
  ASSERT_TRUE(IsOk(clamp_monotone(leaves, splits, 2, std::span<const std::uint8_t>(free_table))));
  EXPECT_EQ(leaves, original);
  // A table already in the cone is left as it is; one pair is averaged.
  const std::vector<std::uint8_t> up = {0};
  std::vector<float> ok = {5, 1, 6, 2, 0, 0, 0, 0};
  ASSERT_TRUE(IsOk(clamp_monotone(ok, splits, 2, std::span<const std::uint8_t>(up))));
  EXPECT_EQ(ok, (std::vector<float>{5, 1, 6, 2, 0, 0, 0, 0}));
  std::vector<float> one_bad = {1, 5, 6, 2, 0, 0, 0, 0};
  ASSERT_TRUE(IsOk(clamp_monotone(one_bad, splits, 2, std::span<const std::uint8_t>(up))));
  EXPECT_EQ(one_bad, (std::vector<float>{3, 3, 6, 2, 0, 0, 0, 0}));

  auto st = clamp_monotone(leaves, splits, 3, std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "clamp_monotone shape: depth 3 (cap 8), 2 splits, 8 leaves");
}

}  // namespace
}  // namespace norva::engine::split
