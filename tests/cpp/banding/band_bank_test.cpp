/*
 * Tests band_bank, which bands the tables of a TableBank into fewer cells while the rows' values
 * stay within a fidelity budget, and returns the new bank with a report. Model builds a bank with
 * a known block step and faint noise over sampled rows; factored_bank and wide_rows build a
 * factored step; value_at, same_bank and find read the results. The cases cover recovered cuts,
 * exact factored banding, thread-count independence, budget rules, refusals, skips and the order
 * of profile output.
 */
#include "core/banding/band_bank.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/explain/tensor.hpp"

namespace norva::banding {
namespace {

using explain::AxisId;
using explain::EffectTable;
using explain::FeatureSet;
using explain::TableBank;
using explain::Tensor;

// kInf marks sigma or mse_cap as unbounded (rows() defaults the cap to it); kNaN feeds an invalid
// sigma into EdgeCases.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Raw features 0, 1 (14 merged cells each) and 2 (6 cells). The model: main
// effects on all three, a 3 × 3 block step on {0, 1} (true boundaries at
// cells 5 and 9 of both axes) and a faint noise table on {0, 2}.
struct Model {
  // Merged cells per raw feature; it sizes that feature's grid and every table axis over it.
  std::vector<std::uint64_t> n = {14, 14, 6};
  TableBank bank;
  // One column per raw feature holding each row's cell, so cells[a][r] is feature a of row r.
  std::vector<std::vector<std::uint32_t>> cells;
  std::vector<double> h, mass, target;

  explicit Model(std::size_t rows, bool with_interactions = true) {
    std::mt19937 rng(17);
    cells.assign(3, {});
    for (std::size_t a = 0; a < 3; ++a) {
      // One rng() draw picks cell 0 about once in fifty; otherwise a second draw gives a cell in
      // 1..n−1, so for n = 14 cells 1 to 13 are equally likely.
      for (std::size_t r = 0; r < rows; ++r) cells[a].push_back(rng() % 50 == 0 ? 0 : 1 + rng() % (n[a] - 1));
    }
    bank.f0 = 0.3;
    for (std::size_t a = 0; a < 3; ++a) {
      std::vector<float> borders;
      // n − 2 borders 0, 1, …, n − 3 per feature, e.g. twelve borders 0..11 for 14 cells, with the
      // cell count n stored beside them.
      for (std::size_t b = 0; b + 2 < n[a]; ++b) borders.push_back(float(b));
      bank.merged_grids.push_back({borders, static_cast<std::uint16_t>(n[a]), 0});
    }
    bank.w = explain::RefMeasure::product_marginals(1.0f);
    // Cell 0 is its own block and cells 1–4, 5–8 and 9–13 form blocks 1–3, so the true cuts fall
    // before cells 5 and 9; e.g. cells (6, 10) give step[2][3] = 0.2.
    auto block = [](std::uint32_t c) { return c == 0 ? 0 : c < 5 ? 1 : c < 9 ? 2 : 3; };
    const double step[4][4] = {{0, 0, 0, 0}, {0, 0.0, 0.8, -0.4}, {0, 0.5, -0.6, 0.2}, {0, -0.3, 0.4, 1.0}};
    std::uniform_real_distribution<double> noise(-1e-3, 1e-3);
    add({0}, [&](auto c) { return 0.05 * c[0]; });
    add({1}, [&](auto c) { return -0.03 * c[0]; });
    add({2}, [&](auto c) { return std::sin(double(c[0])); });
    if (with_interactions) {
      add({0, 1}, [&](auto c) { return step[block(c[0])][block(c[1])]; });
      // The noise is drawn from the same seeded rng after the cells, so the table is the same on
      // every run.
      add({0, 2}, [&](auto) { return noise(rng); });
    }
    h.assign(rows, 1.0);
    mass.assign(rows, 1.0);
    // Targets are summed after all tables are added, so they include the interactions only when
    // with_interactions is set.
    for (std::size_t r = 0; r < rows; ++r) {
      const std::vector<std::uint32_t> x = {cells[0][r], cells[1][r], cells[2][r]};
      double s = bank.f0;
      for (const EffectTable& t : bank.tables) s += t.eval(x).value();
      target.push_back(s);
    }
  }

