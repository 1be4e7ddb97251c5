/*
 * Tests the MVS row sampler against naive_sample, a direct transcription that computes the sample
 * size k, finds the threshold mu and walks the rows in id order from one seeded offset. Other
 * tests cover sample sizes, the inclusion probabilities and how often rows are taken, fixed shapes
 * of the sample, error messages for bad gradients, the multiclass score, and sameness across
 * thread counts.
 */
#include "core/engine/boost/sample/row_sampling.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/util/mix.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::boost {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<std::uint32_t> iota_rows(std::uint32_t n) {
  std::vector<std::uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

// Gradients are standard normal and hessians their absolute value, drawn alternately from the one
// generator, so a given generator state and n always give the same rows.
loss::GradHess random_gh(std::size_t n, std::mt19937& gen, bool coarse) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  loss::GradHess gh;
  for (std::size_t i = 0; i < n; ++i) {
    float g = normal(gen);
    float h = std::fabs(normal(gen));
    if (coarse) {  // many equal scores, so ties are broken by row id
      g = std::round(g);
      h = std::round(h);
    }
    gh.g.push_back(g);
    gh.h.push_back(h);
  }
  return gh;
}

// The sampler written out plainly from its definition.
RowSample naive_sample(float rate, std::uint32_t min_rows, const std::vector<double>& score_of_row,
                       std::uint64_t seed, std::uint32_t round, const std::vector<std::uint32_t>& candidates) {
  const std::size_t n = candidates.size();
  RowSample out;
  if (n == 0) return out;
  // k = ceil(rate·n) in double, with rate widened from float: 0.1f is slightly above 0.1, so with
  // n = 10 the product is just over 1 and k = 2, as the SampleSize table expects.
  auto k = static_cast<std::size_t>(std::ceil(static_cast<double>(rate) * static_cast<double>(n)));
  k = std::max<std::size_t>(std::min(std::max<std::size_t>(k, min_rows), n), 1);
  // Keeping every row means no sample: sampled stays false and rows and weights stay empty.
  if (k == n) return out;
  std::vector<std::pair<double, std::uint32_t>> pairs;
  // Scores are floored at 1e-12 so mu stays positive and score / mu is defined when gradients are
  // zero.
  for (const std::uint32_t r : candidates) pairs.emplace_back(std::max(score_of_row[r], 1e-12), r);
  std::sort(pairs.begin(), pairs.end());
  double sum = 0.0;
  double mu = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    sum += pairs[j].first;
    // Skipped while j + k − n + 1, the budget left for the rows up to j, would be zero or less.
    if (j + k < n) continue;
    // Rows above j are taken with probability 1, and the remaining budget is spread over the j + 1
    // smallest scores. Example: scores {1, 1, 1, 10} with k = 2: at j = 2, mu = 3 / 1 = 3 and 10 ≥
    // 3 ends the walk, so the large row has p = 1 and the others p = 1/3, summing to 2.
    mu = sum / static_cast<double>(j + k - n + 1);
    // Stops at the first j whose next score reaches mu, since every larger row then gets p = 1, or
    // at the last row.
    if (j + 1 == n || pairs[j + 1].first >= mu) break;
  }
  // Reorders by row id, so the walk and the output are ascending in id and do not depend on the
  // order of candidates.
  std::sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.second < b.second; });
  // The offset depends only on seed and round, so the same pair repeats a sample and each round
  // draws a new one.
  const std::uint64_t key = util::splitmix64(seed ^ 0x7eb08eda39c9cb72ull ^ (round * 0x9e3779b97f4a7c15ull));
  double u = static_cast<double>(key >> 12) / 4503599627370496.0;
  double t = 0.0;
  out.sampled = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = std::min(pairs[i].first / mu, 1.0);
    // The last row forces the running total to k, so drift in the float sum of p cannot drop the
    // final pick.
    t = i + 1 == n ? static_cast<double>(k) : t + p;
    // Each time the running probability passes u one row is taken and u moves one unit on; since p
    // ≤ 1 a row is taken at most once, and the size check caps the sample at k.
    if (t > u && out.rows.size() < k) {
      out.rows.push_back(pairs[i].second);
      // Weight 1 / p is at least 1, and exactly 1 for rows whose score is at or above mu.
      out.weights.push_back(1.0 / p);
      u += 1.0;
    }
  }
  return out;
}

// Weights are compared exactly, so the sampler must match naive_sample bit for bit.
void expect_same(const RowSample& got, const RowSample& want, const std::string& what) {
  EXPECT_EQ(got.sampled, want.sampled) << what;
  EXPECT_EQ(got.rows, want.rows) << what;
  EXPECT_EQ(got.weights, want.weights) << what;
}

