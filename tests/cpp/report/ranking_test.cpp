/*
 * Checks the ranking report against brute force written from the definitions: row filtering,
 * grouping by rate, the Lorenz curve with its Gini, and lift bands. naive_ranking keeps finite
 * rows with positive mass and groups them by key with naive_groups. It builds a curve from the
 * highest key down with naive_curve, samples it with naive_height, and bands the groups with
 * naive_lift. expect_same then requires every field to be bit-identical. Other tests fix worked
 * examples, edge cases, thread-count independence and the exact error messages.
 */
#include "core/report/ranking.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "tests/cpp/support/matchers.hpp"

namespace norva::report {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---- Brute force, written from the definitions -----------------------------

// Groups keyed by the bits' total order through an ordered map; rows are
// visited in index order, so equal keys accumulate in row order.
std::vector<Group> naive_groups(const std::vector<std::size_t>& kept, const std::vector<double>& key,
                                const std::vector<double>& rate, const std::vector<double>& y,
                                const std::vector<double>& mass, const std::vector<double>* variance) {
  // Maps a double's bits to an unsigned key whose order is the IEEE total order. Negatives have
  // all bits flipped; non-negatives get the sign bit set. So -0.0 maps just below 0.0, and the two
  // zeros stay separate, adjacent groups.
  auto order_key = [](double v) {
    const auto b = std::bit_cast<std::uint64_t>(v);
    return (b >> 63) ? ~b : (b | (std::uint64_t{1} << 63));
  };
  std::map<std::uint64_t, Group> by_key;
  for (std::size_t r : kept) {
    const double m = mass[r];
    const double v = variance ? (*variance)[r] : 0.0;
    // Only the positive part of the actual goes into actual_pos, the quantity the curve's y axis
    // accumulates.
    const double pos = (y[r] > 0 ? y[r] : 0.0) * m;
    // The key column may differ from rate. naive_ranking groups once by rate and once by actual,
    // while predicted always uses rate.
    auto it = by_key.find(order_key(key[r]));
    if (it == by_key.end()) {
      // The fields follow Group's declared order; the else branch adds the same quantities to an
      // existing group.
      by_key.emplace(order_key(key[r]), Group{key[r], 1, m, m * y[r], pos, m * rate[r], v});
    } else {
      Group& g = it->second;
      g.rows += 1;
      g.mass += m;
      g.actual += m * y[r];
      g.actual_pos += pos;
      g.predicted += m * rate[r];
      g.variance += v;
    }
  }
  std::vector<Group> out;
  // The map yields groups in ascending key order, which naive_curve and naive_lift rely on.
  for (auto& [k, g] : by_key) out.push_back(g);
  return out;
}

struct NaiveCurve {
  // Stays false when there are no groups or when the total mass or positive actual is not above
  // zero. The caller then leaves the Gini at 0 and the Lorenz list empty.
  bool present = false;
  double gini = 0.0;
  std::vector<double> xs, ys;  // with the origin first
};

NaiveCurve naive_curve(const std::vector<Group>& gs) {
  NaiveCurve c;
  double m = 0.0, p = 0.0;
  for (const auto& g : gs) m += g.mass;
  for (const auto& g : gs) p += g.actual_pos;
  if (gs.empty() || m <= 0 || p <= 0) return c;
  c.present = true;
  c.xs = {0.0};
  c.ys = {0.0};
  double area = 0.0;
  // Walks from the highest key down. x is the cumulative mass share and y the cumulative share of
  // positive actual; area is the trapezoid sum under these points.
  for (auto it = gs.rbegin(); it != gs.rend(); ++it) {
    c.xs.push_back(c.xs.back() + it->mass / m);
    c.ys.push_back(c.ys.back() + it->actual_pos / p);
    const std::size_t i = c.xs.size() - 1;
    area = area + (c.ys[i] + c.ys[i - 1]) * (c.xs[i] - c.xs[i - 1]) * 0.5;
  }
  // The Gini is twice the area minus one, or 0 if that is not finite. A single group gives the
  // points (0, 0) and (1, 1), area 0.5 and Gini 0.
  c.gini = std::isfinite(2 * area - 1) ? (area + area) - 1 : 0.0;
  return c;
}

// Height at t: past the last point its y, else interpolated on the segment
// ending at the first point at or beyond t.
double naive_height(const NaiveCurve& c, double t) {
  const std::size_t n = c.xs.size();
  // The last x can fall short of 1 through rounding; past it, the final height is returned.
  if (t > c.xs[n - 1]) return c.ys[n - 1];
  std::size_t i = 1;
  while (c.xs[i] < t) ++i;
  // Interpolates linearly on a segment of positive width; a zero-width segment has no slope, so
  // its end height is used. Example: points (0, 0) and (0.25, 0.5) at t = 0.1 give 0.1 × 0.5 /
  // 0.25 = 0.2.
  if (c.xs[i] > c.xs[i - 1]) return (t - c.xs[i - 1]) * (c.ys[i] - c.ys[i - 1]) / (c.xs[i] - c.xs[i - 1]) + c.ys[i - 1];
  return c.ys[i];
}

std::vector<LiftBand> naive_lift(const std::vector<Group>& gs, std::size_t bands) {
  double w = 0.0;
  for (const auto& g : gs) w += g.mass;
  std::vector<LiftBand> out;
  std::vector<std::uint64_t> index;
  double r = 0.0;
  for (const auto& g : gs) {
    // A group's band comes from the midpoint of its mass in cumulative order: (r + mass/2) / w ×
    // bands, truncated. Masses 9 and 1 in 10 bands give 4.5 → 4 and 9.5 → 9, so an empty band
    // never appears.
    double pos = w > 0 ? ((g.mass * 0.5 + r) / w) * static_cast<double>(bands) : 0.0;
    std::uint64_t b = pos > 0 ? static_cast<std::uint64_t>(pos) : 0;  // bounded below bands + 1
    if (bands == 0) b = 0;
    // Clamped to the last band. With zero bands every group lands in band 0, so bands = 0 acts
    // like bands = 1.
    b = std::min<std::uint64_t>(b, bands == 0 ? 0 : bands - 1);
    // Groups arrive in ascending key order, so only the latest band can take the next group.
    // Merging keeps the first key as rate_min and moves rate_max to each new key.
    if (!index.empty() && index.back() == b) {
      auto& l = out.back();
      l.rows += g.rows;
      l.mass += g.mass;
      l.actual += g.actual;
      l.predicted += g.predicted;
      l.variance += g.variance;
      l.rate_max = g.key;
    } else {
      out.push_back({g.rows, g.mass, g.actual, g.predicted, g.key, g.key, g.variance});
    }
    index.push_back(b);
    r += g.mass;
  }
  return out;
}

RankingReport naive_ranking(const std::vector<double>& rate, const std::vector<double>& y,
                            const std::vector<double>& mass, const std::vector<double>* variance, std::size_t bands,
                            std::size_t points) {
  std::vector<std::size_t> kept;
  for (std::size_t r = 0; r < rate.size(); ++r) {
    // mass > 0 also drops -0.0 and NaN masses, while a subnormal mass is kept.
    if (std::isfinite(rate[r]) && std::isfinite(y[r]) && std::isfinite(mass[r]) && mass[r] > 0) kept.push_back(r);
  }
  RankingReport out;
  out.rows = kept.size();
  const auto g1 = naive_groups(kept, rate, rate, y, mass, variance);
  const auto c1 = naive_curve(g1);
  if (c1.present) {
    out.gini = c1.gini;
    for (std::size_t k = 0; k < points; ++k) {
      // Samples at k / (points − 1). points = 101 gives a hundredth grid from 0 to 1, points = 1
      // divides by 1 and yields the single sample 0, and points = 0 skips the loop.
      out.lorenz.push_back(naive_height(c1, static_cast<double>(k) / static_cast<double>(std::max<std::size_t>(points - 1, 1))));
    }
  }
  // Keying by the actual itself ranks rows perfectly, giving the best Gini the data allows. Lift
  // still uses the rate grouping.
  const auto c2 = naive_curve(naive_groups(kept, y, rate, y, mass, variance));
  if (c2.present) out.gini_perfect = c2.gini;
  out.lift = naive_lift(g1, bands);
  return out;
}

// ---- Comparison --------------------------------------------------------------

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

void expect_same(const RankingReport& got, const RankingReport& want) {
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_TRUE(same_bits(got.gini, want.gini)) << got.gini << " vs " << want.gini;
  EXPECT_TRUE(same_bits(got.gini_perfect, want.gini_perfect)) << got.gini_perfect << " vs " << want.gini_perfect;
  ASSERT_EQ(got.lorenz.size(), want.lorenz.size());
  for (std::size_t k = 0; k < got.lorenz.size(); ++k) {
    EXPECT_TRUE(same_bits(got.lorenz[k], want.lorenz[k])) << "lorenz " << k << ": " << got.lorenz[k] << " vs "
                                                           << want.lorenz[k];
  }
  ASSERT_EQ(got.lift.size(), want.lift.size());
  for (std::size_t b = 0; b < got.lift.size(); ++b) {
    SCOPED_TRACE(testing::Message() << "band " << b);
    const LiftBand& g = got.lift[b];
    const LiftBand& w = want.lift[b];
    EXPECT_EQ(g.rows, w.rows);
    EXPECT_TRUE(same_bits(g.mass, w.mass));
    EXPECT_TRUE(same_bits(g.actual, w.actual));
    EXPECT_TRUE(same_bits(g.predicted, w.predicted));
    EXPECT_TRUE(same_bits(g.rate_min, w.rate_min));
    EXPECT_TRUE(same_bits(g.rate_max, w.rate_max));
    EXPECT_TRUE(same_bits(g.variance, w.variance));
  }
}

struct Columns {
  std::vector<double> rate, y, mass, variance;
};

// Rates from a few levels (ties, both zeros), actuals with zeros and
// negatives, masses with the kinds that drop a row, and a sprinkle of
// non-finite rates and actuals.
Columns random_columns(std::size_t n, std::uint64_t seed, int levels) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> level(0, levels - 1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Columns c;
  for (std::size_t i = 0; i < n; ++i) {
    const int l = level(rng);
    // Levels 0 and 1 give -0.0 and 0.0, and higher levels step by 0.1. With more than 50 levels,
    // uniform jitter makes most rates distinct.
    double rate = l == 0 ? -0.0 : l == 1 ? 0.0 : 0.1 * l + (levels > 50 ? u(rng) : 0.0);
    // 30% zeros and the rest in [-0.8, 3.2), so some actuals are negative and add nothing to
    // actual_pos.
    double y = u(rng) < 0.3 ? 0.0 : (u(rng) - 0.2) * 4.0;
    double m = u(rng) < 0.05 ? 0.0 : u(rng) * 3.0;
    const double drop = u(rng);
    // About 1% each of NaN rate, infinite actual, negative mass and NaN mass; every one of these
    // rows must be dropped.
    if (drop < 0.01) rate = kNaN;
    else if (drop < 0.02) y = kInf;
    else if (drop < 0.03) m = -1.0;
    else if (drop < 0.04) m = kNaN;
    c.rate.push_back(rate);
    c.y.push_back(y);
    c.mass.push_back(m);
    c.variance.push_back(u(rng));
  }
  return c;
}

// ---- Tests -------------------------------------------------------------------

TEST(Ranking, MatchesBruteForceOnRandomColumns) {
  struct Case {
    std::size_t n;
    int levels;
    std::size_t bands, points;
    bool variance;
  };
  // Covers empty and one-row input, bands 0 and 1, and points 0, 1 and 2, beside large random
  // cases.
  const Case cases[] = {
      {0, 3, 10, 101, false},  {1, 3, 10, 101, true},     {50, 3, 10, 101, true},    {500, 7, 4, 11, false},
      {500, 1000, 10, 101, true}, {3000, 20, 1, 2, true}, {3000, 1000, 0, 0, false}, {3000, 5, 100, 1, true},
      {20000, 1000, 37, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " levels " << c.levels << " bands " << c.bands << " points "
                                    << c.points);
    const Columns cols = random_columns(c.n, 7 + c.n + c.levels, c.levels);
    // The case without variance passes nullptr to the brute force and nullopt to ranking.
    const std::vector<double>* var = c.variance ? &cols.variance : nullptr;
    std::optional<std::span<const double>> var_span;
    if (var) var_span = std::span<const double>(*var);
    NR_ASSERT_OK_AND_ASSIGN(const RankingReport got, ranking(cols.rate, cols.y, cols.mass, var_span, c.bands, c.points));
    expect_same(got, naive_ranking(cols.rate, cols.y, cols.mass, var, c.bands, c.points));
  }
}

TEST(Ranking, BitIdenticalAcrossThreadCounts) {
  // Large enough for the sorts to split across workers.
  const Columns cols = random_columns(60000, 99, 5000);
  std::vector<RankingReport> by_width;
  for (int width : {1, 2, 8}) {
    tbb::task_arena arena(width);
    arena.execute([&] { by_width.push_back(*ranking(cols.rate, cols.y, cols.mass, cols.variance, 10, 101)); });
  }
  expect_same(by_width[1], by_width[0]);
  expect_same(by_width[2], by_width[0]);
}

TEST(Ranking, GroupsSplitTheTwoZerosAndOrderTiesByRow) {
  // The -0.0 rows 1 and 3 form the first group, the 0.0 row 0 the second, and the 2.0 rows 2 and 4
  // the third.
  const std::vector<double> rate = {0.0, -0.0, 2.0, -0.0, 2.0};
  const std::vector<double> y = {1.0, 2.0, 3.0, 4.0, 5.0};
  const std::vector<double> mass = {1.0, 1.0, 1.0, 1.0, 2.0};
  const std::vector<std::size_t> kept = {0, 1, 2, 3, 4};
  NR_ASSERT_OK_AND_ASSIGN(const auto gs, groups(kept, rate, rate, y, mass, std::nullopt));
  ASSERT_EQ(gs.size(), 3u);
  EXPECT_TRUE(std::signbit(gs[0].key));
  EXPECT_EQ(gs[0].rows, 2u);
  // Actual is mass times y: 1 × 2 + 1 × 4 = 6.
  EXPECT_EQ(gs[0].actual, 6.0);
  EXPECT_FALSE(std::signbit(gs[1].key));
  EXPECT_EQ(gs[1].rows, 1u);
  EXPECT_EQ(gs[2].mass, 3.0);
  // 1 × 3 + 2 × 5 = 13 over mass 1 + 2 = 3. With no variance column, the variance stays 0.
  EXPECT_EQ(gs[2].actual, 13.0);
  EXPECT_EQ(gs[2].variance, 0.0);

  // With one band the two zero groups still share it.
  NR_ASSERT_OK_AND_ASSIGN(const auto r, ranking(rate, y, mass, std::nullopt, 1, 0));
  ASSERT_EQ(r.lift.size(), 1u);
  EXPECT_EQ(r.lift[0].rows, 5u);
  EXPECT_TRUE(std::signbit(r.lift[0].rate_min));
  EXPECT_EQ(r.lift[0].rate_max, 2.0);
}

TEST(Ranking, EdgeCases) {
  // Dropped rows: zero mass, NaN rate, infinite actual, -0.0 mass; subnormal mass kept.
  {
    const double sub = std::numeric_limits<double>::denorm_min();
    NR_ASSERT_OK_AND_ASSIGN(const auto r, ranking(std::vector<double>{1, kNaN, 2, 3, 4, 5},
                                                  std::vector<double>{1, 1, kInf, 1, 1, 1},
                                                  std::vector<double>{0, 1, 1, -0.0, sub, 1}, std::nullopt, 10, 3));
    // Only the subnormal-mass row and the last row survive.
    EXPECT_EQ(r.rows, 2u);
  }
  // Points: 0 gives no curve, 1 the single sample 0, 101 sits on a hundredth grid.
  {
    // Taken in descending rate order, the positive actuals are 4, 3, 0 and 1 of a total of 8. They
    // give heights 0.5, 0.875, 0.875 and 1 at mass shares 0.25, 0.5, 0.75 and 1.
    const std::vector<double> rate = {1, 2, 3, 4}, y = {1, 0, 3, 4}, m = {1, 1, 1, 1};
    EXPECT_TRUE(ranking(rate, y, m, std::nullopt, 10, 0)->lorenz.empty());
    EXPECT_EQ(ranking(rate, y, m, std::nullopt, 10, 1)->lorenz, std::vector<double>{0.0});
    const auto r = *ranking(rate, y, m, std::nullopt, 10, 101);
    ASSERT_EQ(r.lorenz.size(), 101u);
    EXPECT_EQ(r.lorenz[0], 0.0);
    EXPECT_EQ(r.lorenz[100], 1.0);
    // The first quarter of the mass is the highest rate, holding 4/8 of the actual.
    EXPECT_DOUBLE_EQ(r.lorenz[25], 0.5);
    // 0.1 lies on the first segment: 0.1 × 0.5 / 0.25 = 0.2.
    EXPECT_DOUBLE_EQ(r.lorenz[10], 0.2);
  }
  // bands = 0 behaves like bands = 1.
  {
    const std::vector<double> rate = {3, 1, 2}, y = {1, 2, 3}, m = {1, 2, 3};
    const auto zero = *ranking(rate, y, m, std::nullopt, 0, 5);
    expect_same(zero, *ranking(rate, y, m, std::nullopt, 1, 5));
    ASSERT_EQ(zero.lift.size(), 1u);
    EXPECT_EQ(zero.lift[0].rows, 3u);
    // The single band's rate range runs from the lowest to the highest kept rate.
    EXPECT_EQ(zero.lift[0].rate_min, 1.0);
    EXPECT_EQ(zero.lift[0].rate_max, 3.0);
  }
  // One row: the curve is the single point (1, 1), so the Gini is 0.
  {
    const auto r = *ranking(std::vector<double>{0.5}, std::vector<double>{2.0}, std::vector<double>{3.0},
                            std::vector<double>{0.25}, 10, 3);
    EXPECT_EQ(r.rows, 1u);
    EXPECT_EQ(r.gini, 0.0);
    EXPECT_EQ(r.gini_perfect, 0.0);
    // Samples at 0, 0.5 and 1 on the segment from (0, 0) to (1, 1).
    EXPECT_EQ(r.lorenz, (std::vector<double>{0.0, 0.5, 1.0}));
    ASSERT_EQ(r.lift.size(), 1u);
    // Mass 3 × actual 2 gives 6, and mass 3 × rate 0.5 gives 1.5.
    EXPECT_EQ(r.lift[0].actual, 6.0);
    EXPECT_EQ(r.lift[0].predicted, 1.5);
    EXPECT_EQ(r.lift[0].variance, 0.25);
  }
  // No positive actual: no Gini and no curve, but the lift bands.
  {
    // The total positive actual is zero, so naive_curve finds no curve.
    const auto r = *ranking(std::vector<double>{1, 2}, std::vector<double>{0, -1}, std::vector<double>{1, 1},
                            std::nullopt, 10, 101);
    EXPECT_EQ(r.gini, 0.0);
    EXPECT_EQ(r.gini_perfect, 0.0);
    EXPECT_TRUE(r.lorenz.empty());
    // Two masses of 1 in 10 bands put the midpoints at 2.5 and 7.5, in bands 2 and 7.
    EXPECT_EQ(r.lift.size(), 2u);
  }
  // No row survives: all zero and empty.
  {
    const auto r = *ranking(std::vector<double>{kNaN}, std::vector<double>{1}, std::vector<double>{1}, std::nullopt,
                            10, 101);
    EXPECT_EQ(r.rows, 0u);
    EXPECT_TRUE(r.lift.empty());
    EXPECT_TRUE(r.lorenz.empty());
  }
  // A heavy group skips band indices: masses 9 and 1 in 10 bands give two bands.
  {
    const auto r = *ranking(std::vector<double>{1, 2}, std::vector<double>{1, 1}, std::vector<double>{9, 1},
                            std::nullopt, 10, 0);
    ASSERT_EQ(r.lift.size(), 2u);
    EXPECT_EQ(r.lift[0].mass, 9.0);
    EXPECT_EQ(r.lift[1].mass, 1.0);
  }
  // Perfect ranking: the Gini equals the perfect Gini.
  {
    const std::vector<double> rate = {0.1, 3.0, 0.5, 2.0, 0.0};
    // The rate is also the actual, so grouping by rate and by actual give the same curve.
    const auto r = *ranking(rate, rate, std::vector<double>{1, 2, 1, 3, 1}, std::nullopt, 10, 11);
    EXPECT_GT(r.gini, 0.0);
    EXPECT_EQ(r.gini, r.gini_perfect);
  }
}

TEST(Ranking, RefusesColumnsOfDifferentLengths) {
  const std::vector<double> three = {1, 2, 3}, two = {1, 2};
  // With no variance column, the message reports the rate count as the variance count.
  EXPECT_TRUE(IsNrError(ranking(three, three, two, std::nullopt, 10, 101), ErrorKind::ShapeMismatch,
                        "shape mismatch: ranking: 3 rates, 3 actual rates, 2 masses, 3 variances"));
  EXPECT_TRUE(IsNrError(ranking(three, three, three, std::span<const double>(two), 10, 101), ErrorKind::ShapeMismatch,
                        "shape mismatch: ranking: 3 rates, 3 actual rates, 3 masses, 2 variances"));
  EXPECT_TRUE(IsNrError(ranking(two, three, three, std::nullopt, 10, 101), ErrorKind::ShapeMismatch,
                        "shape mismatch: ranking: 2 rates, 3 actual rates, 3 masses, 2 variances"));
}

TEST(Ranking, RefusesMoreLorenzSamplesThanItsCap) {
  // The cap is checked before the rows are kept, so even 1e10 samples over a
  // few rows cost nothing; the cap itself is still served in full.
  const std::vector<double> rate = {0.5, 2.0, 1.0};
  // The message prints the refused count and the cap of 1000000.
  for (const std::size_t points : {std::size_t{10'000'000'000}, kMaxLorenzPoints + 1}) {
    EXPECT_TRUE(IsNrError(ranking(rate, rate, rate, std::nullopt, 10, points), ErrorKind::InvalidInput,
                          fmt::format("invalid input: ranking: points = {} is above 1000000, the most Lorenz samples",
                                      points)));
  }
  const auto r = ranking(rate, rate, rate, std::nullopt, 10, kMaxLorenzPoints);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->lorenz.size(), kMaxLorenzPoints);
  // The last sample is at k / (points − 1) = 1 exactly, the top of the curve.
  EXPECT_EQ(r->lorenz.back(), 1.0);
}

}  // namespace
}  // namespace norva::report
