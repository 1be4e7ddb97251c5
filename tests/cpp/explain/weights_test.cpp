/*
 * Tests how per-axis reference weights are built, either from row counts over binned columns or
 * from support stored in effect tables. axis_rule turns a reference measure into a Uniform or
 * Laplace rule and refuses bad measures. build_weights counts each row's bin on every merged axis,
 * optionally using a per-row mass, and smooths the shares under that rule. support_for_axes finds
 * the lowest-order table whose axes cover a request and sums its support down to the requested
 * axes. build_weights_from_support_with uses that lookup, or marginals given by the caller, for
 * each raw feature of a table bank.
 */
#include "core/explain/weights.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/explain/weights_from_support.hpp"

namespace norva::explain {
namespace {

TEST(AxisRule, MeasuresAndTheirRefusals) {
  // denorm_min is the smallest positive float, so any finite laplace above zero is accepted.
  EXPECT_EQ(axis_rule(RefMeasure::uniform()).value().kind, AxisRule::Kind::Uniform);
  EXPECT_EQ(axis_rule(RefMeasure::product_marginals(std::numeric_limits<float>::denorm_min())).value().kind,
            AxisRule::Kind::Laplace);
  struct Case {
    RefMeasure m;
    const char* text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {RefMeasure::joint(),
       "invalid config: Joint reference measure is a v1.5 fork; v1 supports "
       "ProductMarginals/ExposureMarginals/Uniform"},
      {RefMeasure::product_marginals(0.0f), "invalid config: ProductMarginals laplace must be finite and > 0"},
      {RefMeasure::product_marginals(nan), "invalid config: ProductMarginals laplace must be finite and > 0"},
      {RefMeasure::exposure_marginals(-1.0f), "invalid config: ExposureMarginals floor must be finite and > 0"},
      {RefMeasure::exposure_marginals(inf), "invalid config: ExposureMarginals floor must be finite and > 0"},
  };
  // Each refused measure yields its own displayed text.
  for (const Case& c : cases) EXPECT_EQ(axis_rule(c.m).error().display(), c.text);
}

// One plain merged axis over a binned column with borders 0.5, 1.5: model bins
// 0..3 are merged cells 0..3 when both borders are used.
struct OneAxis {
  data::BinnedMatrix rows;
  std::vector<MergedAxis> merged;
};

// Builds one numeric feature with four bins and a merged axis that uses both borders, so each
// row's model bin is also its merged cell.
OneAxis one_axis(std::vector<std::uint8_t> bins) {
  OneAxis o;
  data::BorderGrid g;
  g.borders = {0.5f, 1.5f};
  g.n_bins = 4;
  o.rows.grids = {g};
  o.rows.provenance = {{FeatureId{0}, AxisKind::numeric()}};
  o.rows.n_rows = static_cast<std::uint32_t>(bins.size());
  o.rows.columns = {std::move(bins)};
  MergedAxis a;
  a.borders = g.borders;
  a.border_index = {0, 1};
  a.n_bins = 4;
  o.merged = {a};
  return o;
}

TEST(BuildWeights, RulesFromRowCounts) {
  const OneAxis o = one_axis({1, 1, 1, 2});  // masses (0, 3, 1, 0) over 4 cells
  // With laplace 1 over 4 cells, the shares are p = (0, 0.75, 0.25, 0); for example, cell 1 gets
  // (0.75 + 0.25) / 2 = 0.5.
  const std::vector<double> laplace = build_weights(o.rows, o.merged, RefMeasure::product_marginals(1.0f), std::nullopt)
                                          .value()
                                          .weights[0];
  const std::vector<double> want = {0.125, 0.5, 0.25, 0.125};  // (p_i + 1/4) / 2
  for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(laplace[i], want[i]);
  // A cell no row visits: (s/n)/(1 + s) under the exposure rule.
  const std::vector<double> floor =
      build_weights(o.rows, o.merged, RefMeasure::exposure_marginals(0.5f), std::nullopt).value().weights[0];
  // With floor 0.5 over 4 cells, the unvisited cell 0 gets 0.125 / 1.5, about 0.0833.
  EXPECT_DOUBLE_EQ(floor[0], (0.5 / 4) / 1.5);
  // All mass zero leaves the weights uniform; under Uniform a mass is checked but not used.
  const std::vector<float> zero(4, 0.0f);
  // Every measure, Uniform included, must fall back to 0.25 per cell here.
  for (const RefMeasure m : {RefMeasure::product_marginals(2.0f), RefMeasure::exposure_marginals(0.5f),
                             RefMeasure::uniform()}) {
    const WeightCache cache = build_weights(o.rows, o.merged, m, zero).value();
    for (const double w : cache.weights[0]) EXPECT_DOUBLE_EQ(w, 0.25);
  }
  const std::vector<float> bad = {1.0f, 1.0f, -1.0f, 1.0f};
  // The message names the first bad row and its value.
  EXPECT_EQ(build_weights(o.rows, o.merged, RefMeasure::uniform(), bad).error().display(),
            "invalid input: weight mass row 2 must be finite and >= 0, got -1");
  // A mass list needs one entry per row, so a single entry against 4 rows is refused.
  const std::vector<float> short_mass = {1.0f};
  EXPECT_EQ(build_weights(o.rows, o.merged, RefMeasure::uniform(), short_mass).error().display(),
            "shape mismatch: weight mass len 1 != n_rows 4");
  // Given both a joint measure and bad masses, the measure's InvalidConfig error wins, so the
  // measure is checked first.
  EXPECT_EQ(build_weights(o.rows, o.merged, RefMeasure::joint(), bad).error().kind(), ErrorKind::InvalidConfig);
}

// Builds a table whose feature set lists the axes' raw ids, whose values are zeros, and whose
// support holds the given cells in row-major order.
EffectTable table_of(std::vector<AxisId> axes, std::vector<std::size_t> shape, std::vector<double> support) {
  EffectTable t;
  std::vector<FeatureId> ids;
  for (const AxisId& a : axes) ids.push_back(FeatureId{a.raw});
  t.u = FeatureSet(ids);
  t.axes = std::move(axes);
  t.values = Tensor::try_zeros(shape).value();
  t.support = Tensor::from_vec(shape, std::move(support)).value();
  return t;
}

// An axis with only a raw id and a cell count, and no bands or joint channels.
AxisId plain(std::uint32_t raw, std::uint32_t cells) { return {raw, {}, cells, std::nullopt, std::nullopt}; }

TEST(SupportForAxes, LowestOrderCoveringTableProjected) {
  const std::vector<EffectTable> tables = {
      table_of({plain(0, 2), plain(1, 3), plain(2, 2)}, {2, 3, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
      table_of({plain(3, 2)}, {2}, {5, 6}),
  };
  // Axes requested as (1, 0): the order-3 table summed over raw 2, in request order.
  const std::vector<AxisId> want = {plain(1, 3), plain(0, 2)};
  // Flat cell (i, j, k) of the 2 x 3 x 2 table holds i*6 + j*2 + k + 1; summing over k and listing
  // j before i gives 3, 15, 7, 19, 11, 23, so for example (j=0, i=1) is 7 + 8 = 15.
  const Tensor got = support_for_axes(tables, want).value().value();
  EXPECT_EQ(got.shape(), (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(*got.dense(), (std::vector<double>{3, 15, 7, 19, 11, 23}));
  // Cell counts that no table has: nothing.
  const std::vector<AxisId> other = {plain(1, 4)};
  // Raw 1 is stored with 3 cells, so a request for 4 cells is a successful lookup that finds no
  // table.
  EXPECT_FALSE(support_for_axes(tables, other).value().has_value());
  // No axes: the smallest table's total.
  EXPECT_EQ(*support_for_axes(tables, {}).value()->dense(), (std::vector<double>{11}));
}

TEST(SupportForAxes, JointAxisMatchesOnRawCellsAndBands) {
  AxisId joint = plain(0, 4);
  joint.joint_channels = std::vector<TsEncodingId>{TsEncodingId{0}, TsEncodingId{1}};
  const std::vector<EffectTable> tables = {table_of({joint}, {4}, {1, 2, 3, 4})};
  // A bank's merged grid rebuilds the joint feature as a plain axis of the
  // same cell count: its marginal is still found.
  const std::vector<AxisId> want = {plain(0, 4)};
  // The stored joint axis still matches a plain request with the same raw id and cell count.
  EXPECT_EQ(*support_for_axes(tables, want).value()->dense(), (std::vector<double>{1, 2, 3, 4}));
  AxisId banded = plain(0, 4);
  banded.band_of = std::vector<std::uint32_t>{0, 1, 2, 3};
  const std::vector<AxisId> want_banded = {banded};
  // The stored axis does not match a request that carries a band mapping, so no support is found
  // even though the cell counts agree.
  EXPECT_FALSE(support_for_axes(tables, want_banded).value().has_value());
}

TEST(WeightsFromSupport, StoredSupportOrGivenMarginals) {
  TableBank bank;
  data::BorderGrid g2;
  g2.n_bins = 2;
  data::BorderGrid g3;
  g3.n_bins = 3;
  // The bank's merged grids give cell counts 2, 3 and 2 for raws 0, 1 and 2.
  bank.merged_grids = {g2, g3, g2};
  bank.tables = {table_of({plain(0, 2)}, {2}, {3, 1})};
  FactoredEffect f;
  f.u = FeatureSet({FeatureId{1}});
  // Raw 0 from its table: laplace 1, masses (3, 1) -> (0.625, 0.375).
  const WeightCache w = build_weights_from_support_with(bank, RefMeasure::product_marginals(1.0f), std::nullopt).value();
  // (0.75 + 1/2) / 2 = 0.625 and (0.25 + 1/2) / 2 = 0.375.
  EXPECT_EQ(w.weights[0], (std::vector<double>{0.625, 0.375}));
  // Raws 1 and 2 occur nowhere: uniform.
  EXPECT_EQ(w.weights[2], (std::vector<double>{0.5, 0.5}));
  // Once a factored effect on raw 1 is present, stored support alone is refused.
  bank.factored = {f};
  EXPECT_EQ(build_weights_from_support_with(bank, RefMeasure::product_marginals(1.0f), std::nullopt).error().display(),
            "invalid input: stored support cannot recover this marginal; supply aligned rows and mass for recentering");
  const std::vector<std::vector<double>> marginals = {{0, 0}, {0, 0, 0}, {1, 1}};
  // With marginals given, raw 1's all-zero marginal falls back to uniform thirds.
  const WeightCache given = build_weights_from_support_with(bank, RefMeasure::exposure_marginals(0.5f), marginals).value();
  for (const double v : given.weights[1]) EXPECT_DOUBLE_EQ(v, 1.0 / 3);
  const std::vector<std::vector<double>> short_list = {{0, 0}};
  // A list that stops after raw 0 fails at the first raw that has no marginal.
  EXPECT_EQ(build_weights_from_support_with(bank, RefMeasure::exposure_marginals(0.5f), short_list).error().display(),
            "shape mismatch: no marginal for raw feature 1");
  // Uniform needs no marginal, so the short list passes.
  EXPECT_TRUE(build_weights_from_support_with(bank, RefMeasure::uniform(), short_list).ok());
}

}  // namespace
}  // namespace norva::explain
