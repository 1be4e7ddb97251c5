#include "core/engine/split/scan.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tests/cpp/engine/hist/hist_fixture.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::split {
namespace {

struct HistBuilder {
  Hist h;
  HistBuilder(std::size_t leaves, std::size_t axes, std::size_t bins) : h(*Hist::try_zeros(leaves, axes, bins)) {}
  HistBuilder& cell(std::size_t l, std::size_t a, std::size_t b, double g, double hess, std::uint32_t count) {
    const std::size_t c = h.cell(l, a, b);
    h.g[c] = g;
    h.h[c] = hess;
    h.count[c] = count;
    h.wsum[c] = count;
    return *this;
  }
};

GrowParams plain_params() {
  GrowParams p;
  p.lambda = 0.0;
  p.learning_rate = 1.0;
  p.max_depth = 3;
  return p;
}

std::optional<ScoredCandidate> scan(const Hist& h, const std::vector<std::uint32_t>& axes,
                                    const std::vector<std::size_t>& data_bins, const GrowParams& p,
                                    std::optional<double> hurdle = std::nullopt, std::size_t level = 0) {
  auto r = best_level_split_scored(h, axes, data_bins, p, {}, {}, nullptr, level, hurdle);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::nullopt;
}

// Data bins (1, 2, 3) with g (1, 0, -1) and h (1, 2, 1): cutting after bin 1
// or after bin 2 gives the same gain bit for bit, and the empty missing bin
// makes both sides of each cut equal too.
void symmetric_axis(HistBuilder& b, std::size_t a) {
  b.cell(0, a, 1, 1.0, 1.0, 1).cell(0, a, 2, 0.0, 2.0, 2).cell(0, a, 3, -1.0, 1.0, 1);
}

TEST(BestLevelSplit, TieBreaksFollowScanOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> axes;
    std::uint32_t axis;
  };
  // Two identical axes: the first in the candidate list wins, whatever its id.
  const Case cases[] = {{"low id first", {4, 9}, 4}, {"high id first", {9, 4}, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistBuilder b(1, 2, 4);
    symmetric_axis(b, 0);
    symmetric_axis(b, 1);
    auto best = scan(b.h, c.axes, {3, 3}, plain_params());
    ASSERT_TRUE(best);
    EXPECT_EQ(best->axis, c.axis);
    // On one axis the lower bin_le, and on one bin the missing rows right.
    EXPECT_EQ(best->bin_le, 1);
    EXPECT_FALSE(best->missing_left);
    EXPECT_DOUBLE_EQ(best->gain, 0.5 * (1.0 + 1.0 / 3.0));
    EXPECT_EQ(best->rank, best->gain);
  }
}

TEST(BestLevelSplit, GainAndHurdleBoundaries) {
  // Bins 1 and 2 with g = 2 and -2, h = 1: the cut has gain 0.5 × 8 = 4.
  HistBuilder b(1, 1, 3);
  b.cell(0, 0, 1, 2.0, 1.0, 1).cell(0, 0, 2, -2.0, 1.0, 1);
  struct Case {
    const char* name;
    double min_split_gain;
    std::optional<double> hurdle;
    bool found;
  };
  const Case cases[] = {
      {"gain equal to min_split_gain", 4.0, std::nullopt, false},
      {"gain above min_split_gain", 3.999, std::nullopt, true},
      {"gain equal to the hurdle", 0.0, 4.0, true},
      {"gain below the hurdle", 0.0, 4.0000001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrowParams p = plain_params();
    p.min_split_gain = c.min_split_gain;
    auto best = scan(b.h, {0}, {2}, p, c.hurdle);
    EXPECT_EQ(best.has_value(), c.found);
    if (best) {
      EXPECT_EQ(best->gain, 4.0);
    }
  }
}

// A NaN gradient sum keeps its NaN through the L1 soft threshold (its sign is
// NaN, not ±1), so every cut of the poisoned leaf has a NaN gain and is
// dropped instead of scoring the NaN side as zero.
TEST(BestLevelSplit, NaNGradientSumPoisonsTheGain) {
  HistBuilder b(1, 1, 3);
  b.cell(0, 0, 1, std::nan(""), 1.0, 1).cell(0, 0, 2, -2.0, 1.0, 1);
  for (const double l1 : {0.0, 0.5}) {
    SCOPED_TRACE(l1);
    GrowParams p = plain_params();
    p.l1_leaf = l1;
    EXPECT_FALSE(scan(b.h, {0}, {2}, p));
    EXPECT_TRUE(std::isnan(newton_leaf(std::nan(""), 1.0, 0.0, l1, 1.0, std::nullopt)));
    EXPECT_TRUE(std::isnan(newton_leaf(std::nan(""), 1.0, 0.0, l1, 1.0, 2.0)));
  }
}

TEST(BestLevelSplit, AxesWithoutDataBinsAndBinaryAxes) {
  // Axis position 0 has one bin (missing only) and a strong signal in it;
  // axis position 1 has two bins: its only split sends the missing rows left.
  HistBuilder b(1, 2, 2);
  b.cell(0, 0, 0, 50.0, 1.0, 5);
  b.cell(0, 1, 0, 3.0, 1.0, 1).cell(0, 1, 1, -3.0, 1.0, 1);
  auto best = scan(b.h, {0, 1}, {0, 1}, plain_params());
  ASSERT_TRUE(best);
  EXPECT_EQ(best->axis, 1u);
  EXPECT_EQ(best->bin_le, 0);
  EXPECT_TRUE(best->missing_left);
  // An empty candidate list, or only single-bin axes, gives nothing.
  EXPECT_FALSE(scan(b.h, {}, {}, plain_params()));
  EXPECT_FALSE(scan(b.h, {0}, {0}, plain_params()));
}

// Leaf 0 has rows in data bin 1 only; leaf 1 in bins 1 and 2. The cut after
// bin 1 leaves leaf 0's right side without rows.
TEST(BestLevelSplit, CredibilityFloorByDepth) {
  HistBuilder b(2, 1, 3);
  b.cell(0, 0, 1, 1.0, 1.0, 3);
  b.cell(1, 0, 1, 4.0, 1.0, 3).cell(1, 0, 2, -4.0, 1.0, 1);
  struct Case {
    std::uint8_t max_depth;
    std::uint32_t min_data;
    bool found;
  };
  const Case cases[] = {
      {3, 1, false},  // shallow: both sides of every leaf must meet the floor
      {4, 1, true},   // deep: a side without rows is exempt
      {4, 2, false},  // ... but not one with too few rows
      {3, 0, true},   // no floor
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << int(c.max_depth) << " min " << c.min_data);
    GrowParams p = plain_params();
    p.max_depth = c.max_depth;
    p.credibility.min_data_in_leaf = c.min_data;
    auto best = scan(b.h, {0}, {2}, p, std::nullopt, 1);
    EXPECT_EQ(best.has_value(), c.found);
  }
  // The hessian floor counts too.
  GrowParams p = plain_params();
  p.max_depth = 4;
  p.credibility.min_sum_hessian_in_leaf = 1.5f;
  EXPECT_FALSE(scan(b.h, {0}, {2}, p, std::nullopt, 1));
}

TEST(BestLevelSplit, SplitNoiseIsSeededAndDecays) {
  // Many near-equal cuts: noise decides between them.
  HistBuilder b(1, 3, 9);
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t bin = 1; bin < 9; ++bin) b.cell(0, a, bin, bin % 2 ? 1.0 : -1.0, 1.0, 1);
  }
  auto pick = [&](std::uint64_t seed, std::uint32_t round) {
    GrowParams p = plain_params();
    p.random_strength = 5.0;
    p.seed = seed;
    p.round = round;
    return *scan(b.h, {0, 1, 2}, {8, 8, 8}, p);
  };
  const auto a1 = pick(1, 0);
  const auto a2 = pick(1, 0);
  EXPECT_EQ(a1.axis, a2.axis);
  EXPECT_EQ(a1.bin_le, a2.bin_le);
  EXPECT_EQ(a1.rank, a2.rank);
  bool differs = false;
  for (std::uint64_t seed = 2; seed < 12 && !differs; ++seed) {
    const auto other = pick(seed, 0);
    differs = other.axis != a1.axis || other.bin_le != a1.bin_le || other.missing_left != a1.missing_left;
  }
  EXPECT_TRUE(differs);
  const SplitNoise noise{7, 1, 2.0, 3};
  const double n = noise.adjustment(4, 5, true);
  EXPECT_LE(std::fabs(n), 2.0 / 2.0);
  EXPECT_EQ(n, noise.adjustment(4, 5, true));
  EXPECT_NE(n, noise.adjustment(4, 5, false));
}