TEST(SampleRows, SampleSize) {
  struct Case {
    std::optional<MvsSettings> mvs;
    std::uint32_t n;
    std::size_t want;  // n: all rows, unsampled
  };
  // Worked sizes: 0.5f of 10 with a minimum of 10 keeps all 10; 0.5f of 1 rounds up to the whole
  // list; 0.01f of 10 gives ceil(0.0999…) = 1; 0.1f with a minimum of 4 lifts k from 2 to 4.
  const Case cases[] = {
      {std::nullopt, 10, 10},      {MvsSettings{1.0f, 1}, 10, 10}, {MvsSettings{0.5f, 10}, 10, 10},
      {MvsSettings{0.5f, 1}, 1, 1}, {MvsSettings{0.5f, 1}, 0, 0},  {MvsSettings{0.01f, 1}, 10, 1},
      {MvsSettings{0.1f, 1}, 10, 2}, {MvsSettings{0.5f, 1}, 10, 5}, {MvsSettings{0.7f, 1}, 10, 7},
      {MvsSettings{0.1f, 4}, 10, 4},
  };
  std::mt19937 gen(1);
  // Ten rows cover every n in the table, since the candidates are 0..n-1.
  const loss::GradHess gh = random_gh(10, gen, false);
  for (const Case& c : cases) {
    const std::vector<std::uint32_t> rows = iota_rows(c.n);
    auto got = sample_rows(c.mvs, gh, 3, 0, rows);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->sampled, c.want != c.n);
    // rows_or yields the candidates themselves when nothing was sampled.
    EXPECT_EQ(got->rows_or(rows).size(), c.want) << c.n;
    EXPECT_EQ(got->weights.size(), got->sampled ? c.want : 0u);
  }
}

TEST(SampleRows, MatchesPlainDefinition) {
  std::mt19937 gen(5);
  MvsScratch scratch;  // reused across every call, as the boosting loop does
  RowSample out;
  for (const bool coarse : {false, true}) {
    const loss::GradHess gh = random_gh(3000, gen, coarse);
    std::vector<double> score(gh.g.size());
    // The test takes a row's score to be hypot(g, h), the quantity naive_sample thresholds.
    for (std::size_t r = 0; r < score.size(); ++r) score[r] = std::hypot(double{gh.g[r]}, double{gh.h[r]});
    // Every third row is held out of the candidates.
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t r = 0; r < 3000; ++r) {
      if (r % 3 != 1) candidates.push_back(r);
    }
    for (const float rate : {0.05f, 0.3f, 0.9f}) {
      for (const std::uint32_t round : {0u, 1u, 77u}) {
        const std::string what = "rate " + std::to_string(rate) + " round " + std::to_string(round);
        ASSERT_TRUE(IsOk(sample_rows_into(MvsSettings{rate, 1}, gh, 99, round, candidates, scratch, out)));
        expect_same(out, naive_sample(rate, 1, score, 99, round, candidates), what);
        ASSERT_TRUE(out.sampled);
        EXPECT_TRUE(std::ranges::all_of(out.weights, [](double w) { return w >= 1.0; }));
        // No adjacent pair has the earlier id ≥ the later one: ids are strictly ascending, with no
        // repeats.
        EXPECT_TRUE(std::ranges::adjacent_find(out.rows, std::greater_equal<>()) == out.rows.end());
      }
    }
  }
}

TEST(SampleRows, ProbabilitiesSumToTheSampleSize) {
  // Rows taken with weight above 1 share one threshold mu = score × weight,
  // and the inclusion probabilities min(s / mu, 1) sum to k.
  std::mt19937 gen(8);
  const loss::GradHess gh = random_gh(500, gen, false);
  const std::vector<std::uint32_t> rows = iota_rows(500);
  auto got = sample_rows(MvsSettings{0.25f, 1}, gh, 4, 2, rows);
  ASSERT_TRUE(IsOk(got));
  ASSERT_TRUE(got->sampled);
  // k = ceil(0.25 × 500) = 125.
  ASSERT_EQ(got->rows.size(), 125u);
  double mu = -1.0;
  for (std::size_t i = 0; i < got->rows.size(); ++i) {
    // Rows with weight 1 have a score at or above mu and do not reveal it; any other taken row has
    // weight mu / score.
    if (got->weights[i] == 1.0) continue;
    const std::uint32_t r = got->rows[i];
    const double m = std::hypot(double{gh.g[r]}, double{gh.h[r]}) * got->weights[i];
    if (mu < 0.0) mu = m;
    EXPECT_NEAR(m, mu, 1e-9 * mu);
  }
  ASSERT_GT(mu, 0.0);
  double total = 0.0;
  // Sums p over all 500 rows, taken or not; by the way mu is chosen this equals k.
  for (std::uint32_t r = 0; r < 500; ++r) total += std::min(std::hypot(double{gh.g[r]}, double{gh.h[r]}) / mu, 1.0);
  EXPECT_NEAR(total, 125.0, 1e-6);
}