  // Appends a dense table over `raw`, one axis per feature sized n[a] with its borders; `value`
  // maps each cell's coordinates to its value, and each cell's support is the count of rows lying
  // in it, found by scanning every row.
  template <class F>
  void add(std::vector<std::uint32_t> raw, F value) {
    EffectTable t;
    std::vector<FeatureId> ids;
    std::vector<std::size_t> shape;
    for (const std::uint32_t a : raw) {
      ids.push_back(FeatureId{a});
      shape.push_back(n[a]);
      t.axes.push_back(AxisId{a, bank.merged_grids[a].borders, static_cast<std::uint32_t>(n[a]), {}, {}});
    }
    t.u = FeatureSet(ids);
    std::vector<double> values;
    std::vector<double> support;
    Odometer walk(std::vector<std::uint64_t>(shape.begin(), shape.end()));
    do {
      values.push_back(value(walk.at()));
      double count = 0;
      for (std::size_t r = 0; r < cells[0].size(); ++r) {
        bool in = true;
        for (std::size_t k = 0; k < raw.size(); ++k) in = in && cells[raw[k]][r] == walk.at()[k];
        count += in ? 1.0 : 0.0;
      }
      support.push_back(count);
    } while (walk.next());
    t.values = Tensor::from_vec(shape, values).value();
    t.support = Tensor::from_vec(shape, support).value();
    bank.tables.push_back(std::move(t));
  }

