/*
 * Exercises the cell-refit correction fit end to end: which supports a model can correct, how bad
 * input is refused, the zero scaffold when nothing is fitted, the closed form of a single
 * order-one term, the row cap, the penalised normal equations the backfit must satisfy, identical
 * banks on any thread count, and the caller helpers for working responses and guard keys. The
 * helpers build seeded rows of bins with residuals and weights. `fit` wraps `fit_cell_correction`
 * so that a refusal is recorded as a failed expectation and the test goes on with an empty bank.
 */
#include "core/cell_refit/correction.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/util/mix.hpp"
#include "tests/cpp/explain/merged_fixtures.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::cell_refit {
namespace {

using explain::testing::small_model;
using Support = std::vector<std::uint32_t>;
using Supports = std::vector<Support>;
// Used as a weight to show that NaN weights are treated like non-positive ones and never fitted.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows of random bins for a model, with random residuals and positive weights.
struct Data {
  // One entry per row in each field: bins per axis, the residual to fit and its weight.
  data::BinnedMatrix x;
  std::vector<double> r;
  std::vector<double> w;
};

// The bin matrix and the residual and weight stream share one seed, so each seed gives the same
// data on every run.
Data random_data(const engine::Model& m, std::size_t n, std::uint64_t seed) {
  Data d;
  d.x = test_support::random_matrix_for(m, n, seed);
  test_support::TestRng rng(seed);
  for (std::size_t i = 0; i < n; ++i) {
    d.r.push_back(rng.unit() * 4.0 - 2.0);
    d.w.push_back(0.2 + rng.unit());
  }
  return d;
}

// The small model's joint channels only ever see the combinations it knows.
Data small_data(std::size_t n, std::uint64_t seed) {
  const engine::Model m = small_model();
  Data d = random_data(m, n, seed);
  for (std::size_t i = 0; i < n; ++i) {
    // Both channels of the categorical feature get the same code i % 3 (rows 0 to 3 give 0, 1, 2,
    // 0), which keeps each row on a combination the model knows.
    d.x.columns[2][i] = d.x.columns[3][i] = static_cast<std::uint8_t>(i % 3);
  }
  return d;
}

CellRefitSpec spec_of(double base, double gamma) { return CellRefitSpec::outer_bag(base, gamma); }

// On a refusal this returns an empty bank after recording the error. Later equality checks then
// fail instead of dereferencing a failed result.
engine::CorrectionBank fit(const engine::Model& m, const Data& d, const Supports& s, const CellRefitSpec& spec) {
  auto bank = fit_cell_correction(m, d.x, d.r, d.w, s, spec);
  EXPECT_TRUE(bank.ok()) << bank.error().display();
  return bank.ok() ? *bank : engine::CorrectionBank{};
}

// The test expects the row cap to keep positive-weight rows in ascending order of this key, so it
// sorts candidate rows with it to predict which ones survive.
std::uint64_t row_key(std::uint32_t row) { return util::splitmix64(row + 0x9E3779B97F4A7C15ull); }

TEST(CorrectableSupports, SingletonsThenPairsSkippingJointChannels) {
  engine::Model numeric;
  for (int a = 0; a < 4; ++a) {
    numeric.grids.push_back(explain::testing::grid({1.0f, 2.0f}));
    numeric.provenance.push_back({FeatureId{static_cast<std::uint32_t>(a)}, AxisKind::numeric()});
  }
  // A tree with three distinct axes gives three singletons and three pairs;
  // an axis outside the provenance is kept.
  numeric.trees = {explain::testing::tree({{2, 1, false}, {0, 1, false}, {1, 1, false}, {0, 2, false}}),
                   explain::testing::tree({{3, 1, false}, {3, 2, false}}), explain::testing::tree({{7, 1, false}})};
  // The expected order is singletons by axis, then pairs by axes. The first tree repeats axis 0
  // but contributes each axis once, giving pairs {0,1}, {0,2} and {1,2}. The one-axis trees add
  // only singletons, and no pair is formed across trees.
  EXPECT_EQ(correctable_supports(numeric), (Supports{{0}, {1}, {2}, {3}, {7}, {0, 1}, {0, 2}, {1, 2}}));

  // Axes 2 and 3 are the two channels of one categorical raw feature.
  EXPECT_EQ(correctable_supports(small_model()), (Supports{{0}, {1}, {0, 1}}));
  // A model without trees or grids has nothing to correct.
  EXPECT_TRUE(correctable_supports(engine::Model{}).empty());
}

// Each case must fail with exactly this display text, so both the order of the checks and the
// wording are pinned.
TEST(CellCorrection, Refusals) {
  const Data d = small_data(6, 1);
  struct Case {
    std::string name;
    std::function<Result<engine::CorrectionBank>()> run;
    std::string display;
  };
  const engine::Model m = small_model();
  const std::vector<Case> cases = {
      {"row cap 0 before anything else",
       [&] {
         CellRefitSpec s = spec_of(1.0, 2.0);
         s.max_fit_rows = 0;
         // The weight length 2 would also be a shape error, but the row cap is checked first and
         // wins.
         return fit_cell_correction(m, d.x, d.r, std::vector<double>(2, 1.0), {}, s);
       },
       "invalid config: CellRefitSpec::max_fit_rows must be >= 1 (0 is not an 'unlimited' sentinel; omit the "
       "cell-refit correction entirely to skip it)"},
      {"lengths", [&] { return fit_cell_correction(m, d.x, d.r, std::vector<double>(5, 1.0), {}, spec_of(1, 2)); },
       "shape mismatch: cell-refit sample_weight len 5 != residual len 6"},
      {"merged grids",
       [&] {
         engine::Model bad = m;
         // A standalone Missing kind on axis 1 makes the merged grids invalid, even though the
         // support only names axis 0.
         bad.provenance[1].kind = AxisKind::missing();
         return fit_cell_correction(bad, d.x, d.r, d.w, Supports{{0}}, spec_of(1, 2));
       },
       "invalid config: explain does not support a standalone Missing axis kind"},
      {"scaffold", [&] { return fit_cell_correction(m, d.x, d.r, d.w, Supports{{0}, {9}}, spec_of(1, 2)); },
       "internal bug: correction scaffold axis 9 absent from provenance"},
      {"design",
       [&] {
         data::BinnedMatrix narrow = d.x;
         // The data keeps only axis 0, so the design fails when the support {1} needs axis 1.
         narrow.columns.resize(1);
         return fit_cell_correction(m, narrow, d.r, d.w, Supports{{0}, {1}}, spec_of(1, 2));
       },
       "shape mismatch: cell-refit: data has no axis 1"},
  };
  // The cases run in order against the same data; `c.name` labels any failure.
  for (const Case& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

TEST(CellCorrection, NothingToFitGivesTheZeroScaffold) {
  const engine::Model m = small_model();
  Data d = small_data(8, 2);
  // With no supports the bank has no tables at all.
  EXPECT_TRUE(fit(m, d, {}, spec_of(1, 2)).tables.empty());

  const Supports s = {{0}, {0, 1}};
  // With no rows, each support still gets a table of zeros, shaped by the merged cells of its
  // axes.
  const engine::CorrectionBank zero = fit(m, Data{d.x, {}, {}}, s, spec_of(1, 2));
  ASSERT_EQ(zero.tables.size(), 2u);
  // Axis 0 has 4 cells and axis 1 has 2, so the pair table holds 4 x 2 = 8 values.
  EXPECT_EQ(zero.tables[1].shape, (std::vector<std::uint32_t>{4, 2}));
  EXPECT_EQ(zero.tables[1].values, std::vector<double>(8, 0.0));

  // No strictly positive weight: zero, negative and NaN weights fit nothing.
  for (std::size_t i = 0; i < d.w.size(); ++i) d.w[i] = i % 3 == 0 ? 0.0 : (i % 3 == 1 ? -1.0 : kNaN);
  // Only a strictly positive weight fits a row, so this bank must equal the no-row scaffold.
  EXPECT_EQ(fit(m, d, s, spec_of(1, 2)), zero);
}

TEST(CellCorrection, OneOrderOneTermIsThePenalisedCellMean) {
  const engine::Model m = small_model();
  Data d = small_data(8, 3);
  // Axis 0 merges model bins into cells 0, 1, 1, 2, 2, 3; no row reaches cell 3.
  d.x.columns[0] = {0, 1, 2, 3, 4, 1, 2, 0};
  // This gives the merged cell of each row. For example, rows 0 and 7 (bin 0) land in cell 0, and
  // rows 1, 2, 5 and 6 (bins 1, 2, 1, 2) land in cell 1.
  const std::vector<std::uint32_t> cell = {0, 1, 1, 2, 2, 1, 1, 0};
  const double base = 0.5;
  // With gamma 0 and one term there is nothing to backfit against, so each cell value is sum(w r)
  // / (sum(w) + base).
  const engine::CorrectionBank bank = fit(m, d, Supports{{0}}, spec_of(base, 0.0));
  ASSERT_EQ(bank.tables.size(), 1u);
  std::vector<double> wr(4, 0.0), mass(4, 0.0);
  for (std::size_t i = 0; i < 8; ++i) {
    wr[cell[i]] += d.w[i] * d.r[i];
    mass[cell[i]] += d.w[i];
  }
  for (std::size_t c = 0; c < 4; ++c) EXPECT_DOUBLE_EQ(bank.tables[0].values[c], wr[c] / (mass[c] + base)) << c;
  // A cell that no row reaches gets 0 / (0 + 0.5) = 0.
  EXPECT_EQ(bank.tables[0].values[3], 0.0);
}

TEST(CellCorrection, RowCapKeepsTheSmallestRowKeys) {
  const engine::Model m = small_model();
  Data d = small_data(40, 4);
  // Every seventh row gets zero weight, so it is left out of the cap's candidates.
  for (std::size_t i = 0; i < d.w.size(); i += 7) d.w[i] = 0.0;
  const Supports s = {{0}, {1}, {0, 1}};
  std::vector<std::uint32_t> positive;
  for (std::uint32_t i = 0; i < d.w.size(); ++i) {
    if (d.w[i] > 0.0) positive.push_back(i);
  }
  std::sort(positive.begin(), positive.end(), [](auto a, auto b) { return row_key(a) < row_key(b); });

  CellRefitSpec spec = spec_of(0.3, 2.0);
  const engine::CorrectionBank all = fit(m, d, s, spec);
  spec.max_fit_rows = positive.size();
  // A cap equal to the number of positive rows drops nothing.
  EXPECT_EQ(fit(m, d, s, spec), all);

  // One row fewer drops the row of largest key; a cap of 1 keeps the smallest.
  for (const std::size_t cap : {positive.size() - 1, std::size_t{1}}) {
    Data kept = d;
    // The reference zeroes the weights of every row past the cap in key order, which emulates the
    // capped fit on an uncapped spec.
    for (std::size_t k = cap; k < positive.size(); ++k) kept.w[positive[k]] = 0.0;
    spec.max_fit_rows = cap;
    const engine::CorrectionBank capped = fit(m, d, s, spec);
    // Raised far above the row count so that the reference fit is not capped again.
    spec.max_fit_rows = 1000000;
    EXPECT_EQ(capped, fit(m, kept, s, spec)) << cap;
    // Dropping rows must change the bank, otherwise the comparison above proves nothing.
    EXPECT_NE(capped, all) << cap;
  }

  // A row that is not fitted does not reach the bank, whatever its residual.
  Data nan_weight = d;
  nan_weight.w[positive[0]] = kNaN;
  nan_weight.r[positive[0]] = 1e9;
  Data zero_weight = d;
  zero_weight.w[positive[0]] = 0.0;
  // The huge residual on the NaN-weight row must leave no trace, so the bank matches the one with
  // that weight set to zero.
  EXPECT_EQ(fit(m, nan_weight, s, spec), fit(m, zero_weight, s, spec));
}

// Checks that the bank solves the penalised normal equations of its design:
// for every coarse group column k of term t,
//   lambda_t * beta_k == sum over the fitted rows in k of w_i (r_i - F_i),
// with F_i the bank's correction of row i; columns no row reaches hold 0.
void expect_normal_equations(const engine::CorrectionBank& bank, const Data& d, std::uint32_t coarse_width,
                             const std::vector<double>& lambda) {
  // It rebuilds each row's correction F_i and its coarse column from the tables alone, then checks
  // lambda_t * beta_k against the weighted residual sum of every column a fitted row reaches.
  const std::size_t n = d.r.size();
  std::vector<double> fitted(n, 0.0);
  std::vector<std::vector<std::uint64_t>> flat(bank.tables.size(), std::vector<std::uint64_t>(n));
  std::vector<std::vector<std::uint64_t>> col(bank.tables.size(), std::vector<std::uint64_t>(n));
  double scale = 0.0;
  // The tolerance scales with the total weighted absolute residual, so it stays relative to the
  // data size.
  for (std::size_t i = 0; i < n; ++i) scale += d.w[i] > 0.0 ? d.w[i] * std::abs(d.r[i]) : 0.0;
  for (std::size_t t = 0; t < bank.tables.size(); ++t) {
    const engine::CorrectionTable& table = bank.tables[t];
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t f = 0, c = 0;
      for (std::size_t j = 0; j < table.axes.size(); ++j) {
        const std::uint64_t cells = table.shape[j];
        // A single-axis term keeps every cell as its own group. A pair splits each axis into at
        // most `coarse_width` groups.
        const std::uint64_t g = table.axes.size() == 1 ? cells : std::min<std::uint64_t>(coarse_width, cells);
        const std::uint64_t u = table.bin_to_cell[j][d.x.columns[table.axes[j]][i]];
        // This is the row-major flat index into `values`, with the first axis outermost.
        f = f * cells + u;
        // The coarse group is floor(u * g / cells). For example, 4 cells and g = 3 map cells 0 to
        // 3 to groups 0, 0, 1 and 2.
        c = c * g + u * g / cells;
      }
      flat[t][i] = f;
      col[t][i] = c;
      // F_i is the sum of the row's cell values over every table.
      fitted[i] += table.values[f];
    }
  }
  for (std::size_t t = 0; t < bank.tables.size(); ++t) {
    std::map<std::uint64_t, double> sums, coef;
    for (std::size_t i = 0; i < n; ++i) {
      // Written as !(w > 0) so that NaN weights are skipped along with zero and negative ones.
      if (!(d.w[i] > 0.0)) continue;
      sums[col[t][i]] += d.w[i] * (d.r[i] - fitted[i]);
      // The last row seen sets the coefficient, so this relies on every cell of a coarse group
      // holding that group's value.
      coef[col[t][i]] = bank.tables[t].values[flat[t][i]];
    }
    for (const auto& [k, sum] : sums) EXPECT_NEAR(lambda[t] * coef[k], sum, 1e-9 * scale) << t << " " << k;
    std::size_t reached = 0;
    for (double v : bank.tables[t].values) reached += v != 0.0 ? 1 : 0;
    // Each table must have at least one nonzero value, so the check cannot pass on an all-zero
    // bank.
    EXPECT_GT(reached, 0u);
  }
}

TEST(CellCorrection, SolvesThePenalisedNormalEquations) {
  test_support::RandomModelOptions o;
  o.seed = 11;
  o.categorical_pair = false;
  o.n_axes = 4;
  o.max_depth = 3;
  o.n_trees = 6;
  o.max_bins = 12;
  const engine::Model m = test_support::make_random_model(o).model;
  const Data d = random_data(m, 3000, 5);
  const Supports all = correctable_supports(m);
  Supports singles;
  for (const Support& s : all) {
    if (s.size() == 1) singles.push_back(s);
  }
  // There must be at least one pair, so the pooled order-2 path is exercised.
  ASSERT_GT(all.size(), singles.size());

  // A strong penalty keeps backfitting quick to converge to 1e-14.
  CellRefitSpec spec = spec_of(300.0, 0.0);
  spec.coarse_width = 3;
  spec.pilot_sweeps = spec.refit_sweeps = 2000;
  spec.tol = 1e-14;

  // gamma 0: one solve with penalty base on every column, order-2 terms pooled.
  expect_normal_equations(fit(m, d, all, spec), d, spec.coarse_width, std::vector<double>(all.size(), spec.base));

  // gamma 2: per-term penalties from the pilot coefficients (the gamma 0 bank;
  // order-1 terms keep one coefficient per cell).
  const engine::CorrectionBank pilot = fit(m, d, singles, spec);
  std::vector<double> s;
  double mean = 0.0;
  for (const engine::CorrectionTable& t : pilot.tables) {
    double squares = 0.0;
    for (double v : t.values) squares += v * v;
    s.push_back(squares / static_cast<double>(t.values.size()));  // rms^2
    mean += s.back() / static_cast<double>(pilot.tables.size());
  }
  std::vector<double> lambda;
  // Each term's penalty is base / (s_t / mean)^2, with the ratio floored at 0.001. For example, a
  // term with twice the mean square gets 300 / 4 = 75, and the floor caps any penalty at 300 x
  // 1e6.
  for (double x : s) lambda.push_back(spec.base / std::pow(std::max(x / mean, 0.001), 2));
  spec.gamma = 2.0;
  const engine::CorrectionBank adaptive = fit(m, d, singles, spec);
  expect_normal_equations(adaptive, d, spec.coarse_width, lambda);
  // The adaptive penalties must actually move the coefficients away from the pilot.
  EXPECT_NE(adaptive, pilot);
}

TEST(CellCorrection, SameBankForAnyThreadCount) {
  test_support::RandomModelOptions o;
  o.seed = 21;
  o.categorical_pair = false;
  o.n_axes = 5;
  o.max_depth = 3;
  o.max_bins = 60;
  engine::Model m = test_support::make_random_model(o).model;
  const Data d = random_data(m, 20000, 8);
  const Supports s = correctable_supports(m);
  const CellRefitSpec spec = spec_of(1.0, 2.0);
  std::vector<engine::CorrectionBank> banks;
  for (int threads : {1, 3}) {
    tbb::task_arena arena(threads);
    // The same fit runs in a one-thread arena and a three-thread arena, and the banks must be
    // bit-identical.
    arena.execute([&] { banks.push_back(fit(m, d, s, spec)); });
  }
  ASSERT_EQ(banks[0].tables.size(), s.size());
  EXPECT_EQ(banks[0], banks[1]);
  // The bank attached to the model must pass the model's own validation.
  m.correction = banks[0];
  EXPECT_TRUE(m.validate().ok()) << m.validate().error().display();
}

TEST(CellCorrection, CallerContract) {
  struct Case {
    float g, h;
    double residual, weight;
  };
  for (const Case& c : {Case{2.0f, 4.0f, -0.5, 4.0}, Case{-1.0f, 0.0f, 1e12, 1e-12},
                        Case{1.0f, std::numeric_limits<float>::quiet_NaN(), -1e12, 1e-12}}) {
    // The residual is -g/h and the weight is h, with a zero or NaN h floored to 1e-12. For
    // example, g = 2 and h = 4 give -0.5 and 4, while g = -1 and h = 0 give 1e12.
    const WorkingResponse wr = working_response(c.g, c.h);
    EXPECT_DOUBLE_EQ(wr.residual, c.residual);
    EXPECT_EQ(wr.weight, c.weight);
  }

  // The guard rule: key × 0x9E3779B97F4A7C15 below 19 × 2^57.
  EXPECT_TRUE(is_guard_key(0));
  EXPECT_FALSE(is_guard_key(1));  // 0x9E37.. has its top bits above 19 << 57
  std::size_t guards = 0;
  for (std::uint64_t k = 0; k < 128000; ++k) guards += is_guard_key(k) ? 1 : 0;
  // Over 128,000 consecutive keys the guard share must stay within 0.005 of 19/128.
  EXPECT_NEAR(static_cast<double>(guards) / 128000.0, 19.0 / 128.0, 0.005);

  const std::vector<std::uint32_t> groups = {7, 7, 9};
  // Row 1 is covered by the groups, so its group id is the key.
  EXPECT_EQ(guard_key(1, groups), 7u);
  EXPECT_EQ(guard_key(5, groups), 5u);  // groups that do not cover the row
  EXPECT_EQ(guard_key(2, std::nullopt), 2u);
}

}  // namespace
}  // namespace norva::cell_refit
