/*
 * Tests for validate_bank_grid, purify_raw_effects and purify_correction. Malformed grids and
 * effects are tried one at a time to pin the first refusal each reports and its exact message.
 * Sound effects are purified and the result is checked three ways: each table sums to zero along
 * each axis under the measure's weights, the supports are carried over or derived as shown, and f0
 * plus the tables still reproduce the raw sum at every tuple. The correction test explains a
 * correction-only model both ways and requires the same tables.
 */
#include "core/explain/purify_raw.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/explain/driver.hpp"
#include "tests/cpp/explain/explain_fixtures.hpp"
#include "tests/cpp/explain/merged_fixtures.hpp"

namespace norva::explain {
namespace {

using testing::grid;

// Builds a FeatureSet from bare raw indices.
FeatureSet fs(std::initializer_list<std::uint32_t> ids) {
  std::vector<FeatureId> v;
  for (auto i : ids) v.push_back(FeatureId{i});
  return FeatureSet(std::span<const FeatureId>(v));
}

// A dense tensor of the given shape, filled row-major from v.
Tensor dense(std::vector<std::size_t> shape, std::vector<double> v) { return Tensor::from_vec(shape, std::move(v)).value(); }

// Raw 0: 3 cells, raw 1: 4 cells, raw 2: a categorical placeholder of 3 cells.
std::vector<data::BorderGrid> grids() {
  // No borders and three bins: the categorical placeholder for raw 2.
  data::BorderGrid cat;
  cat.n_bins = 3;
  return {grid({1.0f}), grid({1.0f, 2.0f}), cat};
}

// The aggregate's member order is values, support, u, unlike the argument order here.
RawEffect effect(FeatureSet u, Tensor values, Tensor support) { return {std::move(values), std::move(support), std::move(u)}; }

TEST(ValidateBankGrid, ChecksInTheirOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  data::BorderGrid missing = grid({1.0f});
  missing.missing_bin = 1;
  data::BorderGrid cat4;
  cat4.n_bins = 4;
  data::BorderGrid cat1;
  cat1.n_bins = 1;
  data::BorderGrid flat = grid({1.0f, 1.0f});
  data::BorderGrid with_nan = grid({0.0f, nan, 3.0f});
  data::BorderGrid both = grid({nan, 1.0f});
  both.missing_bin = 2;
  struct Case {
    data::BorderGrid g;
    const char* text;
  };
  // Cases are ordered so that both, which has a NaN border and a nonzero missing_bin, shows the
  // missing_bin check comes first. cat4 passes with 0 borders while cat1 does not.
  const Case cases[] = {
      {missing, "invalid input: bank merged grid 7 missing_bin must be 0"},
      {both, "invalid input: bank merged grid 7 missing_bin must be 0"},
      {cat4, nullptr},
      {cat1, "invalid input: bank merged grid 7 n_bins 1 inconsistent with 0 borders"},
      {flat, "invalid input: bank merged grid 7 borders must be strictly ascending"},
      {with_nan, "invalid input: bank merged grid 7 border 1 must be finite"},
      {grid({0.5f, 2.5f}), nullptr},
  };
  // nullptr marks a grid that must pass; any other text is the exact first error expected.
  for (const Case& c : cases) {
    const Status st = validate_bank_grid(c.g, 7);
    if (c.text == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().display();
    } else {
      ASSERT_FALSE(st.ok()) << c.text;
      EXPECT_EQ(st.error().display(), c.text);
    }
  }
}

// Each case carries one fault, or a fault ahead of another, and pins which refusal
// purify_raw_effects reports first.
TEST(PurifyRawEffects, RefusalsInTheirOrder) {
  const auto one = [](std::uint32_t raw, std::size_t n) {
    return effect(fs({raw}), Tensor::try_zeros(std::vector<std::size_t>{n}).value(),
                  Tensor::try_zeros(std::vector<std::size_t>{n}).value());
  };
  std::vector<FeatureId> nine;
  for (std::uint32_t i = 0; i < 9; ++i) nine.push_back(FeatureId{i});
  struct Case {
    const char* name;
    std::vector<data::BorderGrid> grids;
    RefMeasure measure;
    std::vector<RawEffect> effects;
    std::string text;
  };
  std::vector<data::BorderGrid> bad_grids = grids();
  bad_grids[1].missing_bin = 1;
  std::vector<Case> cases;
  // The bad grid is reported even though the Joint measure would also be refused.
  cases.push_back({"bad grid first", bad_grids, RefMeasure::joint(), {}, "invalid input: bank merged grid 1 missing_bin must be 0"});
  cases.push_back({"joint measure", grids(), RefMeasure::joint(), {},
                   "invalid config: Joint reference measure is a v1.5 fork; v1 supports "
                   "ProductMarginals/ExposureMarginals/Uniform"});
  cases.push_back({"order 9", grids(), RefMeasure::uniform(),
                   {effect(FeatureSet(std::span<const FeatureId>(nine)), Tensor(), Tensor())},
                   "invalid input: raw effect order 9 outside 1..=8"});
  cases.push_back({"order 0", grids(), RefMeasure::uniform(), {effect(FeatureSet(), Tensor(), Tensor())},
                   "invalid input: raw effect order 0 outside 1..=8"});
  cases.push_back({"values shape", grids(), RefMeasure::uniform(),
                   {effect(fs({1}), Tensor::try_zeros(std::vector<std::size_t>{3}).value(),
                           Tensor::try_zeros(std::vector<std::size_t>{4}).value())},
                   "shape mismatch: raw effect values shape does not match merged grid"});
  cases.push_back({"support shape", grids(), RefMeasure::uniform(),
                   {effect(fs({1}), Tensor::try_zeros(std::vector<std::size_t>{4}).value(),
                           Tensor::try_zeros(std::vector<std::size_t>{3}).value())},
                   "shape mismatch: raw effect support shape does not match merged grid"});
  cases.push_back({"unknown feature", grids(), RefMeasure::uniform(), {one(5, 3)},
                   "internal bug: merged grid missing raw feature 5"});
  // Two identical supports with equal values are still refused.
  cases.push_back({"duplicate support, even with equal values", grids(), RefMeasure::uniform(), {one(0, 3), one(0, 3)},
                   "invalid input: duplicate raw effect support"});
  for (Case& c : cases) {
    auto r = purify_raw_effects(c.grids, c.measure, std::move(c.effects), 0.0);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
}

// Weights come from the supplied supports and supports are copied or derived, while purification
// keeps the whole sum.
TEST(PurifyRawEffects, WeightsAndSupportsComeFromTheSuppliedSupports) {
  // Raw 0's order-1 support is all zero; the order-2 effect {0, 1} carries mass.
  const Tensor s01 = dense({3, 4}, {1, 0, 2, 1, 0, 3, 0, 1, 2, 0, 0, 2});
  std::vector<RawEffect> effects;
  effects.push_back(effect(fs({0}), dense({3}, {0.5, -1.0, 2.0}), dense({3}, {0, 0, 0})));
  effects.push_back(effect(fs({0, 1}), dense({3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), s01));
  effects.push_back(effect(fs({0, 1, 2}), Tensor::try_zeros(std::vector<std::size_t>{3, 4, 3}).value(),
                           Tensor::try_sparse_zeros(std::vector<std::size_t>{3, 4, 3}).value()));
  const std::vector<data::BorderGrid> g = grids();
  const TableBank bank = purify_raw_effects(g, RefMeasure::product_marginals(1.0f), std::move(effects), 1.5).value();
  EXPECT_TRUE(data::grids_equal(bank.merged_grids, g));
  // Weights of raw 0 from the marginal (4, 4, 4) of s01: uniform; of raw 1 from (3, 3, 2, 4).
  const std::vector<double> w0 = {1.0 / 3, 1.0 / 3, 1.0 / 3};
  // Under product_marginals(1.0f) each weight is half the marginal share plus half of 1/n. For b =
  // 3 that is (4/12 + 1/4) / 2 = 7/24, and raw 0 gives (4/12 + 1/3) / 2 = 1/3 for every cell.
  std::vector<double> w1 = {3.0 / 12 + 0.25, 3.0 / 12 + 0.25, 2.0 / 12 + 0.25, 4.0 / 12 + 0.25};
  for (double& x : w1) x /= 2.0;
  // The three supplied and the four sub-tables purification creates.
  ASSERT_EQ(bank.tables.size(), 7u);
  std::map<FeatureSet, const EffectTable*> by_u;
  for (const EffectTable& t : bank.tables) by_u[t.u] = &t;
  ASSERT_EQ(by_u.count(fs({1})), 1u);
  // Purity of {0, 1} along both axes under those weights.
  const std::vector<double> v = by_u[fs({0, 1})]->values.dense_values().value();
  // Each row of {0, 1}, weighted over raw 1 by w1, must sum to zero; each column, weighted by w0,
  // likewise.
  for (std::size_t a = 0; a < 3; ++a) {
    double s = 0.0;
    for (std::size_t b = 0; b < 4; ++b) s += w1[b] * v[a * 4 + b];
    EXPECT_NEAR(s, 0.0, 1e-12);
  }
  for (std::size_t b = 0; b < 4; ++b) {
    double s = 0.0;
    for (std::size_t a = 0; a < 3; ++a) s += w0[a] * v[a * 4 + b];
    EXPECT_NEAR(s, 0.0, 1e-12);
  }
  // Supplied supports are copied; the created {1} gets the marginal of {0, 1}.
  EXPECT_EQ(by_u[fs({0, 1})]->support, s01);
  EXPECT_EQ(by_u[fs({0})]->support, dense({3}, {0, 0, 0}));
  EXPECT_EQ(by_u[fs({1})]->support.dense_values().value(), (std::vector<double>{3, 3, 2, 4}));
  EXPECT_TRUE(by_u[fs({0, 1, 2})]->support.is_sparse());
  // The whole keeps its value: f0 + tables at every tuple equals the raw sum.
  const std::vector<double> raw0 = {0.5, -1.0, 2.0};
  // Raw 2 is fixed at cell 0. The expected sum is 1.5, plus raw0[a], plus the {0, 1} value a*4 + b
  // + 1; the order-3 effect is all zeros.
  for (std::uint32_t a = 0; a < 3; ++a) {
    for (std::uint32_t b = 0; b < 4; ++b) {
      const std::vector<std::uint32_t> x = {a, b, 0};
      double got = bank.f0;
      for (const EffectTable& t : bank.tables) got += t.eval(x).value();
      EXPECT_NEAR(got, 1.5 + raw0[a] + static_cast<double>(a * 4 + b + 1), 1e-12);
    }
  }
}

// Under Uniform the values 1..4 are centred on their mean 2.5, giving -1.5..1.5, and the 2.5 moves
// into f0.
TEST(PurifyRawEffects, UniformReadsNoSupportAndZeroCountsStayValid) {
  std::vector<RawEffect> effects;
  // Under Uniform the supports are never read for the weights.
  effects.push_back(effect(fs({1}), dense({4}, {1, 2, 3, 4}), dense({4}, {9, 0, 0, 0})));
  const TableBank bank = purify_raw_effects(grids(), RefMeasure::uniform(), std::move(effects), 0.0).value();
  ASSERT_EQ(bank.tables.size(), 1u);
  EXPECT_EQ(bank.tables[0].values.dense_values().value(), (std::vector<double>{-1.5, -0.5, 0.5, 1.5}));
  EXPECT_EQ(bank.f0, 2.5);
  // No effect contains raw 0 or 2: zero counts give 1/n under every rule.
  std::vector<RawEffect> more;
  more.push_back(effect(fs({1}), dense({4}, {1, 2, 3, 4}), dense({4}, {0, 0, 0, 0})));
  // All counts are zero here as well, yet f0 is still 2.5, which is consistent with equal weights
  // of 1/4 for raw 1.
  const TableBank floor = purify_raw_effects(grids(), RefMeasure::exposure_marginals(0.5f), std::move(more), 0.0).value();
  EXPECT_NEAR(floor.f0, 2.5, 1e-12);
}

// Purifying the correction tables alone must give the bank of a model whose only part is the
// correction.
TEST(PurifyCorrection, EqualsTheCorrectionPartOfTheDecomposition) {
  testing::EnsembleOptions o;
  o.seed = 23;
  o.correction = true;
  o.n_trees = 0;
  const testing::Ensemble e = testing::make_ensemble(o);
  const RefMeasure measure = RefMeasure::exposure_marginals(0.5f);
  // The model without its correction and with f0 = 0; purify_correction gets the correction tables
  // separately.
  engine::Model without = e.model;
  without.correction.reset();
  without.f0 = 0.0f;
  const TableBank got =
      purify_correction(without, e.rows, measure, e.mass, e.model.correction->tables).value();
  // A model of the correction alone explains to the same tables.
  engine::Model only = e.model;
  only.f0 = 0.0f;
  const TableCellBudget budget{OverflowPolicy::factored(), 2'000'000, 32'000'000};
  const TableBank want = explain_bank_with_mass(only, e.rows, measure, budget, false, e.mass).value();
  EXPECT_NEAR(got.f0, want.f0, 1e-12);
  ASSERT_EQ(got.tables.size(), want.tables.size());
  for (std::size_t i = 0; i < got.tables.size(); ++i) {
    EXPECT_EQ(got.tables[i].u, want.tables[i].u);
    EXPECT_EQ(got.tables[i].values, want.tables[i].values);
  }
  // No correction tables: intercept 0, no tables, one grid per merged axis.
  const TableBank none = purify_correction(without, e.rows, measure, e.mass, {}).value();
  EXPECT_EQ(none.f0, 0.0);
  EXPECT_TRUE(none.tables.empty());
  EXPECT_EQ(none.merged_grids.size(), 4u);
}

}  // namespace
}  // namespace norva::explain