TEST(BestLevelSplit, TableBudgetMultiplierOnNewCuts) {
  // Two cuts of equal gain; the realized one keeps m1 = 1, the new one m2.
  HistBuilder b(1, 1, 4);
  symmetric_axis(b, 0);
  GrowParams p = plain_params();
  const MultiplierPair pairs[] = {{1.0, 0.5}};
  BinSet realized[1];
  realized[0].set(2);
  auto best = best_level_split_scored(b.h, std::vector<std::uint32_t>{0}, std::vector<std::size_t>{3}, p, pairs,
                                      realized, nullptr, 0, std::nullopt);
  ASSERT_TRUE(IsOk(best));
  ASSERT_TRUE(best->has_value());
  EXPECT_EQ((*best)->bin_le, 2);
  EXPECT_EQ((*best)->rank, (*best)->gain);
}

TEST(BestLevelSplit, MonotoneContextRejectsWrongDirection) {
  // Rows at or below the cut have negative gradients (they want a higher
  // value), so the natural split is non-increasing in the bin.
  HistBuilder b(1, 1, 3);
  b.cell(0, 0, 1, -2.0, 1.0, 1).cell(0, 0, 2, 2.0, 1.0, 1);
  for (const std::uint8_t sign : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{255}}) {
    const std::uint8_t signs[] = {sign};
    MonotoneContext ctx;
    ctx.candidate_signs = signs;
    ctx.parent_reach.fill(1);
    auto best = best_level_split_scored(b.h, std::vector<std::uint32_t>{0}, std::vector<std::size_t>{2},
                                        plain_params(), {}, {}, &ctx, 0, std::nullopt);
    ASSERT_TRUE(IsOk(best));
    EXPECT_EQ(best->has_value(), sign != 0) << int(sign);
  }
}

