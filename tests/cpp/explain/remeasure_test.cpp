/*
 * Tests re-purifying an explained TableBank. recompute_under_with moves a bank to another
 * reference measure, using either stored supports or marginals from the caller. recentre_on
 * rebuilds supports from each row's merged cells and mass, and add_bank_assign adds one bank into
 * another. Each test starts from explained(), which builds a corrected ensemble, explains it into
 * a bank with factored effects and keeps each row's merged cell per raw feature. The helpers check
 * two rules. bank_value must not change at any tuple that for_each_tuple visits, and expect_pure
 * finds every table slice and factored box centred under the measure's weights.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/explain/bank_assign.hpp"
#include "core/explain/driver.hpp"
#include "core/explain/merged_grids.hpp"
#include "core/explain/shed.hpp"
#include "core/explain/table_bank.hpp"
#include "core/explain/weights_from_support.hpp"
#include "tests/cpp/explain/explain_fixtures.hpp"

namespace norva::explain {
namespace {

// Factored overflow policy with two cell limits; explained() relies on it to yield factored
// effects and checks that it does.
TableCellBudget factored() { return {OverflowPolicy::factored(), 2'000'000, 32'000'000}; }

// Keeps the ensemble, its bank and the per-feature merged-cell columns together, so a test can
// re-explain, recentre or compare against one model.
struct Explained {
  testing::Ensemble e;
  TableBank bank;
  std::vector<std::vector<std::uint32_t>> columns;  // merged cell of every row, per raw feature
};

// The seed picks the ensemble; with these options the bank is expected to hold factored effects,
// which the EXPECT_FALSE below guards.
Explained explained(std::uint64_t seed, const RefMeasure& measure) {
  testing::EnsembleOptions o;
  o.seed = seed;
  o.max_depth = 4;
  o.n_trees = 16;
  o.correction = true;
  Explained x;
  x.e = testing::make_ensemble(o);
  // The same call, with the ensemble's own mass, builds the direct reference bank in RecentreOn,
  // so the two banks are comparable.
  x.bank = explain_bank_with_mass(x.e.model, x.e.rows, measure, factored(), false, x.e.mass).value();
  EXPECT_FALSE(x.bank.factored.empty());
  const MergedGrids merged = MergedGrids::from_model(x.e.model).value();
  // One column per merged axis, holding every row's cell; recentre_on takes them in this axis
  // order.
  for (const MergedAxis& a : merged.axes) x.columns.push_back(a.cell_for_every_row(x.e.rows).value());
  return x;
}

// The full prediction at one merged-cell tuple: intercept plus every dense table plus every
// factored effect. Re-measuring moves value between these terms but must leave the sum alone.
double bank_value(const TableBank& b, std::span<const std::uint32_t> x) {
  double v = b.f0;
  for (const EffectTable& t : b.tables) v += t.eval(x).value();
  for (const FactoredEffect& e : b.factored) v += e.eval(x).value();
  return v;
}

// Odometer over every merged-cell tuple with the last axis moving fastest. When the carry runs
// past axis 0, j wraps to the largest size_t and the loop ends. Example: bins {2,3} visit
// (0,0),(0,1),(0,2),(1,0),(1,1),(1,2), six tuples. With no grids the empty tuple is visited once.
void for_each_tuple(const TableBank& b, const std::function<void(const std::vector<std::uint32_t>&)>& visit) {
  std::vector<std::uint32_t> x(b.merged_grids.size(), 0);
  while (true) {
    visit(x);
    std::size_t j = x.size();
    while (j-- > 0) {
      if (++x[j] < b.merged_grids[j].n_bins) break;
      x[j] = 0;
    }
    if (j == static_cast<std::size_t>(-1)) return;
  }
}

// Every table slice and every box is centred under `w`.
void expect_pure(const TableBank& b, const WeightCache& w, double tol) {
  // The dense values of a table are read row-major as outer × shape[k] × inner. Each fibre along
  // axis k, weighted by that feature's weights, must sum to zero. Example: shape {3,4} and k = 0
  // give inner 4 and outer 1, so four fibres of length 3 are checked.
  for (const EffectTable& t : b.tables) {
    const std::vector<std::size_t> shape = t.values.shape();
    const std::vector<double> v = t.values.dense_values().value();
    for (std::size_t k = 0; k < shape.size(); ++k) {
      std::size_t inner = 1;
      for (std::size_t j = k + 1; j < shape.size(); ++j) inner *= shape[j];
      const std::size_t outer = v.size() / (inner * shape[k]);
      // Weights are looked up by raw feature id, not by the axis position inside the table.
      const std::vector<double>& wk = w.weights[t.u.ids()[k].value];
      for (std::size_t o = 0; o < outer; ++o) {
        for (std::size_t i = 0; i < inner; ++i) {
          double s = 0.0;
          for (std::size_t c = 0; c < shape[k]; ++c) s += wk[c] * v[(o * shape[k] + c) * inner + i];
          EXPECT_NEAR(s, 0.0, tol) << fmt::format("{} axis {}", t.u, k);
        }
      }
    }
  }
  for (const FactoredEffect& e : b.factored) {
    // Each factored effect must carry exactly the measure's weights for every one of its axes.
    for (std::size_t j = 0; j < e.u.order(); ++j) EXPECT_EQ(e.per_axis_w[j], w.weights[e.u.ids()[j].value]);
    for (const FactoredBox& box : e.boxes) {
      const SideWeights side = side_weights(box.low, e.per_axis_w).value();
      // Centring works on a copy; a box that is already pure must capture nothing.
      std::vector<double> p = box.p;
      const auto captured = center_box_capturing(p, side.lo, side.hi).value();
      for (const auto& c : captured) {
        for (double v : c) EXPECT_NEAR(v, 0.0, tol) << fmt::format("{}", e.u);
      }
    }
  }
}

// Re-purifying under the measure the bank was built with must give back the intercept, tables,
// supports, variances and factored effects within 1e-10, and must record that measure in w.
TEST(RecomputeUnder, SameMeasureGivesTheSameBank) {
  const RefMeasure measure = RefMeasure::product_marginals(1.0f);
  const Explained x = explained(5, measure);
  // std::nullopt means the weights come from the bank's stored supports.
  const TableBank again = x.bank.recompute_under_with(measure, std::nullopt).value();
  const double tol = 1e-10;
  EXPECT_NEAR(again.f0, x.bank.f0, tol);
  ASSERT_EQ(again.tables.size(), x.bank.tables.size());
  for (std::size_t i = 0; i < again.tables.size(); ++i) {
    const EffectTable& a = again.tables[i];
    const EffectTable& b = x.bank.tables[i];
    EXPECT_EQ(a.u, b.u);
    EXPECT_EQ(a.axes, b.axes);
    EXPECT_EQ(a.support, b.support);
    const std::vector<double> va = a.values.dense_values().value();
    const std::vector<double> vb = b.values.dense_values().value();
    for (std::size_t k = 0; k < va.size(); ++k) EXPECT_NEAR(va[k], vb[k], tol);
    EXPECT_NEAR(a.variance, b.variance, tol);
  }
  ASSERT_EQ(again.factored.size(), x.bank.factored.size());
  for (std::size_t i = 0; i < again.factored.size(); ++i) {
    EXPECT_EQ(again.factored[i].u, x.bank.factored[i].u);
    EXPECT_EQ(again.factored[i].axes, x.bank.factored[i].axes);
    EXPECT_NEAR(again.factored[i].variance, x.bank.factored[i].variance, tol);
  }
  // Factored effects are compared by value at every tuple rather than box by box.
  for_each_tuple(x.bank, [&](const std::vector<std::uint32_t>& c) {
    for (std::size_t i = 0; i < again.factored.size(); ++i) {
      EXPECT_NEAR(again.factored[i].eval(c).value(), x.bank.factored[i].eval(c).value(), tol);
    }
  });
  EXPECT_EQ(again.merged_grids.size(), x.bank.merged_grids.size());
  EXPECT_TRUE(again.w == measure);
}

// Under each of three other measures the re-measured bank must be pure, must score every tuple
// like the original, must keep the table supports and must come back to the original values when
// re-measured again.
TEST(RecomputeUnder, AnotherMeasureKeepsEveryScoreAndIsPure) {
  const Explained x = explained(7, RefMeasure::product_marginals(1.0f));
  // Marginals supplied by the caller, then the stored supports under another rule.
  std::vector<std::vector<double>> marginals;
  for (const data::BorderGrid& g : x.bank.merged_grids) {
    std::vector<double> m(g.n_bins);
    // Fixed non-uniform marginals: cell c gets 1 + (7c mod 5), so cells 0..4 get 1, 3, 5, 2, 4.
    for (std::size_t c = 0; c < m.size(); ++c) m[c] = 1.0 + static_cast<double>((c * 7) % 5);
    marginals.push_back(std::move(m));
  }
  struct Run {
    const char* name;
    RefMeasure measure;
    bool with_marginals;
  };
  for (const Run& run : {Run{"uniform", RefMeasure::uniform(), false},
                         Run{"exposure, stored supports", RefMeasure::exposure_marginals(0.25f), false},
                         Run{"product, marginals", RefMeasure::product_marginals(2.0f), true}}) {
    SCOPED_TRACE(run.name);
    std::optional<std::span<const std::vector<double>>> m;
    // Only the product run passes caller marginals; the others derive weights from the stored
    // supports.
    if (run.with_marginals) m = std::span<const std::vector<double>>(marginals);
    const TableBank other = x.bank.recompute_under_with(run.measure, m).value();
    // Weights are built from the same measure and marginals, so purity is checked against the
    // intended weights.
    const WeightCache w = build_weights_from_support_with(x.bank, run.measure, m).value();
    expect_pure(other, w, 1e-10);
    for_each_tuple(x.bank, [&](const std::vector<std::uint32_t>& c) {
      // Value moves between intercept, tables and factored effects, but each tuple's total must
      // stay the original's.
      EXPECT_NEAR(bank_value(other, c), bank_value(x.bank, c), 1e-10);
    });
    // Orders descending, then FeatureSet; supports kept from the old tables.
    for (std::size_t i = 1; i < other.factored.size(); ++i) {
      const FeatureSet& a = other.factored[i - 1].u;
      const FeatureSet& b = other.factored[i].u;
      EXPECT_TRUE(a.order() > b.order() || (a.order() == b.order() && a < b));
    }
    for (std::size_t i = 0; i < other.tables.size(); ++i) EXPECT_EQ(other.tables[i].support, x.bank.tables[i].support);
    EXPECT_TRUE(other.w == run.measure);
    // The input is left as it was: re-measuring back gives the first bank's scores.
    const TableBank back = other.recompute_under_with(x.bank.w, std::nullopt).value();
    for (std::size_t i = 0; i < back.tables.size(); ++i) {
      const std::vector<double> a = back.tables[i].values.dense_values().value();
      const std::vector<double> b = x.bank.tables[i].values.dense_values().value();
      for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], 1e-9);
    }
  }
}

TEST(RecomputeUnder, RefusalsAndABankWithoutFactoredEffects) {
  const Explained x = explained(9, RefMeasure::uniform());
  TableBank banded = x.bank;
  EffectTable& t = banded.tables.front();
  // Putting every cell of the first axis in band 0 is enough to make the bank count as banded.
  std::vector<std::uint32_t> bands(t.axes[0].cells, 0);
  t.axes[0].band_of = bands;
  // A banded bank goes to the banded re-purification, which takes no factored effects.
  auto r = banded.recompute_under_with(RefMeasure::uniform(), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "invalid input: repurify_bank needs an all-dense bank");
  // Joint is refused with an InvalidConfig message even on an unchanged bank.
  EXPECT_EQ(x.bank.recompute_under_with(RefMeasure::joint(), std::nullopt).error().display(),
            "invalid config: Joint reference measure is a v1.5 fork; v1 supports "
            "ProductMarginals/ExposureMarginals/Uniform");
  // A raw feature carried only by factored effects has no stored marginal.
  TableBank no_tables = x.bank;
  no_tables.tables.clear();
  EXPECT_EQ(no_tables.recompute_under_with(RefMeasure::product_marginals(1.0f), std::nullopt).error().display(),
            "invalid input: stored support cannot recover this marginal; supply aligned rows and mass for "
            "recentering");
  // Without factored effects only the tables are purified again.
  TableBank dense_only = x.bank;
  dense_only.factored.clear();
  // With the dense tables alone, exposure marginals at 1.0 must still keep every tuple's total.
  const TableBank out = dense_only.recompute_under_with(RefMeasure::exposure_marginals(1.0f), std::nullopt).value();
  EXPECT_TRUE(out.factored.empty());
  for_each_tuple(x.bank, [&](const std::vector<std::uint32_t>& c) {
    EXPECT_NEAR(bank_value(out, c), bank_value(dense_only, c), 1e-10);
  });
}

// recentre_on must give the same bank at every thread count. That bank must equal a direct
// explanation under the same measure and mass. Without mass each row counts as one, and with no
// rows every support is zero.
TEST(RecentreOn, SupportsAreTheRowsMassAndTheBankIsRemeasured) {
  const RefMeasure measure = RefMeasure::exposure_marginals(0.5f);
  const Explained x = explained(11, RefMeasure::uniform());
  double total = 0.0;
  for (float m : x.e.mass) total += m;
  std::optional<TableBank> first;
  for (const int width : {1, 2, 8}) {
    // Each arena caps the worker count, and the results are compared exactly, so a reduction that
    // depended on thread count would fail here.
    tbb::task_arena arena(width);
    const TableBank out = arena.execute([&] {
      return x.bank.recentre_on(x.columns, std::span<const float>(x.e.mass), measure).value();
    });
    if (!first) {
      first = out;
    } else {
      EXPECT_TRUE(out.tables == first->tables) << width;
      EXPECT_TRUE(out.factored == first->factored) << width;
      EXPECT_EQ(out.f0, first->f0) << width;
    }
  }
  // The explanation under the same measure and mass holds the same supports and values.
  const TableBank direct = explain_bank_with_mass(x.e.model, x.e.rows, measure, factored(), false, x.e.mass).value();
  ASSERT_EQ(first->tables.size(), direct.tables.size());
  for (std::size_t i = 0; i < direct.tables.size(); ++i) {
    const EffectTable& t = first->tables[i];
    const std::vector<double> s = t.support.dense_values().value();
    double sum = 0.0;
    for (double v : s) sum += v;
    // The support of each table must add up to the total mass of all rows.
    EXPECT_NEAR(sum, total, 1e-9) << fmt::format("{}", t.u);
    EXPECT_EQ(s, direct.tables[i].support.dense_values().value());
    const std::vector<double> a = t.values.dense_values().value();
    const std::vector<double> b = direct.tables[i].values.dense_values().value();
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], 1e-10);
  }
  EXPECT_NEAR(first->f0, direct.f0, 1e-10);
  // Without mass every row weighs one.
  const TableBank unit = x.bank.recentre_on(x.columns, std::nullopt, measure).value();
  for (const EffectTable& t : unit.tables) {
    double sum = 0.0;
    const std::vector<double> support = t.support.dense_values().value();
    for (double v : support) sum += v;
    // Exact equality: with unit weights each support must count the rows.
    EXPECT_EQ(sum, static_cast<double>(x.e.rows.n_rows));
  }
  // No rows: every support is zero.
  std::vector<std::vector<std::uint32_t>> empty(x.columns.size());
  const TableBank none = x.bank.recentre_on(empty, std::nullopt, RefMeasure::product_marginals(1.0f)).value();
  for (const EffectTable& t : none.tables) {
    const std::vector<double> support = t.support.dense_values().value();
    for (double v : support) EXPECT_EQ(v, 0.0);
  }
}

TEST(RecentreOn, Refusals) {
  const Explained x = explained(13, RefMeasure::uniform());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(std::vector<std::vector<std::uint32_t>>&, std::vector<float>&)> edit;
    std::string text;
  };
  // The expected messages show this bank has 4 raw features and 300 rows.
  const std::vector<Case> cases = {
      {"column count", [](auto& cols, auto&) { cols.pop_back(); }, "shape mismatch: 3 cell columns for a bank of 4 raw feature(s)"},
      {"mass length", [](auto&, auto& mass) { mass.pop_back(); }, "shape mismatch: recentre mass len 299 != n_rows 300"},
      {"NaN mass before any cell is read",
       [&](auto& cols, auto& mass) {
         // Two faults at once; the expected message shows the mass is validated before any cell is
         // read.
         mass[5] = nan;
         cols[1][0] = 9999;
       },
       "invalid input: recentre mass row 5 must be finite and >= 0, got NaN"},
      {"ragged columns", [](auto& cols, auto&) { cols[2].pop_back(); },
       "shape mismatch: recentre cell columns have different row counts"},
      {"a cell past its grid, even on a row of mass zero",
       [](auto& cols, auto& mass) {
         // Zero mass does not excuse a bad cell: cells are range-checked on every row.
         mass[3] = 0.0f;
         cols[0][3] = 200;
       },
       "shape mismatch: recentre cell outside its merged grid"},
  };
  for (const Case& c : cases) {
    // Each case edits fresh copies, so only its own fault is present.
    auto cols = x.columns;
    std::vector<float> mass = x.e.mass;
    c.edit(cols, mass);
    auto r = x.bank.recentre_on(cols, std::span<const float>(mass), RefMeasure::uniform());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
}

// add_bank_assign adds the intercepts, sums a table whose FeatureSet matches and recomputes its
// variance. It appends a new table as it is, keeps a sparse target sparse and refuses tables of
// different shapes.
TEST(AddBankAssign, SumsMatchingTablesAppendsNewOnesAndAddsIntercepts) {
  const Explained x = explained(15, RefMeasure::product_marginals(1.0f));
  TableBank target = x.bank;
  ASSERT_EQ(target.tables[0].u.order(), 1u);
  TableBank addend;
  addend.f0 = 0.75;
  EffectTable same = target.tables[0];
  // Every value of the matching table becomes 0.5, so the sum is a constant shift of the target's
  // table.
  same.values.dense_mut()->assign(same.values.dense()->size(), 0.5);
  // This variance is not carried into the sum; the summed table's variance is recomputed below.
  same.variance = 123.0;
  addend.tables.push_back(same);
  EffectTable fresh = target.tables.back();
  // A FeatureSet the target lacks, so the table is appended instead of summed.
  fresh.u = FeatureSet{FeatureId{0}, FeatureId{9}};
  fresh.variance = 42.0;
  addend.tables.push_back(fresh);
  ASSERT_TRUE(add_bank_assign(target, addend).ok());
  EXPECT_EQ(target.f0, x.bank.f0 + 0.75);
  ASSERT_EQ(target.tables.size(), x.bank.tables.size() + 1);
  EXPECT_EQ(target.tables.back(), fresh);  // appended unchanged, variance kept
  const std::vector<double> before = x.bank.tables[0].values.dense_values().value();
  const std::vector<double> after = target.tables[0].values.dense_values().value();
  for (std::size_t k = 0; k < after.size(); ++k) EXPECT_EQ(after[k], before[k] + 0.5);
  // The summed table's variance is recomputed under the target's own weights.
  const WeightCache w = build_weights_from_support_with(x.bank, x.bank.w, std::nullopt).value();
  double s1 = 0.0;
  double s2 = 0.0;
  const std::vector<double>& w0 = w.weights[target.tables[0].u.ids()[0].value];
  // Weighted variance computed as E_w[v²] − (E_w[v])² over the order-one table's single axis.
  for (std::size_t k = 0; k < after.size(); ++k) {
    s1 += w0[k] * after[k];
    s2 += w0[k] * after[k] * after[k];
  }
  EXPECT_NEAR(target.tables[0].variance, s2 - s1 * s1, 1e-12);
  EXPECT_NEAR(target.tables[0].variance, x.bank.tables[0].variance, 1e-9);  // a constant shift
  for (std::size_t i = 1; i < x.bank.tables.size(); ++i) EXPECT_EQ(target.tables[i], x.bank.tables[i]);

  // An empty addend only adds the intercepts.
  TableBank t2 = x.bank;
  // A bank with no tables and only an intercept of −1.
  TableBank empty;
  empty.f0 = -1.0;
  ASSERT_TRUE(add_bank_assign(t2, empty).ok());
  EXPECT_EQ(t2.f0, x.bank.f0 - 1.0);
  EXPECT_TRUE(t2.tables == x.bank.tables);

  // A sparse target stays sparse.
  TableBank t3 = x.bank;
  // An empty entry list with the first table's extents: an all-zero sparse tensor.
  Tensor::Sparse entries;
  t3.tables[0].values = Tensor::from_parts({t3.tables[0].values.extents().begin(), t3.tables[0].values.extents().end()},
                                           std::move(entries));
  TableBank one;
  EffectTable delta = x.bank.tables[0];
  delta.values.dense_mut()->assign(delta.values.dense()->size(), 0.0);
  (*delta.values.dense_mut())[1] = 2.0;
  one.tables.push_back(delta);
  ASSERT_TRUE(add_bank_assign(t3, one).ok());
  ASSERT_TRUE(t3.tables[0].values.is_sparse());
  EXPECT_EQ(*t3.tables[0].values.sparse(), (Tensor::Sparse{{1, 2.0}}));

  // Shapes must agree.
  TableBank t4 = x.bank;
  TableBank bad;
  EffectTable wrong = x.bank.tables[0];
  // A length-1 tensor cannot match the first table, so the sum is refused with both lengths in the
  // message.
  wrong.values = Tensor::try_zeros(std::vector<std::size_t>{1}).value();
  bad.tables.push_back(wrong);
  const auto st = add_bank_assign(t4, bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(),
            fmt::format("internal bug: add_bank_assign shape mismatch for {}: {} vs 1", wrong.u,
                        x.bank.tables[0].values.len()));
}

}  // namespace
}  // namespace norva::explain
