/*
 * Checks that distill backfits main and pair tables and the intercept to the rows' targets, and
 * that block_mean blends row means with a measure-weighted prior. The fixture's target is an exact
 * sum of an intercept, a main effect and a pair term, so 200 sweeps reproduce it to 1e-9. A lone
 * order-3 table keeps its value while the intercept takes the mean residual, and a zero total
 * curvature is refused. The block_mean case compares each cell with the closed-form blend at prior
 * strengths 0, 0.5 and 1.
 */
#include "core/banding/distill.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/banding/block_means.hpp"
#include "core/explain/tensor.hpp"

namespace norva::banding {
namespace {

using explain::FeatureSet;

// Builds a Banded over the given raw axes, with its FeatureSet made from the same axis numbers.
Banded table(std::vector<std::uint64_t> axes, std::vector<std::vector<std::uint32_t>> maps,
             std::vector<std::uint64_t> counts, std::vector<double> values) {
  Banded b;
  std::vector<FeatureId> ids;
  for (const std::uint64_t a : axes) ids.push_back(FeatureId{static_cast<std::uint32_t>(a)});
  b.u = FeatureSet(ids);
  b.axes = std::move(axes);
  b.maps = std::move(maps);
  b.counts = std::move(counts);
  b.values = std::move(values);
  return b;
}

struct DistilFixture {
  // Eight rows over three raw features; feature 2 is in cell 1 on every row.
  std::vector<std::vector<std::uint32_t>> cells = {{0, 1, 2, 2, 1, 2, 1, 0}, {0, 1, 2, 1, 2, 0, 1, 2}, {1, 1, 1, 1, 1, 1, 1, 1}};
  std::vector<double> h = std::vector<double>(8, 1.0);
  std::vector<double> target;
  // Per-feature measures passed to distill, one entry per raw cell.
  std::vector<std::vector<double>> weights = {{0.2, 0.4, 0.4}, {0.2, 0.4, 0.4}, {0.5, 0.5}};
  BandedMap tables;

  DistilFixture() {
    // Exactly representable: f0 2, main effect of feature 0, a pair term.
    for (std::size_t r = 0; r < 8; ++r) {
      // Target is 2, plus 0.5 when feature 0 is in cell 2, plus 0.25 when features 0 and 1 are
      // both in cell 1 or 2.
      target.push_back(2.0 + (cells[0][r] == 2 ? 0.5 : 0.0) + (cells[0][r] >= 1 && cells[1][r] >= 1 ? 0.25 : 0.0));
    }
    tables.emplace(FeatureSet{FeatureId{0}}, table({0}, {{0, 1, 2}}, {3}, {0, 0, 0}));
    // Maps {0, 1, 1} merge cells 1 and 2 on each axis, so the 0.25 pair term is exactly band (1,
    // 1) of this 2 × 2 table.
    tables.emplace(FeatureSet{FeatureId{0}, FeatureId{1}},
                   table({0, 1}, {{0, 1, 1}, {0, 1, 1}}, {2, 2}, {0, 0, 0, 0}));
  }
  // h serves as both the curvature and the mass.
  BandRows rows() const { return BandRows{cells, h, h, target, 1.0, 1.0}; }
  double predict(std::size_t r) const {
    double s = 0;
    // Row r's score is the sum over tables of the value at its flat band index, without the
    // intercept.
    for (const auto& [u, t] : tables) s += t.values[t.flat_of_cells(cells, r).value()];
    return s;
  }
};

TEST(Distill, BackfitsPairsAndMainsToTheScore) {
  DistilFixture f;
  BandConfig config;
  config.pseudo_share = 0.0;
  config.distil_sweeps = 200;
  double f0 = 0.0;
  ASSERT_TRUE(distill(f.tables, f0, f.rows(), f.weights, config).ok());
  for (std::size_t r = 0; r < 8; ++r) EXPECT_NEAR(f0 + f.predict(r), f.target[r], 1e-9) << r;

  // No sweeps: nothing moves.
  DistilFixture g;
  config.distil_sweeps = 0;
  double g0 = 0.5;
  ASSERT_TRUE(distill(g.tables, g0, g.rows(), g.weights, config).ok());
  EXPECT_EQ(g0, 0.5);
  // Both fixture tables start at zero, so the first map entry stays all zero whichever table it
  // is.
  EXPECT_EQ(g.tables.begin()->second.values, (std::vector<double>{0, 0, 0}));
}

TEST(Distill, OnlyTheInterceptMovesWithoutMainsOrPairs) {
  DistilFixture f;
  f.tables.clear();
  // All three axes map onto one band, so this order-3 table has the single value 0.25.
  f.tables.emplace(FeatureSet{FeatureId{0}, FeatureId{1}, FeatureId{2}},
                   table({0, 1, 2}, {{0, 0, 0}, {0, 0, 0}, {0, 0}}, {1, 1, 1}, {0.25}));
  BandConfig config;
  config.distil_sweeps = 3;
  double f0 = 0.0;
  ASSERT_TRUE(distill(f.tables, f0, f.rows(), f.weights, config).ok());
  double mean = 0;
  // With unit curvature the intercept is the plain mean residual: the targets sum to 18.75, so
  // 18.75 / 8 − 0.25 = 2.09375.
  for (const double t : f.target) mean += (t - 0.25) / 8.0;
  EXPECT_NEAR(f0, mean, 1e-12);
  EXPECT_EQ(f.tables.begin()->second.values, std::vector<double>{0.25});
}

TEST(Distill, RefusesAZeroTotalCurvature) {
  DistilFixture f;
  // h is also the mass in rows(), so both are zero.
  f.h.assign(8, 0.0);
  double f0 = 0.0;
  EXPECT_EQ(distill(f.tables, f0, f.rows(), f.weights, BandConfig{}).error().message(),
            "banding cannot distil table FeatureSet([FeatureId(0), FeatureId(1)]): the rows' total curvature is 0, "
            "so the intercept step has no weight");
}

TEST(BlockMeans, BlendRowsWithTheMeasurePrior) {
  // {0, 1} over 4 × 3 cells, value 10 × c0 + c1; axis 0 cut at positions 2
  // and 3 (level 1: two cuts), axis 1 at 2 (level 0).
  explain::EffectTable dense;
  dense.u = FeatureSet{FeatureId{0}, FeatureId{1}};
  dense.axes = {explain::AxisId{0, {}, 4, {}, {}}, explain::AxisId{1, {}, 3, {}, {}}};
  std::vector<double> values;
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 3; ++b) values.push_back(10.0 * a + b);
  }
  dense.values = explain::Tensor::from_vec(std::vector<std::size_t>{4, 3}, values).value();
  Inter inter;
  inter.axes = {0, 1};
  inter.cells = {4, 3};
  inter.source = &dense;
  inter.u = dense.u;
  const std::vector<Inter> inters = {inter};
  // One state per inter, with a level per axis: level 1 on axis 0 and level 0 on axis 1.
  const std::vector<std::vector<std::uint8_t>> states = {{1, 0}};
  const std::vector<std::vector<std::uint32_t>> cuts = {{2, 3}, {2}};
  const std::vector<std::vector<std::uint32_t>> positions = {{0, 1, 2, 3}, {0, 1, 2}};
  const std::vector<std::vector<double>> measures = {{0.1, 0.2, 0.3, 0.4}, {0.2, 0.3, 0.5}};
  // Rows only in cells (1, 1) twice and (3, 2) once.
  RowSet rows;
  // Raw cell (1, 1) carries weight 1 + 2 = 3 and cell (3, 2) carries weight 1; no other cell has
  // rows.
  rows.cells = {{1, 1, 3}, {1, 1, 2}};
  rows.weights = {1.0, 2.0, 1.0};

