/*
 * Checks that repurify_bank_under_with rebuilds a dense TableBank's effect tables under a new
 * reference measure without changing the model, and checks normalized_measure_with. The small
 * banks cover three raw features with 4, 3 and 3 cells, and value_at compares each output with its
 * input at every cell of features 0 and 1. Other checks cover table order, kept banding and
 * supports, the dropped se_band, centring and variance, idempotence, created sub-tables, band
 * refinement and each refusal.
 */
#include "core/banding/repurify_bank.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "tests/cpp/banding/table_fixture.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::banding {
namespace {

using band_test::table;
using explain::AxisId;
using explain::EffectTable;
using explain::FeatureSet;
using explain::RefMeasure;
using explain::TableBank;
using Labels = std::vector<std::uint32_t>;
using Marginals = std::vector<std::vector<double>>;

// Raw features 0..2 with 4, 3 and 3 merged cells.
TableBank empty_bank() {
  TableBank bank;
  bank.f0 = 0.5;
  bank.merged_grids = {{{1.0f, 2.0f}, 4, 0}, {{5.0f}, 3, 0}, {{7.0f}, 3, 0}};
  bank.w = RefMeasure::product_marginals(1.0f);
  return bank;
}

AxisId axis(std::uint32_t raw, std::optional<Labels> band_of = std::nullopt) {
  // Raw feature 0 has 4 cells and the others have 3. A banded axis instead has its largest label +
  // 1 cells, so {0, 0, 1, 1} gives 2.
  const std::uint32_t n = raw == 0 ? 4 : 3;
  std::uint32_t cells = n;
  if (band_of) cells = *std::max_element(band_of->begin(), band_of->end()) + 1;
  return AxisId{raw, {}, cells, {}, std::move(band_of)};
}

// Plain {0} and {1}, and {0,1} banded on axis 0.
TableBank banded_bank() {
  TableBank bank = empty_bank();
  // 2 bands × 3 cells gives 6 values, with supports 1..6 in band-major order.
  bank.tables.push_back(table({axis(0, Labels{0, 0, 1, 1}), axis(1)}, {1, -2, 0.5, 3, 0, -1}, {1, 2, 3, 4, 5, 6}));
  bank.tables.push_back(table({axis(0)}, {1, 2, 3, 4}, {2, 1, 1, 3}));
  bank.tables.push_back(table({axis(1)}, {0, -1, 1}, {3, 3, 5}));
  return bank;
}

// The bank's value at one merged cell per raw feature.
double value_at(const TableBank& bank, const std::vector<std::uint32_t>& x) {
  double s = bank.f0;
  for (const EffectTable& t : bank.tables) s += t.eval(x).value();
  return s;
}

void expect_same_model(const TableBank& a, const TableBank& b) {
  for (std::uint32_t x0 = 0; x0 < 4; ++x0) {
    for (std::uint32_t x1 = 0; x1 < 3; ++x1) {
      // Feature 2 is held at cell 0, since none of the banks compared through this helper has a
      // table on it.
      const std::vector<std::uint32_t> x = {x0, x1, 0};
      EXPECT_NEAR(value_at(a, x), value_at(b, x), 1e-12);
    }
  }
}

TEST(RepurifyBank, ReturnsTheSameModelPureInFeatureSetOrder) {
  const TableBank bank = [] {
    TableBank b = banded_bank();
    b.joint_total = 3.5;
    // se_band is set so that its removal can be checked.
    b.tables[0].se_band = explain::SeBand{b.tables[0].values};
    return b;
  }();
  NR_ASSERT_OK_AND_ASSIGN(const TableBank out, repurify_bank_under_with(bank, RefMeasure::uniform(), std::nullopt));
  expect_same_model(bank, out);
  ASSERT_EQ(out.tables.size(), 3u);
  // Output follows FeatureSet order {0}, {0,1}, {1}, while the input order was {0,1}, {0}, {1}.
  EXPECT_EQ(out.tables[0].u, (FeatureSet{FeatureId{0}}));
  EXPECT_EQ(out.tables[1].u, (FeatureSet{FeatureId{0}, FeatureId{1}}));
  EXPECT_EQ(out.tables[2].u, (FeatureSet{FeatureId{1}}));
  EXPECT_EQ(out.w, RefMeasure::uniform());
  EXPECT_EQ(out.joint_total, 3.5);
  EXPECT_EQ(out.merged_grids.size(), 3u);
  for (const EffectTable& t : out.tables) EXPECT_FALSE(t.se_band.has_value());
  // The banded axis stays banded; supports ride along unchanged.
  EXPECT_EQ(out.tables[1].axes[0].band_of, (Labels{0, 0, 1, 1}));
  EXPECT_EQ(out.tables[1].support, bank.tables[0].support);
  // Uniform weights: {0}'s values centre to mean zero, the variance follows.
  const std::vector<double> v0 = out.tables[0].values.dense_values().value();
  double mean = 0.0, var = 0.0;
  for (const double v : v0) mean += v / 4.0;
  for (const double v : v0) var += v * v / 4.0;
  EXPECT_NEAR(mean, 0.0, 1e-15);
  // With the mean at zero under weights of 1/4 each, the variance is the mean of the squares.
  EXPECT_DOUBLE_EQ(out.tables[0].variance, var);

  // Already pure under the same measure: the values stay put.
  NR_ASSERT_OK_AND_ASSIGN(const TableBank again, repurify_bank_under_with(out, RefMeasure::uniform(), std::nullopt));
  for (std::size_t i = 0; i < out.tables.size(); ++i) {
    const auto a = out.tables[i].values.dense_values().value();
    const auto b = again.tables[i].values.dense_values().value();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t j = 0; j < a.size(); ++j) EXPECT_NEAR(a[j], b[j], 1e-12);
  }
  EXPECT_NEAR(again.f0, out.f0, 1e-12);
}

