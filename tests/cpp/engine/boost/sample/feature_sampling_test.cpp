/*
 * Tests sample_axes, which keeps ceil(fraction × count) candidate axes per round. It ranks every
 * candidate under a splitmix64 key built from the seed, the round and the axis, keeps the lowest
 * keys, and returns them in ascending order. A fraction of 1 returns the candidates untouched.
 */
#include "core/engine/boost/sample/feature_sampling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "core/util/mix.hpp"

namespace norva::engine::boost {
namespace {

// Axes 0 to n-1 in order.
std::vector<std::uint32_t> axes(std::uint32_t n) {
  std::vector<std::uint32_t> a(n);
  std::iota(a.begin(), a.end(), 0u);
  return a;
}

// The axis sample written out plainly: sort every (key, axis) pair, take k, sort.
std::vector<std::uint32_t> naive_axes(const std::vector<std::uint32_t>& candidates, std::uint64_t seed,
                                      std::uint32_t round, std::size_t k) {
  // Pairs compare by key first, so equal keys fall back to axis order.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  for (const std::uint32_t a : candidates) {
    keyed.emplace_back(
        util::splitmix64(seed ^ 0xfac23b68e7272dc8ull ^ (round * 0x9e3779b97f4a7c15ull) ^ (a * 0x94d049bb133111ebull)),
        a);
  }
  // Ascending order puts the lowest keys first; the k chosen axes are then re-sorted by axis
  // value.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < k; ++i) out.push_back(keyed[i].second);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SampleAxes, Counts) {
  struct Case {
    float fraction;
    std::uint32_t n;
    std::size_t want;
  };
  // 0.1f, 0.3f and 0.8f lie slightly above their decimal values and round up.
  const Case cases[] = {{0.01f, 30, 1}, {0.5f, 10, 5}, {0.1f, 10, 2}, {0.3f, 10, 4},
                        {0.8f, 10, 9},  {0.7f, 10, 7}, {0.01f, 1, 1}, {0.99f, 1, 1}};
  // 0.7f sits slightly below 0.7 yet still gives 7 of 10, while 0.01 of 30 rounds up to 1.
  for (const Case& c : cases) {
    const std::vector<std::uint32_t> got = sample_axes(axes(c.n), 5, 2, c.fraction);
    EXPECT_EQ(got.size(), c.want) << c.fraction << " of " << c.n;
    EXPECT_TRUE(std::ranges::is_sorted(got));
  }
}

// 0.4 of 12 candidates is 4.8, so 5 axes, which is the count handed to naive_axes.
TEST(SampleAxes, MatchesPlainDefinition) {
  std::vector<std::uint32_t> candidates = {40, 3, 17, 8, 25, 1, 30, 12, 9, 2, 33, 21};
  // The seeds include zero and one with only the top bit set.
  for (const std::uint64_t seed : {0ull, 7ull, 0x8000000000000000ull}) {
    for (const std::uint32_t round : {0u, 1u, 999u}) {
      EXPECT_EQ(sample_axes(candidates, seed, round, 0.4f), naive_axes(candidates, seed, round, 5))
          << seed << " " << round;
    }
  }
}

TEST(SampleAxes, FullFractionKeepsTheGivenOrder) {
  const std::vector<std::uint32_t> candidates = {5, 1, 3};
  // Only the full fraction skips sorting, so {5, 1, 3} comes back as given; an empty list gives an
  // empty sample.
  EXPECT_EQ(sample_axes(candidates, 1, 0, 1.0f), candidates);
  EXPECT_TRUE(sample_axes({}, 1, 0, 0.5f).empty());
}

TEST(SampleAxes, RoundsDrawIndependently) {
  const std::vector<std::uint32_t> candidates = axes(20);
  std::vector<std::vector<std::uint32_t>> per_round;
  for (std::uint32_t t = 0; t < 8; ++t) per_round.push_back(sample_axes(candidates, 3, t, 0.5f));
  // Deterministic per (seed, round) ...
  for (std::uint32_t t = 0; t < 8; ++t) EXPECT_EQ(sample_axes(candidates, 3, t, 0.5f), per_round[t]);
  // ... and not the same subset every round.
  EXPECT_TRUE(std::ranges::any_of(per_round, [&](const auto& s) { return s != per_round[0]; }));
}

}  // namespace
}  // namespace norva::engine::boost