  // Builds BandRows over this model's cells, h, mass and target with the given noise scale; the
  // cap is infinite unless given.
  BandRows rows(double sigma, double mse_cap = kInf) const { return BandRows{cells, h, mass, target, sigma, mse_cap}; }
};

// Bounds the selection rows, pseudo rows and distillation sweeps; the 10 sweeps here are what the
// profile test expects in its '[banding-distil] 10 sweeps x ' label.
BandConfig small_config() {
  BandConfig c;
  c.max_select_rows = 3000;
  c.pseudo_rows = 500;
  c.distil_sweeps = 10;
  return c;
}

// f0 plus each dense table, leaving out bank.factored, so the value is complete only for banks
// whose factored list is empty.
double value_at(const TableBank& bank, const std::vector<std::uint32_t>& x) {
  double s = bank.f0;
  for (const EffectTable& t : bank.tables) s += t.eval(x).value();
  return s;
}

// merged_grids is compared only by count, so banks whose grids differ in borders but not in number
// still match.
bool same_bank(const TableBank& a, const TableBank& b) {
  return a.f0 == b.f0 && a.tables == b.tables && a.factored == b.factored && a.w == b.w &&
         a.merged_grids.size() == b.merged_grids.size();
}

const EffectTable* find(const TableBank& bank, FeatureSet u) {
  for (const EffectTable& t : bank.tables) {
    if (t.u == u) return &t;
  }
  return nullptr;
}

// `order` raw features of `n` cells with zero main effects and one factored
// effect over all of them of two boxes with random corners, and random masks
// or masks low above the middle cell (`step`); 300 rows.
TableBank factored_bank(std::uint32_t order = 6, std::uint32_t n = 40, bool step = false) {
  std::mt19937 rng(5);
  TableBank bank;
  bank.w = explain::RefMeasure::product_marginals(1.0f);
  std::vector<float> borders;
  for (std::uint32_t b = 0; b + 2 < n; ++b) borders.push_back(float(b));
  explain::FactoredEffect f;
  std::vector<FeatureId> ids;
  for (std::uint32_t a = 0; a < order; ++a) {
    bank.merged_grids.push_back({borders, static_cast<std::uint16_t>(n), 0});
    const AxisId axis{a, borders, n, {}, {}};
    EffectTable t;
    t.u = FeatureSet{FeatureId{a}};
    t.axes = {axis};
    t.values = Tensor::from_vec(std::vector<std::size_t>{n}, std::vector<double>(n, 0.0)).value();
    t.support = Tensor::from_vec(std::vector<std::size_t>{n}, std::vector<double>(n, 1.0)).value();
    bank.tables.push_back(std::move(t));
    ids.push_back(FeatureId{a});
    f.axes.push_back(axis);
    f.per_axis_w.push_back(std::vector<double>(n, 1.0 / n));
  }
  f.u = FeatureSet(ids);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int b = 0; b < 2; ++b) {
    explain::FactoredBox box;
    for (std::uint32_t a = 0; a < order; ++a) {
      std::vector<bool> low(n);
      // With step, a cell is low when above n/2; for n = 12 that is cells 7–11, splitting each
      // axis into two halves. Without step, each cell is low by a coin flip.
      for (std::uint32_t c = 0; c < n; ++c) low[c] = step ? c > n / 2 : rng() % 2 == 0;
      box.low.push_back(std::move(low));
    }
    // 2^order values drawn from [−1, 1): 8 for order 3, 64 for the default order 6.
    box.p.resize(std::size_t{1} << order);
    for (double& v : box.p) v = unit(rng);
    f.boxes.push_back(std::move(box));
  }
  bank.factored.push_back(std::move(f));
  return bank;
}

struct WideRows {
  std::vector<std::vector<std::uint32_t>> cells;
  std::vector<double> h, mass, target;
};

// 300 rows of cells 1..n−1 over all raw features, targeted at the first factored effect alone,
// which is the whole bank since factored_bank's main tables are zero; the BandRows is built from
// rows' vectors, so rows must stay in scope.
BandRows wide_rows(const TableBank& bank, double sigma, WideRows& rows) {
  std::mt19937 rng(6);
  const std::uint32_t n = bank.merged_grids[0].n_bins;
  rows.cells.assign(bank.merged_grids.size(), std::vector<std::uint32_t>(300));
  for (auto& column : rows.cells) {
    for (auto& c : column) c = 1 + rng() % (n - 1);
  }
  rows.h.assign(300, 1.0);
  rows.mass.assign(300, 1.0);
  rows.target.clear();
  for (std::size_t r = 0; r < 300; ++r) {
    std::vector<std::uint32_t> x;
    for (const auto& column : rows.cells) x.push_back(column[r]);
    rows.target.push_back(bank.factored[0].eval(x).value());
  }
  return BandRows{rows.cells, rows.h, rows.mass, rows.target, sigma, kInf};
}

TEST(BandBank, RecoversTheBlockStepAndCollapsesNoise) {
  const Model m(4000);
  const auto [banded, report] = band_bank(m.bank, m.rows(0.05), small_config()).value();
  EXPECT_FALSE(report.skipped.has_value());
  EXPECT_EQ(report.tables, 2u);
  // The two interaction tables hold 14 × 14 + 14 × 6 = 280 order-2 cells; with tolerance 0.75 and
  // sigma 0.05 the budget is (0.75 × 0.05)² = 0.00140625.
  EXPECT_EQ(report.cells_before, (std::map<std::uint8_t, std::uint64_t>{{2, 14 * 14 + 14 * 6}}));
  EXPECT_EQ(report.budget, 0.75 * 0.05 * 0.75 * 0.05);
  // Fewer than 49 order-2 cells may remain in all, a quarter of the step table's 196.
  EXPECT_LT(report.cells_after.at(2), 14 * 14 / 4);
  EXPECT_TRUE(banded.factored.empty());

  // {0, 1}: the missing band plus three bands per axis, cut at 5 and 9.
  const EffectTable* step = find(banded, FeatureSet{FeatureId{0}, FeatureId{1}});
  ASSERT_NE(step, nullptr);
  for (const AxisId& axis : step->axes) {
    ASSERT_TRUE(axis.band_of.has_value());
    // One band for the missing cell plus three blocks gives four cells per axis; the checks below
    // need new bands to start at cells 5 and 9.
    EXPECT_EQ(axis.cells, 4u);
    const std::vector<std::uint32_t>& b = *axis.band_of;
    EXPECT_EQ(b[0], 0u);
    EXPECT_EQ(b[4] + 1, b[5]);
    EXPECT_EQ(b[8] + 1, b[9]);
  }
  // {0, 2}: at most the coarsest banding.
  const EffectTable* faint = find(banded, FeatureSet{FeatureId{0}, FeatureId{2}});
  ASSERT_NE(faint, nullptr);
  EXPECT_LE(faint->values.len(), 9u);

  // The banded model stays within a small multiple of the budget.
  double mse = 0.0;
  for (std::size_t r = 0; r < m.target.size(); ++r) {
    const double d = value_at(banded, {m.cells[0][r], m.cells[1][r], m.cells[2][r]}) - m.target[r];
    mse += d * d;
  }
  mse /= double(m.target.size());
  EXPECT_LT(mse, 3.0 * report.budget);
  EXPECT_LE(report.combined_mse, report.budget);
  EXPECT_GT(report.calibration_rounds, 0u);
}

TEST(BandBank, FactoredEffectsBecomeBandedDenseTables) {
  // Masks low above the middle cell: the effect is a 2 × 2 × 2 step, which
  // banding finds and turns into a dense banded table.
  const TableBank bank = factored_bank(3, 12, true);
  WideRows data;
  const auto [banded, report] = band_bank(bank, wide_rows(bank, 0.05, data), small_config()).value();
  ASSERT_FALSE(report.skipped.has_value());
  EXPECT_TRUE(banded.factored.empty());
  const EffectTable* cube = find(banded, FeatureSet{FeatureId{0}, FeatureId{1}, FeatureId{2}});
  ASSERT_NE(cube, nullptr);
  // Cell 0's band plus two halves per axis bounds the cube at 3 × 3 × 3 = 27 cells, against 12³ =
  // 1728 before.
  EXPECT_LE(cube->values.len(), 27u);
  EXPECT_EQ(report.cells_before.at(3), 12u * 12 * 12);
  for (std::size_t r = 0; r < data.target.size(); ++r) {
    const std::vector<std::uint32_t> x = {data.cells[0][r], data.cells[1][r], data.cells[2][r]};
    // The step is constant on the bands, so each row must match its target to 1e-6; value_at is
    // complete here as no factored effects remain.
    EXPECT_NEAR(value_at(banded, x), data.target[r], 1e-6) << r;
  }
}

TEST(BandBank, AnyThreadCountGivesTheSameBankAndReport) {
  const Model m(3000);
  std::optional<std::pair<TableBank, BandingReport>> one, four;
  // Each run executes band_bank inside a TBB arena of the given thread count; banks and reports
  // must be equal, not merely close.
  tbb::task_arena(1).execute([&] { one.emplace(band_bank(m.bank, m.rows(0.05), small_config()).value()); });
  tbb::task_arena(4).execute([&] { four.emplace(band_bank(m.bank, m.rows(0.05), small_config()).value()); });
  EXPECT_TRUE(same_bank(one->first, four->first));
  EXPECT_TRUE(one->second == four->second);
}

TEST(BandBank, EdgeCases) {
  const Model m(600);
  const std::string budget_text =
      "): with no noise scale and no deviance cap nothing bounds the move";
  struct BudgetCase {
    double sigma, cap, tolerance;
    std::string error;  // empty: the budget below
    double budget;
  };
  // A finite cap alone gives the cap; sigma 0.1 alone gives (0.75 × 0.1)² = 0.005625; with both,
  // the result is 1e-9, the smaller. Both infinite, a NaN sigma or a negative cap are refused with
  // the shown message.
  const std::vector<BudgetCase> cases = {
      {kInf, 0.01, 0.75, "", 0.01},
      {0.1, kInf, 0.75, "", (0.75 * 0.1) * (0.75 * 0.1)},
      {0.1, 1e-9, 0.75, "", 1e-9},
      {kInf, kInf, 0.75, "banding needs a finite, non-negative budget (sigma inf, mse_cap inf" + budget_text, 0},
      {kNaN, 1.0, 0.75, "banding needs a finite, non-negative budget (sigma NaN, mse_cap 1" + budget_text, 0},
      {0.1, -1.0, 0.75, "banding needs a finite, non-negative budget (sigma 0.1, mse_cap -1" + budget_text, 0},
  };
  BandConfig config = small_config();
  config.distil_sweeps = 2;
  for (const BudgetCase& c : cases) {
    config.tolerance = c.tolerance;
    const auto r = band_bank(m.bank, m.rows(c.sigma, c.cap), config);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->second.budget, c.budget);
  }