TEST(RepurifyBank, CreatedSubTablesTakeStoredSupports) {
  // Only {0,1}: {0} comes from its banded axis, {1} from its plain one.
  TableBank bank = empty_bank();
  bank.tables.push_back(table({axis(0, Labels{0, 0, 1, 1}), axis(1)}, {1, -2, 0.5, 3, 0, -1}, {1, 2, 3, 4, 5, 6}));
  NR_ASSERT_OK_AND_ASSIGN(const TableBank out, repurify_bank_under_with(bank, RefMeasure::uniform(), std::nullopt));
  ASSERT_EQ(out.tables.size(), 3u);
  expect_same_model(bank, out);
  EXPECT_EQ(out.tables[0].axes[0].band_of, (Labels{0, 0, 1, 1}));
  // The created supports are band sums of the stored {0,1} supports. Band 0 gives 1+2+3 = 6 and
  // band 1 gives 4+5+6 = 15; for {1}, the columns give 1+4 = 5, 2+5 = 7 and 3+6 = 9.
  EXPECT_EQ(out.tables[0].support.dense_values().value(), (std::vector<double>{6, 15}));
  EXPECT_EQ(out.tables[2].support.dense_values().value(), (std::vector<double>{5, 7, 9}));

  // {0,1} and {0,2} band raw 0 differently: the created {0} lies on the common
  // refinement, which no stored table covers.
  bank.tables.push_back(table({axis(0, Labels{0, 1, 1, 1}), axis(2)}, {1, 2, 3, 4, 5, 6}, {1, 1, 1, 1, 1, 1}));
  EXPECT_TRUE(IsNrError(repurify_bank_under_with(bank, RefMeasure::uniform(), std::nullopt), ErrorKind::InvalidInput,
                        "invalid input: recreated band support requires aligned rows and mass"));
  const Marginals marginals = {{1, 1, 1, 1}, {1, 2, 3}, {1, 1, 1}};
  NR_ASSERT_OK_AND_ASSIGN(const TableBank with_rows,
                          repurify_bank_under_with(bank, RefMeasure::product_marginals(1.0f), marginals));
  const EffectTable& t0 = with_rows.tables[0];
  EXPECT_EQ(t0.axes[0].band_of, (Labels{0, 1, 2, 2}));
  EXPECT_EQ(t0.support.dense_values().value(), (std::vector<double>{0, 0, 0}));
}