  // k is the prior's strength. At 0, cells without rows read 0; at 0.5, every cell reads its own
  // table value, because rows and prior agree.
  for (const double k : {0.0, 0.5}) {
    const BlockMeanInputs in{inters, states, cuts, positions, measures, &rows, k};
    const Banded b = block_mean(in, 0).value();
    ASSERT_EQ(b.counts, (std::vector<std::uint64_t>{4, 3}));
    ASSERT_EQ(b.maps[0], (std::vector<std::uint32_t>{0, 1, 2, 3}));
    ASSERT_EQ(b.maps[1], (std::vector<std::uint32_t>{0, 1, 2}));
    // Every block is one cell here: P = measure × value, Q = measure.
    for (std::uint32_t a = 0; a < 4; ++a) {
      for (std::uint32_t c = 0; c < 3; ++c) {
        const double v = 10.0 * a + c;
        const double q = measures[0][a] * measures[1][c];
        const double m = (a == 1 && c == 1) ? 3.0 : (a == 3 && c == 2) ? 1.0 : 0.0;
        // For cell (1, 1), v = 11, m = 3 and q = 0.2 × 0.3 = 0.06, so at k = 0.5 this is (33 +
        // 0.33) / 3.03 = 11.
        const double expect = m + q * k > 0 ? (m * v + q * v * k) / (m + q * k) : 0.0;
        EXPECT_NEAR(b.values[a * 3 + c], expect, 1e-12) << a << "," << c << " k " << k;
      }
    }
  }

  // An empty state leaves one block: the blend of all rows and the table's
  // measure-weighted mean.
  const std::vector<std::vector<std::uint8_t>> empty = {{}};
  const BlockMeanInputs in{inters, empty, cuts, positions, measures, &rows, 1.0};
  const Banded one = block_mean(in, 0).value();
  double measure_mean = 0;
  for (int a = 0; a < 4; ++a) {
    for (int c = 0; c < 3; ++c) measure_mean += measures[0][a] * measures[1][c] * (10.0 * a + c);
  }
  const double rows_sum = 1.0 * 11 + 2.0 * 11 + 1.0 * 32;
  ASSERT_EQ(one.values.size(), 1u);
  // Each measure sums to 1, so the prior weighs 1 × k = 1 beside a row weight of 4, and (65 +
  // 21.3) / 5 gives 17.26.
  EXPECT_NEAR(one.values[0], (rows_sum + measure_mean) / (4.0 + 1.0), 1e-12);
}

}  // namespace
}  // namespace norva::banding