  // Tolerance 0 with a finite sigma: a budget of 0. Even one band per cell
  // moves the rows by the rounding of their block means, so the bank comes
  // back unbanded with the reason.
  config.tolerance = 0.0;
  const auto [exact, exact_report] = band_bank(m.bank, m.rows(0.1), config).value();
  EXPECT_EQ(exact_report.budget, 0.0);
  if (exact_report.skipped) {
    EXPECT_TRUE(same_bank(exact, m.bank));
    EXPECT_LT(exact_report.combined_mse, 1e-20);
  } else {
    EXPECT_EQ(exact_report.combined_mse, 0.0);
  }

  // A sixth-order factored effect over 40 cells per axis has more cells than
  // the frontier cap ever allows: a budget of 0 cannot be met, and the bank
  // comes back unchanged with the reason.
  const TableBank wide = factored_bank();
  WideRows wide_data;
  const auto [same, skipped] = band_bank(wide, wide_rows(wide, 0.1, wide_data), config).value();
  EXPECT_TRUE(same_bank(same, wide));
  ASSERT_TRUE(skipped.skipped.has_value());
  EXPECT_EQ(skipped.skipped->find("banding cannot meet its fidelity budget ("), 0u);
  EXPECT_NE(skipped.skipped->find(" > 0.000e0) even at the finest resolution; tables left unbanded"), std::string::npos);
  EXPECT_TRUE(skipped.cells_after.empty());
  EXPECT_EQ(skipped.largest_after, 0u);
  EXPECT_EQ(skipped.selected_mse, 0.0);
  EXPECT_GT(skipped.combined_mse, 0.0);
  EXPECT_EQ(skipped.cells_before.at(6), std::uint64_t{40} * 40 * 40 * 40 * 40 * 40);