TEST(RepurifyBank, BandsOfOrderOneTablesRefine) {
  TableBank bank = empty_bank();
  bank.tables.push_back(table({axis(0, Labels{0, 0, 1, 1})}, {1, 2}, {1, 1}));
  // The {0} table's bands {0,0,1,1} meet the pair table's {0,1,1,1}.
  bank.tables.push_back(table({axis(0, Labels{0, 1, 1, 1}), axis(1, Labels{0, 0, 1})}, {1, 2, 3, 4}, {1, 1, 1, 1}));
  const Marginals marginals = {{1, 2, 3, 4}, {1, 1, 1}, {1, 1, 1}};
  NR_ASSERT_OK_AND_ASSIGN(const TableBank out, repurify_bank_under_with(bank, RefMeasure::uniform(), marginals));
  expect_same_model(bank, out);
  EXPECT_EQ(out.tables[0].axes[0].band_of, (Labels{0, 1, 2, 2}));
  // The refined axis has 3 bands, so cells is 3.
  EXPECT_EQ(out.tables[0].axes[0].cells, 3u);
  // The stored support moved onto the finer bands.
  EXPECT_EQ(out.tables[0].support.dense_values().value(), (std::vector<double>{1, 1, 1}));
}

TEST(RepurifyBank, Refusals) {
  TableBank factored = empty_bank();
  // A single factored entry is enough to be refused.
  factored.factored.emplace_back();
  EXPECT_TRUE(IsNrError(repurify_bank_under_with(factored, RefMeasure::uniform(), std::nullopt),
                        ErrorKind::InvalidInput, "invalid input: repurify_bank needs an all-dense bank"));

  // No tables: the same intercept and grids, under the new measure.
  NR_ASSERT_OK_AND_ASSIGN(const TableBank none, repurify_bank_under_with(empty_bank(), RefMeasure::uniform(), std::nullopt));
  EXPECT_TRUE(none.tables.empty());
  EXPECT_EQ(none.f0, 0.5);
  EXPECT_EQ(none.w, RefMeasure::uniform());
  EXPECT_EQ(none.merged_grids.size(), 3u);

  // The joint measure is refused as a config error before any table is touched.
  EXPECT_TRUE(IsNrError(repurify_bank_under_with(banded_bank(), RefMeasure::joint(), std::nullopt),
                        ErrorKind::InvalidConfig,
                        "invalid config: Joint reference measure is a v1.5 fork; v1 supports "
                        "ProductMarginals/ExposureMarginals/Uniform"));
  const Marginals short_marginals = {{1, 1, 1, 1}};
  // The marginals cover feature 0 only, so the first table needing feature 1 fails.
  EXPECT_TRUE(IsNrError(repurify_bank_under_with(banded_bank(), RefMeasure::product_marginals(1.0f), short_marginals),
                        ErrorKind::ShapeMismatch, "shape mismatch: no marginal for raw feature 1"));
}

TEST(RepurifyBank, NormalizedMeasureSumsToOne) {
  TableBank bank = banded_bank();
  // The grid added here has one cell, so its normalized measure must be {1.0}.
  bank.merged_grids.push_back({{}, 1, 0});  // a grid of a single cell, unused
  NR_ASSERT_OK_AND_ASSIGN(const auto w, normalized_measure_with(bank, std::nullopt));
  ASSERT_EQ(w.size(), 4u);
  // Every grid's list, the unused one included, must sum to 1.
  for (const auto& list : w) {
    double s = 0.0;
    for (const double x : list) s += x;
    EXPECT_NEAR(s, 1.0, 1e-15);
  }
  EXPECT_EQ(w[3], (std::vector<double>{1.0}));
}

}  // namespace
}  // namespace norva::banding