TEST(SampleRows, InclusionFrequencyFollowsProbability) {
  // Over many rounds each row enters about p_r of the time: a row with twice
  // the score of the others is taken twice as often.
  loss::GradHess gh;
  gh.g.assign(40, 1.0f);
  // With h zero the score is |g|: 1 for the plain rows and 2 for row 7.
  gh.h.assign(40, 0.0f);
  gh.g[7] = 2.0f;
  const std::vector<std::uint32_t> rows = iota_rows(40);
  // k = 10: mu = 41 / 10, so p = 10/41 for the plain rows and 20/41 for row 7.
  std::vector<int> hits(40, 0);
  const int rounds = 4000;
  MvsScratch scratch;
  RowSample out;
  for (int t = 0; t < rounds; ++t) {
    ASSERT_TRUE(IsOk(sample_rows_into(MvsSettings{0.25f, 1}, gh, 17, static_cast<std::uint32_t>(t), rows, scratch, out)));
    for (const std::uint32_t r : out.rows) ++hits[r];
  }
  const double p_plain = 10.0 / 41.0;
  const double p_big = 20.0 / 41.0;
  // The tolerance is five binomial standard errors; for p_big ≈ 0.488 over 4000 rounds that is
  // about ±0.04.
  EXPECT_NEAR(hits[7] / double(rounds), p_big, 5.0 * std::sqrt(p_big * (1 - p_big) / rounds));
  for (const std::uint32_t r : {0u, 8u, 39u}) {
    EXPECT_NEAR(hits[r] / double(rounds), p_plain, 5.0 * std::sqrt(p_plain * (1 - p_plain) / rounds)) << r;
  }
}

TEST(SampleRows, ShapesOfTheSample) {
  // All gradients zero: equal scores, every weight n / k, rows evenly spread.
  loss::GradHess zero{std::vector<float>(10, 0.0f), std::vector<float>(10, 0.0f)};
  const std::vector<std::uint32_t> rows = iota_rows(10);
  auto even = sample_rows(MvsSettings{0.5f, 1}, zero, 21, 0, rows);
  ASSERT_TRUE(IsOk(even));
  ASSERT_TRUE(even->sampled);
  EXPECT_EQ(even->weights, std::vector<double>(5, 2.0));
  // With p = 0.5 the walk crosses a whole unit every second row, so taken ids are exactly two
  // apart.
  for (std::size_t i = 1; i < even->rows.size(); ++i) EXPECT_EQ(even->rows[i] - even->rows[i - 1], 2u);

  // A dominant row is always taken, with weight 1.
  loss::GradHess big = zero;
  // This score stays at or above mu in every round, so p = 1 and the row is taken whatever the
  // offset.
  big.g[6] = 1e30f;
  for (std::uint32_t round = 0; round < 20; ++round) {
    auto got = sample_rows(MvsSettings{0.2f, 1}, big, 21, round, rows);
    ASSERT_TRUE(IsOk(got));
    ASSERT_TRUE(got->sampled);
    const auto at = std::ranges::find(got->rows, 6u);
    ASSERT_NE(at, got->rows.end()) << round;
    EXPECT_EQ(got->weights[static_cast<std::size_t>(at - got->rows.begin())], 1.0);
  }

  // One row: k = 1 of 10, weight 1 / p.
  std::mt19937 gen(2);
  const loss::GradHess gh = random_gh(10, gen, false);
  // 0.01f is slightly below 0.01, so ceil(0.01f × 10) = 1.
  auto one = sample_rows(MvsSettings{0.01f, 1}, gh, 21, 3, rows);
  ASSERT_TRUE(IsOk(one));
  ASSERT_TRUE(one->sampled);
  EXPECT_EQ(one->rows.size(), 1u);
  EXPECT_GE(one->weights[0], 1.0);

  // The order of the candidate list does not matter.
  std::vector<std::uint32_t> shuffled = {9, 3, 0, 7, 1, 8, 2, 6, 5, 4};
  auto a = sample_rows(MvsSettings{0.4f, 1}, gh, 21, 3, rows);
  auto b = sample_rows(MvsSettings{0.4f, 1}, gh, 21, 3, shuffled);
  ASSERT_TRUE(IsOk(a));
  ASSERT_TRUE(IsOk(b));
  // The same seed and round with permuted candidates give an identical sample because the sampler
  // orders by row id.
  expect_same(*b, *a, "shuffled candidates");
}