  // No interactions: the bank comes back equal, nothing sampled.
  const Model mains(300, false);
  const auto [plain, none] = band_bank(mains.bank, mains.rows(0.1), small_config()).value();
  EXPECT_TRUE(same_bank(plain, mains.bank));
  EXPECT_EQ(none.tables, 0u);
  EXPECT_TRUE(none.cells_before.empty());
  EXPECT_FALSE(none.skipped.has_value());

  // Inconsistent rows.
  BandRows bad = m.rows(0.1);
  const std::vector<double> short_h(m.h.begin(), m.h.end() - 1);
  bad.h = short_h;
  EXPECT_EQ(band_bank(m.bank, bad, config).error().message(), "banding row inputs have inconsistent lengths");
  bad = m.rows(0.1);
  bad.cells = std::span(m.cells).first(2);
  EXPECT_EQ(band_bank(m.bank, bad, config).error().message(), "banding cells has 2 raw features, bank 3");

  // Sampling sizes beyond what the row ids of one run can hold are refused.
  config.tolerance = 0.75;
  config.pseudo_rows = std::uint64_t{1} << 40;
  EXPECT_EQ(band_bank(m.bank, m.rows(0.1), config).error().kind(), ErrorKind::InvalidInput);
}

TEST(BandBank, ProfilePrintsThePhasesInOrder) {
  const Model m(600);
  setenv("NORVA_PROFILE", "1", 1);
  ::testing::internal::CaptureStderr();
  const auto r = band_bank(m.bank, m.rows(0.05), small_config());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // setenv changes the whole process's environment, so it is removed before ASSERT_TRUE, whose
  // early return would otherwise leave profiling on for later tests.
  unsetenv("NORVA_PROFILE");
  ASSERT_TRUE(r.ok());
  std::size_t at = 0;
  for (const char* label : {"[banding] setup + row values: ", "[banding] master cuts: ", "[banding] sub-table lattice: ",
                            "[banding] frontiers: ", "[banding]   calibrate over ", "[banding] calibration: ",
                            "[banding] block means: ", "[banding-distil] 10 sweeps x ", "[banding] purify + distil: "}) {
    // Each search starts where the previous label was found, so the labels must appear in stderr
    // in the listed order.
    const std::size_t found = err.find(label, at);
    ASSERT_NE(found, std::string::npos) << label << "\n" << err;
    at = found;
  }
}

}  // namespace
}  // namespace norva::banding
