/*
 * Unit tests for binning settings and border grids: BinConfig::validate, build_grid on worked
 * examples and bad weights, and the helpers behind it (quantile_borders, subsample_sorted,
 * collapse_rare_bins and refill_borders). build_grid drops non-finite values and picks either
 * distinct-value midpoints or weighted quantiles, the latter over a seeded subsample on long
 * columns. It then tops up the borders when min_rows_per_bin is 0, or merges rare bins otherwise.
 * The sampling and top-up helpers are each checked against a reference written out step by step.
 */
#include "core/data/grid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/backend/rng.hpp"
#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/settings_case.hpp"

namespace norva::data {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> range_values(int lo, int hi) {
  std::vector<float> v;
  for (int i = lo; i <= hi; ++i) v.push_back(static_cast<float>(i));
  return v;
}

// The default subsample of 200000 is larger than every column here, so only tests that lower it
// reach the sampling path.
BinConfig config(std::uint8_t max_bin, std::uint32_t min_rows = 0, std::uint32_t subsample = 200000) {
  BinConfig c;
  c.max_bin = max_bin;
  c.min_rows_per_bin = min_rows;
  c.subsample_for_binning = subsample;
  return c;
}

// Weight 1 for each value, in input order.
std::vector<WeightedPoint> unit_points(const std::vector<float>& values) {
  std::vector<WeightedPoint> p;
  for (float v : values) p.push_back({v, 1.0});
  return p;
}

TEST(BinConfig, ValidateReportsFirstFailure) {
  struct Case {
    BinConfig cfg;
    std::string message;  // empty: valid
  };
  BinConfig hessian = config(254);
  hessian.border_family = BorderFamily::HessianWeighted;
  // Fails the max_bin, subsample and border-family checks at once, but only the max_bin message is
  // reported.
  BinConfig all_bad = config(1, 0, 0);
  all_bad.border_family = BorderFamily::HessianWeighted;
  const Case cases[] = {
      {config(2), ""},
      {config(254), ""},
      {config(0), "max_bin must be >= 2, got 0"},
      {all_bad, "max_bin must be >= 2, got 1"},
      {config(255), "max_bin must be <= 254, got 255"},
      {config(4, 0, 0), "subsample_for_binning must be > 0"},
      {hessian, "BorderFamily::HessianWeighted is a v1.5 fork (§03.11); v1 supports only EqualCount"},
  };
  // An empty message means validate must succeed.
  for (const Case& c : cases) test_support::expect_settings_status(c.message, c.cfg.validate(), c.message);
}

// The last four cases end with no borders and two bins: an empty column, only non-finite values,
// one repeated value, or finite rows weighted 0 and -0. In that last case the NaN row's weight of
// 1 lets the weights pass validation, although no finite row has any mass.
TEST(BuildGrid, WorkedExamples) {
  std::vector<float> zeros_then_ten(90, 0.0f);
  for (float v : range_values(1, 10)) zeros_then_ten.push_back(v);
  // For 1.0 and this neighbour the rounded midpoint does not fall between them, so the border
  // falls back to the lower value, 1.0.
  const float one_up = std::nextafter(1.0f, 2.0f);
  // Value 10 carries weight 7: the last target lands on the top value itself.
  std::vector<float> heavy_top(10, 1.0f);
  // Nine values weigh 1 and the top one 7, for a total weight of 16.
  heavy_top[9] = 7.0f;

  struct Case {
    const char* name;
    std::vector<float> values;
    std::optional<std::vector<float>> weights;
    BinConfig cfg;
    std::vector<float> borders;
  };
  // Quantiles that land once on -0 and once on +0 keep a single zero border.
  std::vector<float> signed_zero_runs{-0.0f, -0.0f, -0.0f, 0.0f, 0.0f, 0.0f};
  // Six zeros, three of each sign, then 1 to 14: twenty points for max_bin 10.
  for (float v : range_values(1, 14)) signed_zero_runs.push_back(v);

  // Up to max_bin distinct values give midpoints: {3, 1, 2} with max_bin 3 gives 1.5 and 2.5
  // whatever the input order. Values 1 to 10 exceed max_bin 4 and give quantile borders 3, 5.5 and
  // 8, whose bins hold 3, 2, 3 and 2 rows. With min_rows 3 the expected single border 3 leaves 3
  // and 7 rows; with min_rows 4 the border 5.5 leaves 5 and 5. With ninety zeros before 1 to 10,
  // the top-up adds 3.5 and 5.5.
  const Case cases[] = {
      {"three values", {3, 1, 2}, std::nullopt, config(3), {1.5f, 2.5f}},
      {"three values, wide grid", {1, 2, 3}, std::nullopt, config(254), {1.5f, 2.5f}},
      {"quantiles with an exact hit", range_values(1, 10), std::nullopt, config(4), {3.0f, 5.5f, 8.0f}},
      {"collapsed quantiles topped up", zeros_then_ten, std::nullopt, config(4), {0.0f, 3.5f, 5.5f}},
      {"rare bins, 3 rows", range_values(1, 10), std::nullopt, config(4, 3), {3.0f}},
      {"rare bins, 4 rows", range_values(1, 10), std::nullopt, config(4, 4), {5.5f}},
      {"adjacent floats", {1.0f, one_up}, std::nullopt, config(254), {1.0f}},
      {"signed zeros are one value", {-0.0f, 0.0f, 1.0f}, std::nullopt, config(254), {0.5f}},
      {"infinities and NaN ignored", {kNaN, -kInf, 1, 2, kInf}, std::nullopt, config(254), {1.5f}},
      {"signed zero quantiles", signed_zero_runs, std::nullopt, config(10),
       {-0.0f, 0.5f, 1.5f, 2.5f, 4.5f, 6.5f, 8.5f, 10.5f, 12.5f}},
      {"weighted quantiles", range_values(1, 10), heavy_top, config(4), {4.5f, 8.5f, 10.0f}},
      {"zero-weight rows still count as values", {1, 2, 3}, std::vector<float>{0, 1, 0}, config(254),
       {1.5f, 2.5f}},
      {"empty column", {}, std::nullopt, config(254), {}},
      {"only NaN and infinities", {kNaN, kInf, -kInf}, std::nullopt, config(254), {}},
      {"finite rows weightless", {1, 2, kNaN}, std::vector<float>{0, -0.0f, 1}, config(254), {}},
      {"one value", {5, 5, 5}, std::nullopt, config(254), {}},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const float>> w;
    if (c.weights) w = std::span<const float>(*c.weights);
    auto grid = grid::build_grid(c.values, w, c.cfg, 7, 0);
    ASSERT_TRUE(grid.ok()) << c.name << ": " << grid.error().display();
    EXPECT_EQ(grid->borders, c.borders) << c.name;
    // Every grid has two bins more than borders, and missing_bin 0.
    EXPECT_EQ(grid->n_bins, c.borders.size() + 2) << c.name;
    EXPECT_EQ(grid->missing_bin, 0) << c.name;
  }
}

// Each case fails at a different check. The first also gives one weight for three values, which
// shows the config is checked before lengths. An empty column with empty weights fails on mass,
// not length.
TEST(BuildGrid, Failures) {
  const std::vector<float> values{1, 2, 3};
  struct Case {
    const char* name;
    std::vector<float> column;
    std::vector<float> weights;
    BinConfig cfg;
    ErrorKind kind;
    std::string message;
  };
  const std::string mass = "sample weights must be finite, nonnegative, and have positive total mass";
  const Case cases[] = {
      {"config first", values, {1}, config(1), ErrorKind::InvalidConfig, "max_bin must be >= 2, got 1"},
      {"length", values, {1, 1}, config(254), ErrorKind::ShapeMismatch, "weight len 2 != column len 3"},
      {"negative", values, {1, -1, 1}, config(254), ErrorKind::InvalidInput, mass},
      {"NaN", values, {1, kNaN, 1}, config(254), ErrorKind::InvalidInput, mass},
      {"infinite", values, {kInf, 1, 1}, config(254), ErrorKind::InvalidInput, mass},
      {"all zero", values, {0, -0.0f, 0}, config(254), ErrorKind::InvalidInput, mass},
      {"empty", {}, {}, config(254), ErrorKind::InvalidInput, mass},
  };
  for (const Case& c : cases) {
    auto grid = grid::build_grid(c.column, std::span<const float>(c.weights), c.cfg, 7, 0);
    ASSERT_FALSE(grid.ok()) << c.name;
    EXPECT_EQ(grid.error().kind(), c.kind) << c.name;
    EXPECT_EQ(grid.error().message(), c.message) << c.name;
  }
  // -0.0 is a weight of zero, not a negative one.
  const std::vector<float> signed_zero{1, -0.0f, 1};
  EXPECT_TRUE(IsOk(grid::build_grid(values, std::span<const float>(signed_zero), config(254), 7, 0)));
}

TEST(QuantileBorders, RefusesMasslessPoints) {
  const std::vector<WeightedPoint> weightless{{1.0f, 0.0}, {2.0f, 0.0}};
  // Neither an empty span nor all-zero weights has a positive total.
  for (std::span<const WeightedPoint> pts : {std::span<const WeightedPoint>(), std::span(weightless)}) {
    auto b = grid::quantile_borders(pts, 4);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(b.error().message(), "non-positive total weight in binning subsample");
  }
}

// The sample, written out plainly: a full Fisher-Yates prefix over the
// identity permutation driven by the grid-subsample stream.
std::vector<std::size_t> reference_sample(std::size_t n, std::size_t k, std::uint64_t seed, std::uint32_t raw) {
  // Partial Fisher-Yates: step j swaps position j with position j + next_u64() % (n - j), with k
  // capped at n. The chosen indices are sorted, since the test compares them with the sampled
  // points in their sorted order. The stream is nr_rng built from the same seed and raw that the
  // test gives subsample_sorted.
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  auto rng = backend::nr_rng(seed, 0, 1, raw);
  k = std::min(n, k);
  for (std::size_t j = 0; j < k; ++j) std::swap(perm[j], perm[j + rng.next_u64() % (n - j)]);
  perm.resize(k);
  std::sort(perm.begin(), perm.end());
  return perm;
}

TEST(SubsampleSorted, DrawsFromTheSeededStream) {
  std::vector<float> values;
  for (int i = 0; i < 1000; ++i) values.push_back(static_cast<float>(i) * 0.5f);
  const auto points = unit_points(values);  // value i * 0.5 sits at index i

  // k = 0 gives an empty sample; 1000 and 5000 take every point.
  for (std::uint32_t k : {0u, 1u, 37u, 999u, 1000u, 5000u}) {
    auto s = grid::subsample_sorted(points, k, 42, 3);
    ASSERT_TRUE(IsOk(s));
    std::vector<std::size_t> picked;
    // Doubling each sampled value gives back its index exactly, since halves are exact in float.
    for (const WeightedPoint& p : *s) picked.push_back(static_cast<std::size_t>(p.value * 2.0f));
    EXPECT_EQ(picked, reference_sample(points.size(), k, 42, 3)) << "k=" << k;
  }

  // Same seed and raw index: same sample; another raw index or seed: another.
  const auto a = grid::subsample_sorted(points, 50, 42, 3);
  const auto again = grid::subsample_sorted(points, 50, 42, 3);
  const auto other_raw = grid::subsample_sorted(points, 50, 42, 4);
  const auto other_seed = grid::subsample_sorted(points, 50, 43, 3);
  const auto values_of = [](const std::vector<WeightedPoint>& s) {
    std::vector<float> v;
    for (const auto& p : s) v.push_back(p.value);
    return v;
  };
  // The same seed and raw give the same sample; changing either one changes it.
  EXPECT_EQ(values_of(*a), values_of(*again));
  EXPECT_NE(values_of(*a), values_of(*other_raw));
  EXPECT_NE(values_of(*a), values_of(*other_seed));
}

TEST(BuildGrid, SubsamplesOnlyLongColumns) {
  std::vector<float> values;
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(0.0f, 100.0f);
  for (int i = 0; i < 1000; ++i) values.push_back(u(gen));

  auto all = grid::build_grid(values, std::nullopt, config(8, 0, 200000), 11, 2);
  // A subsample equal to the column length still uses every row, so the borders match the
  // unsampled grid.
  auto exactly_n = grid::build_grid(values, std::nullopt, config(8, 0, 1000), 11, 2);
  ASSERT_TRUE(IsOk(all));
  ASSERT_TRUE(IsOk(exactly_n));
  EXPECT_EQ(all->borders, exactly_n->borders);

  // One row fewer than the column: the quantiles come from a sample, the
  // same one for the same seed and raw index.
  auto sampled = grid::build_grid(values, std::nullopt, config(8, 0, 100), 11, 2);
  auto resampled = grid::build_grid(values, std::nullopt, config(8, 0, 100), 11, 2);
  ASSERT_TRUE(IsOk(sampled));
  ASSERT_TRUE(IsOk(resampled));
  EXPECT_NE(sampled->borders, all->borders);
  EXPECT_EQ(sampled->borders, resampled->borders);
}

TEST(BuildGrid, WeightlessSampleFallsBackToAllRows) {
  // Only value 50 carries weight; a one-point sample almost surely misses it.
  const auto values = range_values(1, 100);
  std::vector<float> weights(100, 0.0f);
  weights[49] = 1.0f;
  std::vector<WeightedPoint> points;
  for (std::size_t i = 0; i < values.size(); ++i) points.push_back({values[i], weights[i]});
  auto sample = grid::subsample_sorted(points, 1, 3, 0);
  ASSERT_TRUE(IsOk(sample));
  // The seed 3 is asserted to miss the weighted row, since only then does the test exercise the
  // fallback.
  ASSERT_EQ(sample->front().weight, 0.0) << "pick a seed whose sample misses the weighted row";

  // A subsample of 1 forces a one-point sample from the 100 rows.
  auto grid = grid::build_grid(values, std::span<const float>(weights), config(4, 0, 1), 3, 0);
  ASSERT_TRUE(grid.ok()) << grid.error().display();
  // Quantiles over all rows give 50; the top-up then splits the rows below it.
  EXPECT_EQ(grid->borders, (std::vector<float>{1.5f, 49.5f, 50.0f}));
}

TEST(CollapseRareBins, CountsRowsNotWeight) {
  // Three weightless rows below the border still make a side of three rows.
  const std::vector<WeightedPoint> points{{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}, {6, 1}};
  const std::vector<float> border{3.0f};
  // Border 3 leaves rows 1, 2 and 3 on one side and 4, 5 and 6 on the other. Three rows per side
  // meets a minimum of 3, but a minimum of 4 leaves no border.
  EXPECT_EQ(grid::collapse_rare_bins(points, border, 3), border);
  EXPECT_TRUE(grid::collapse_rare_bins(points, border, 4).empty());
}

// The top-up written out as a plain scan: nearest value change found by
// walking outwards from the half-mass index, one position at a time.
std::vector<float> reference_refill(std::vector<float> b, const std::vector<WeightedPoint>& p, std::size_t target) {
  // Returns the borders unchanged once they reach target, or when there are fewer than two points.
  // Cuts split the sorted points at each border into segments. Each round picks the heaviest
  // segment (the earliest on ties) that holds at least two distinct values, and places a border at
  // the nearest value change to its half-weight point. That border splits the segment in two.
  const std::size_t n = p.size();
  if (b.size() >= target || n < 2) return b;
  std::vector<double> pre(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) pre[i + 1] = pre[i] + p[i].weight;
  std::vector<std::size_t> cuts{0, n};
  for (float x : b) {
    // For each border, the cut falls after the last point not above it.
    std::size_t c = 0;
    while (c < n && p[c].value <= x) ++c;
    cuts.push_back(c);
  }
  std::sort(cuts.begin(), cuts.end());
  // A border below every value cuts at 0, and duplicate cuts are merged, so no segment is empty.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<std::pair<std::size_t, std::size_t>> seg;
  for (std::size_t i = 1; i < cuts.size(); ++i) seg.emplace_back(cuts[i - 1], cuts[i]);
  // Same midpoint rule as the reference grid: fall back to lo when the rounded midpoint reaches
  // hi.
  const auto mid = [](float lo, float hi) {
    float m = static_cast<float>((static_cast<double>(lo) + hi) * 0.5);
    return hi > m ? m : lo;
  };
  while (b.size() < target) {
    int best = -1;
    for (std::size_t i = 0; i < seg.size(); ++i) {
      auto [s, e] = seg[i];
      // A segment with one point, or with only one repeated value, cannot be split.
      if (e - s < 2 || p[s].value == p[e - 1].value) continue;
      if (best < 0 || pre[e] - pre[s] > pre[seg[best].second] - pre[seg[best].first]) best = static_cast<int>(i);
    }
    if (best < 0) break;
    auto [s, e] = seg[best];
    const double level = pre[s] + (pre[e] - pre[s]) * 0.5;
    // k is the first index from s + 1 whose prefix weight reaches half the segment, kept within s
    // + 1 to e - 1 so that p[m - 1] and p[m] both lie in the segment. The search then walks
    // outward, checking the right before the left at each distance. Example: values 1, 1, 2, 2
    // with unit weight have prefixes 0, 1, 2, 3, 4, so level 2 is reached at index 2, where the
    // value changes, giving the border 1.5.
    std::size_t k = s + 1;
    while (k < std::max(s + 2, e) - 1 && pre[k] < level) ++k;
    const std::size_t m = std::min(k, e - 1);
    std::size_t h = 0;
    for (std::size_t l = 0; l <= e - s - 1 && h == 0; ++l) {
      if (m + l < e && p[m + l - 1].value != p[m + l].value) {
        h = m + l;
      } else if (m > s + l && p[m - l - 1].value != p[m - l].value) {
        h = m - l;
      }
    }
    // If no value change is found, the top-up ends early.
    if (h == 0) break;
    b.push_back(mid(p[h - 1].value, p[h].value));
    seg[best] = {s, h};
    seg.insert(seg.begin() + best + 1, {h, e});
  }
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return b;
}

// Random tied columns with some zero weights are sorted by value and then weight; the reference
// aims for max_bin - 1 borders.
TEST(RefillBorders, MatchesPlainScanOnTiedColumns) {
  std::mt19937 gen(17);
  for (int trial = 0; trial < 300; ++trial) {
    // Few distinct values with long runs, random weights (some zero), and a
    // random starting border list taken from the values.
    const int n = 2 + static_cast<int>(gen() % 60);
    const int levels = 1 + static_cast<int>(gen() % 12);
    std::vector<WeightedPoint> pts;
    for (int i = 0; i < n; ++i) {
      const float v = static_cast<float>(gen() % levels) - 3.0f;
      const double w = (gen() % 4 == 0) ? 0.0 : static_cast<double>(1 + gen() % 5);
      pts.push_back({v, w});
    }
    std::sort(pts.begin(), pts.end(), [](const auto& a, const auto& b) {
      return a.value < b.value || (a.value == b.value && a.weight < b.weight);
    });
    std::vector<float> start;
    // Zero to two starting borders, each taken from the column's own values.
    for (int i = 0; i < static_cast<int>(gen() % 3); ++i) start.push_back(pts[gen() % pts.size()].value);
    std::sort(start.begin(), start.end());
    start.erase(std::unique(start.begin(), start.end()), start.end());
    const auto max_bin = static_cast<std::uint8_t>(2 + gen() % 20);

    auto got = grid::refill_borders(start, pts, max_bin);
    ASSERT_TRUE(IsOk(got));
    EXPECT_EQ(*got, reference_refill(start, pts, max_bin - 1u)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace norva::data