// A scan large enough to go through its axes in parallel gives the candidate
// of the one-worker scan: ties to the earlier axis (axes 2 and 4 repeat axis
// 0), and a NaN rank wins only as the first accepted triple.
TEST(BestLevelSplit, LargeScanSameOnOneAndEightWorkers) {
  const std::size_t leaves = 16;
  const std::size_t axes_n = 6;
  const std::size_t bins = 200;
  HistBuilder b(leaves, axes_n, bins);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t l = 0; l < leaves; ++l) {
    for (std::size_t a : {0, 1, 3, 5}) {
      for (std::size_t bin = 0; bin < bins; ++bin) b.cell(l, a, bin, u(rng), 1.0 + u(rng) * 0.5, 1 + rng() % 5);
    }
    for (std::size_t a : {2, 4}) {
      for (std::size_t bin = 0; bin < bins; ++bin) {
        const std::size_t from = b.h.cell(l, 0, bin);
        b.cell(l, a, bin, b.h.g[from], b.h.h[from], b.h.count[from]);
      }
    }
  }
  const std::vector<std::uint32_t> axes = {10, 11, 12, 13, 14, 15};
  const std::vector<std::size_t> data_bins(axes_n, bins - 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double strength;
    std::uint32_t min_data;
    std::vector<MultiplierPair> multipliers;
  };
  const Case cases[] = {
      {"plain", 0.0, 0, {}},
      {"noise and floor", 0.3, 3, {}},
      {"NaN rank on the first axis", 0.0, 0, {{nan, nan}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
      {"NaN rank on a later axis", 0.0, 0, {{1, 1}, {1, 1}, {1, 1}, {nan, nan}, {1, 1}, {1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrowParams p = plain_params();
    p.lambda = 1.0;
    p.max_depth = 6;
    p.random_strength = c.strength;
    p.credibility.min_data_in_leaf = c.min_data;
    auto run = [&](int threads) {
      tbb::task_arena arena(threads);
      Result<std::optional<ScoredCandidate>> r = NrError::internal("not run");
      arena.execute([&] {
        r = best_level_split_scored(b.h, axes, data_bins, p, c.multipliers, {}, nullptr, 4, std::nullopt);
      });
      EXPECT_TRUE(IsOk(r));
      return r.ok() ? *r : std::nullopt;
    };
    const auto one = run(1);
    const auto eight = run(8);
    ASSERT_TRUE(one && eight);
    EXPECT_EQ(one->axis, eight->axis);
    EXPECT_EQ(one->bin_le, eight->bin_le);
    EXPECT_EQ(one->missing_left, eight->missing_left);
    EXPECT_EQ(one->gain, eight->gain);
    EXPECT_TRUE(one->rank == eight->rank || (std::isnan(one->rank) && std::isnan(eight->rank)));
    EXPECT_NE(one->axis, 12u);  // a tie with axis 10 goes to axis 10
    EXPECT_NE(one->axis, 14u);
    EXPECT_EQ(std::isnan(one->rank), c.name == cases[2].name);
    if (c.name == cases[2].name) {
      EXPECT_EQ(one->axis, 10u);
      EXPECT_EQ(one->bin_le, 0);  // the first accepted triple: missing rows left
      EXPECT_TRUE(one->missing_left);
    }
    EXPECT_NE(one->axis, c.name == cases[3].name ? 13u : 99u);
  }
}

TEST(SplitScan, InlineMaxWithZeroIsTheLibraryFmaxBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double x : {-0.0, 0.0, nan, -nan, -1.0, 2.5, 4.9e-324, -4.9e-324, inf, -inf}) {
    // Through a volatile, so that the library runs rather than the compiler's
    // constant folding (which turns fmax(-0, 0) into +0).
    volatile double at_run_time = x;
    const double library = std::fmax(at_run_time, 0.0);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(max0(x)), std::bit_cast<std::uint64_t>(library)) << x;
  }
}

}  // namespace
}  // namespace norva::engine::split