TEST(SampleRows, Failures) {
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3};
  struct Case {
    const char* what;
    std::vector<float> g;
    std::vector<float> h;
    std::string want;
  };
  // Rate 0.5 of four rows samples, so rows are scored and the first bad one decides the message:
  // in the third case row 1's NaN comes before row 3, which lies past the three gradients.
  const Case cases[] = {
      {"NaN gradient", {1, kNaN, 1, 1}, {1, 1, 1, 1}, "invalid input: MVS requires finite gradient norms"},
      {"infinite hessian", {1, 1, 1, 1}, {1, 1, kInf, 1}, "invalid input: MVS requires finite gradient norms"},
      {"first bad row in candidate order wins", {1, kNaN, 1}, {1, 1, 1, 1},
       "invalid input: MVS requires finite gradient norms"},
      {"gradients too short", {1, 1, 1}, {1, 1, 1, 1}, "internal bug: MVS row escaped gradients"},
      {"hessians too short", {1, 1, 1, 1}, {1, 1, 1}, "internal bug: MVS row escaped hessians"},
  };
  for (const Case& c : cases) {
    const loss::GradHess gh{c.g, c.h};
    auto got = sample_rows(MvsSettings{0.5f, 1}, gh, 1, 0, rows);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().display(), c.want) << c.what;
  }
  // Keeping every row scores nothing, so a NaN gradient passes.
  const loss::GradHess nan_gh{{kNaN, 1, 1, 1}, {1, 1, 1, 1}};
  // Rate 1 keeps all four rows, so k = n returns before any score is read.
  auto all = sample_rows(MvsSettings{1.0f, 1}, nan_gh, 1, 0, rows);
  ASSERT_TRUE(IsOk(all));
  EXPECT_FALSE(all->sampled);
}

TEST(McSampleRows, NormOverClasses) {
  std::mt19937 gen(9);
  std::vector<loss::GradHess> classes;
  for (int k = 0; k < 3; ++k) classes.push_back(random_gh(800, gen, false));
  std::vector<double> score(800);
  for (std::size_t r = 0; r < 800; ++r) {
    double s = 0.0;
    // The multiclass score is the Euclidean norm over every class's g and h for the row.
    for (const auto& c : classes) s += double{c.g[r]} * double{c.g[r]} + double{c.h[r]} * double{c.h[r]};
    score[r] = std::sqrt(s);
  }
  const std::vector<std::uint32_t> rows = iota_rows(800);
  auto got = mc_sample_rows(MvsSettings{0.3f, 1}, classes, 6, 4, rows);
  ASSERT_TRUE(got.ok()) << got.error().display();
  expect_same(*got, naive_sample(0.3f, 1, score, 6, 4, rows), "three classes");

  // No classes at all yields an unsampled result rather than an error.
  auto none = mc_sample_rows(MvsSettings{0.3f, 1}, std::span<const loss::GradHess>(), 6, 4, rows);
  ASSERT_TRUE(IsOk(none));
  EXPECT_FALSE(none->sampled);

  // Class 1's hessians now stop at row 500 while the candidates reach 799.
  classes[1].h.resize(500);
  auto short_h = mc_sample_rows(MvsSettings{0.3f, 1}, classes, 6, 4, rows);
  ASSERT_FALSE(short_h.ok());
  EXPECT_EQ(short_h.error().display(), "internal bug: multiclass MVS row escaped hessians");
  classes[2].g.resize(500);
  // Classes are checked in order: class 1's hessians before class 2's gradients.
  auto class_order = mc_sample_rows(MvsSettings{0.3f, 1}, classes, 6, 4, rows);
  ASSERT_FALSE(class_order.ok());
  EXPECT_EQ(class_order.error().display(), "internal bug: multiclass MVS row escaped hessians");
  // Restoring class 1 leaves class 2's short gradients as the only bad input.
  classes[1].h.resize(800);
  auto short_g = mc_sample_rows(MvsSettings{0.3f, 1}, classes, 6, 4, rows);
  ASSERT_FALSE(short_g.ok());
  EXPECT_EQ(short_g.error().display(), "internal bug: multiclass MVS row escaped gradients");
}

TEST(SampleRows, SameSampleOnAnyThreadCount) {
  std::mt19937 gen(12);
  // Coarse scores give many ties, where any thread-dependent order would show.
  const loss::GradHess gh = random_gh(60000, gen, true);
  const std::vector<std::uint32_t> rows = iota_rows(60000);
  RowSample one;
  RowSample four;
  // The same call in a one-thread and a four-thread arena must give identical rows and weights.
  tbb::task_arena(1).execute([&] { one = *sample_rows(MvsSettings{0.3f, 1}, gh, 8, 5, rows); });
  tbb::task_arena(4).execute([&] { four = *sample_rows(MvsSettings{0.3f, 1}, gh, 8, 5, rows); });
  expect_same(four, one, "1 vs 4 threads");
}

}  // namespace
}  // namespace norva::engine::boost
