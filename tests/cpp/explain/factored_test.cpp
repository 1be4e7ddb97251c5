/*
 * Tests FactoredEffect. eval picks one corner coefficient per box from the per-axis low masks,
 * validate_shape reports a single error kind and message for each kind of bad input,
 * compute_variance matches a brute-force weighted sum over every tuple of merged cells, and
 * export_boxes gives threshold or category boxes that reproduce eval. Helpers build plain axes
 * from borders and two-channel joint axes, draw seeded random effects, walk all cell tuples with
 * an odometer, and spread axis-ordered cells into vectors indexed by raw id, which is what eval
 * reads.
 */
#include "core/explain/factored.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tests/cpp/support/random_model.hpp"

namespace norva::explain {
namespace {

using test_support::TestRng;

// Cell 0 takes missing values, and the borders split the present values into borders + 1 cells.
// For example, borders {1.0} give 3 cells.
AxisId plain_axis(std::uint32_t raw, std::vector<float> borders) {
  AxisId a;
  a.raw = raw;
  a.cells = static_cast<std::uint32_t>(borders.size() + 2);
  a.borders = std::move(borders);
  return a;
}

// A joint axis has no borders, only its two channels and the given cell count.
AxisId joint_axis(std::uint32_t raw, std::uint32_t cells) {
  AxisId a;
  a.raw = raw;
  a.cells = cells;
  a.joint_channels = std::vector<TsEncodingId>{TsEncodingId{0}, TsEncodingId{1}};
  return a;
}

// Raw ids are taken in axis order, so the set follows the axes as listed.
FeatureSet ids_of(const std::vector<AxisId>& axes) {
  std::vector<FeatureId> ids;
  for (const AxisId& a : axes) ids.push_back(FeatureId{a.raw});
  return FeatureSet(std::span<const FeatureId>(ids));
}

/// Random effect over the given axes: random masks (full length), corners
/// and positive weights.
FactoredEffect random_effect(TestRng& rng, std::vector<AxisId> axes, std::size_t n_boxes, double share_masks) {
  FactoredEffect f;
  f.u = ids_of(axes);
  f.axes = std::move(axes);
  const std::size_t d = f.axes.size();
  for (const AxisId& a : f.axes) {
    std::vector<double> w(a.cells);
    for (double& x : w) x = rng.unit() < 0.2 ? 0.0 : 0.05 + rng.unit();
    // Lifting w[0] keeps an axis positive even when every draw gave zero. validate_shape rejects
    // an all-zero axis as invalid reference weights.
    w[0] += 0.01;
    f.per_axis_w.push_back(std::move(w));
  }
  for (std::size_t b = 0; b < n_boxes; ++b) {
    FactoredBox box;
    // Each box needs 2^d corners, one per pattern of low and high across the d axes, for example 8
    // for three axes.
    for (std::size_t c = 0; c < (std::size_t{1} << d); ++c) box.p.push_back(2.0 * rng.unit() - 1.0);
    for (std::size_t j = 0; j < d; ++j) {
      // The first box always draws fresh masks. Later boxes copy axis j's mask from an earlier box
      // with probability share_masks.
      if (b > 0 && rng.unit() < share_masks) {
        box.low.push_back(f.boxes[rng.between(0, b - 1)].low[j]);
        continue;
      }
      std::vector<bool> low(f.axes[j].cells);
      for (std::size_t c = 0; c < low.size(); ++c) low[c] = rng.unit() < 0.5;
      box.low.push_back(std::move(low));
    }
    f.boxes.push_back(std::move(box));
  }
  return f;
}

/// Calls visit(cells) for every tuple of merged cells (raw id = axis index).
void for_each_tuple(const FactoredEffect& f, const std::function<void(const std::vector<std::uint32_t>&)>& visit) {
  std::vector<std::uint32_t> cells(f.axes.size(), 0);
  while (true) {
    visit(cells);
    std::size_t j = 0;
    while (j < cells.size() && ++cells[j] == f.axes[j].cells) cells[j++] = 0;
    if (j == cells.size()) return;
  }
}

// Spreads the cells to their raw positions and leaves zero elsewhere. For example, raws 0, 2, 5
// with cells {1, 0, 2} give {1, 0, 0, 0, 0, 2}.
std::vector<std::uint32_t> by_raw(const FactoredEffect& f, const std::vector<std::uint32_t>& cells) {
  std::uint32_t top = 0;
  for (const AxisId& a : f.axes) top = std::max(top, a.raw);
  std::vector<std::uint32_t> x(top + 1, 0);
  for (std::size_t j = 0; j < cells.size(); ++j) x[f.axes[j].raw] = cells[j];
  return x;
}

TEST(FactoredEval, CornersFollowTheLowBits) {
  FactoredEffect f;
  f.axes = {plain_axis(0, {1.0f}), plain_axis(2, {}), joint_axis(5, 3)};
  f.u = ids_of(f.axes);
  FactoredBox all_high;
  FactoredBox all_low;
  FactoredBox mixed;
  for (int k = 0; k < 8; ++k) {
    all_high.p.push_back(k);
    all_low.p.push_back(10.0 * k);
    mixed.p.push_back(100.0 * k);
  }
  all_high.low = {{false, false, false}, {false, false}, {false, false, false}};
  all_low.low = {{true, true, true}, {true, true}, {true, true, true}};
  mixed.low = {{false, true, false}, {true, false}, {false, false, true}};
  f.boxes = {all_high, all_low, mixed};
  const std::vector<std::uint32_t> x = {1, 9, 0, 9, 9, 2};  // cells 1, 0, 2 -> mixed corner 0b111
  // Bit j of a box's corner is set when its axis j mask is true at the cell. all_high reads p[0] =
  // 0 and all_low reads p[7] = 70. Raws 1, 3 and 4 are ignored, so the 9s there have no effect.
  EXPECT_EQ(*f.eval(x), 0.0 + 70.0 + 700.0);
  const std::vector<std::uint32_t> y = {2, 9, 1, 9, 9, 0};  // mixed corner 0
  EXPECT_EQ(*f.eval(y), 0.0 + 70.0 + 0.0);

  const std::vector<std::uint32_t> short_x = {1, 9, 0};
  // Axis 2 reads raw 5, which a vector of length 3 lacks.
  EXPECT_EQ(f.eval(short_x).error().message(), "x_cells missing raw 5 for factored eval");
  const std::vector<std::uint32_t> escaped = {3, 9, 0, 9, 9, 0};
  // Axis 0 has a 3-cell mask, so cell 3 falls outside it.
  EXPECT_EQ(f.eval(escaped).error().message(), "factored eval cell escaped low mask");
  FactoredEffect few = f;
  few.boxes[2].p.resize(4);
  // With only 4 corners left, the mixed box's corner 7 is out of range.
  EXPECT_EQ(few.eval(x).error().message(), "factored eval box index escaped the box's corner table");
}

FactoredEffect valid_effect() {
  TestRng rng(3);
  // A fixed seed makes this effect the same on every call: three axes of 3, 4 and 3 cells, two
  // boxes and no shared masks.
  return random_effect(rng, {plain_axis(1, {0.5f}), plain_axis(3, {1.0f, 2.0f}), joint_axis(4, 3)}, 2, 0.0);
}

TEST(FactoredValidateShape, FirstFailingCheck) {
  struct Case {
    const char* name;
    std::function<void(FactoredEffect&)> mutate;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"order 2",
       [](FactoredEffect& f) {
         // Only the set changes while three axes remain, so the order check must run before the
         // axis and weight counts are compared.
         f.u = FeatureSet({FeatureId{1}, FeatureId{3}});
       },
       ErrorKind::InvalidInput, "a factored effect needs an order in 3..=8, got 2"},
      {"order 9",
       [](FactoredEffect& f) {
         std::vector<FeatureId> ids;
         for (std::uint32_t i = 0; i < 9; ++i) ids.push_back(FeatureId{i});
         f.u = FeatureSet(std::span<const FeatureId>(ids));
       },
       ErrorKind::InvalidInput, "a factored effect needs an order in 3..=8, got 9"},
      {"weight lists", [](FactoredEffect& f) { f.per_axis_w.pop_back(); }, ErrorKind::ShapeMismatch,
       "factored effect [FeatureId(1), FeatureId(3), FeatureId(4)]: 3 axes / 2 weight vectors for order 3"},
      {"nonfinite corner", [](FactoredEffect& f) { f.boxes[1].p[3] = NAN; }, ErrorKind::InvalidInput,
       "factored effect FeatureSet([FeatureId(1), FeatureId(3), FeatureId(4)]) box 1: nonfinite coefficient"},
      {"corner count", [](FactoredEffect& f) { f.boxes[0].p.push_back(1.0); }, ErrorKind::ShapeMismatch,
       "factored effect [FeatureId(1), FeatureId(3), FeatureId(4)] box 0: 9 corners / 3 masks, expected 8 / 3"},
      {"short mask", [](FactoredEffect& f) { f.boxes[1].low[1].pop_back(); }, ErrorKind::ShapeMismatch,
       "factored effect [FeatureId(1), FeatureId(3), FeatureId(4)] box 1 axis 1: mask of 3 for 4 merged cells"},
      {"zero weights", [](FactoredEffect& f) { f.per_axis_w[2].assign(3, 0.0); }, ErrorKind::InvalidInput,
       "factored effect FeatureSet([FeatureId(1), FeatureId(3), FeatureId(4)]) axis 2: invalid reference weights"},
      {"negative weight", [](FactoredEffect& f) { f.per_axis_w[0][1] = -1.0; }, ErrorKind::InvalidInput,
       "factored effect FeatureSet([FeatureId(1), FeatureId(3), FeatureId(4)]) axis 0: invalid reference weights"},
      {"empty weights", [](FactoredEffect& f) { f.per_axis_w[0].clear(); }, ErrorKind::InvalidInput,
       "factored effect FeatureSet([FeatureId(1), FeatureId(3), FeatureId(4)]) axis 0: invalid reference weights"},
      {"overflowing weights",
       [](FactoredEffect& f) { f.per_axis_w[0].assign(3, std::numeric_limits<double>::max()); },
       ErrorKind::InvalidInput,
       "factored effect FeatureSet([FeatureId(1), FeatureId(3), FeatureId(4)]) axis 0: invalid reference weights"},
      {"short weights", [](FactoredEffect& f) { f.per_axis_w[1].pop_back(); }, ErrorKind::ShapeMismatch,
       "factored effect [FeatureId(1), FeatureId(3), FeatureId(4)] axis 1: 3 weights for 4 merged cells"},
  };
  ASSERT_TRUE(valid_effect().validate_shape().ok());
  // Each case starts from a fresh valid effect and changes one thing, then the exact kind and
  // message are checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FactoredEffect f = valid_effect();
    c.mutate(f);
    const Status s = f.validate_shape();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().message(), c.message);
  }
  // Longer masks and weight lists, and a -0.0 weight, are accepted.
  FactoredEffect longer = valid_effect();
  longer.boxes[0].low[0].push_back(true);
  longer.per_axis_w[0].push_back(0.5);
  longer.per_axis_w[1][0] = -0.0;
  // The checks require at least one entry per merged cell, not an exact count.
  EXPECT_TRUE(longer.validate_shape().ok());
}

// The brute sum is Σ over tuples of (Π per-axis weights) × eval². It uses the raw weights, so
// compute_variance must use the same unnormalised weighting.
TEST(FactoredVariance, EqualsTheWeightedSumOverTheGrid) {
  TestRng rng(11);
  // Trials from 40 on hold many boxes over few masks, laid out by atoms.
  for (int trial = 0; trial < 60; ++trial) {
    // Orders 3 to 5 in turn, and on even trials the last axis is joint.
    const std::size_t d = 3 + trial % 3;
    std::vector<AxisId> axes;
    for (std::size_t j = 0; j < d; ++j) {
      const std::size_t cells = rng.between(2, 4);
      if (j == d - 1 && trial % 2 == 0) {
        axes.push_back(joint_axis(static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(cells)));
      } else {
        std::vector<float> borders;
        // cells − 2 borders make the plain axis match the drawn count. For example, 4 cells give
        // borders {0, 1}.
        for (std::size_t k = 0; k + 2 < cells; ++k) borders.push_back(static_cast<float>(k));
        axes.push_back(plain_axis(static_cast<std::uint32_t>(j), borders));
      }
    }
    // Shared masks exercise the deduplication.
    const std::size_t n_boxes = trial < 40 ? rng.between(0, 6) : rng.between(20, 80);
    const FactoredEffect f = random_effect(rng, axes, n_boxes, trial % 4 == 0 || trial >= 40 ? 0.9 : 0.3);
    double brute = 0.0;
    for_each_tuple(f, [&](const std::vector<std::uint32_t>& cells) {
      double w = 1.0;
      for (std::size_t j = 0; j < d; ++j) w *= f.per_axis_w[j][cells[j]];
      const double v = *f.eval(by_raw(f, cells));
      brute += w * v * v;
    });
    const double fast = f.compute_variance();
    SCOPED_TRACE(trial);
    if (f.boxes.empty()) {
      // With no boxes the variance must be exactly zero, not merely near it.
      EXPECT_EQ(fast, 0.0);
    } else {
      // The tolerance is relative to brute, at 1e-12.
      EXPECT_NEAR(fast, brute, 1e-12 * std::fabs(brute));
    }
  }
}

/// A present value inside merged cell n of a plain axis (NaN for cell 0).
float value_in_cell(const AxisId& a, std::uint32_t n) {
  if (n == 0) return std::numeric_limits<float>::quiet_NaN();
  if (a.borders.empty()) return 0.0f;
  if (n == 1) return a.borders[0] - 0.5f;
  if (n - 1 == a.borders.size()) return a.borders.back() + 0.5f;
  return 0.5f * (a.borders[n - 2] + a.borders[n - 1]);
}

double export_value(const FactoredEffect& f, const std::vector<FactoredBoxExport>& boxes,
                    const std::vector<std::uint32_t>& cells) {
  double sum = 0.0;
  for (const FactoredBoxExport& e : boxes) {
    std::size_t corner = 0;
    for (std::size_t j = 0; j < f.axes.size(); ++j) {
      bool low;
      // Categorical axes list their low cells. Numeric axes compare a present value with the
      // threshold and send missing values by missing_left.
      if (e.categorical_low_cells[j]) {
        const auto& lows = *e.categorical_low_cells[j];
        low = std::find(lows.begin(), lows.end(), cells[j]) != lows.end();
      } else {
        const float v = value_in_cell(f.axes[j], cells[j]);
        low = std::isnan(v) ? e.missing_left[j] : v <= e.thresholds[j];
      }
      // Uses the same corner bit layout as eval, with bit j standing for axis j.
      corner |= static_cast<std::size_t>(low) << j;
    }
    sum += e.octants[corner];
  }
  return sum;
}

TEST(FactoredExport, ReproducesEvalAtEveryCell) {
  TestRng rng(5);
  for (int trial = 0; trial < 30; ++trial) {
    const std::size_t d = 3 + trial % 2;
    std::vector<AxisId> axes;
    for (std::size_t j = 0; j < d; ++j) {
      // Every third trial makes axis 1 joint, so categorical export is tested alongside numeric
      // export.
      if (j == 1 && trial % 3 == 0) {
        axes.push_back(joint_axis(static_cast<std::uint32_t>(j), 4));
        continue;
      }
      std::vector<float> borders;
      const std::size_t nb = rng.between(0, 4);
      // Odd-integer borders keep each cell's sample value clear of every border. The borders
      // themselves are the only values a threshold can take.
      for (std::size_t k = 0; k < nb; ++k) borders.push_back(static_cast<float>(2 * k + 1));
      axes.push_back(plain_axis(static_cast<std::uint32_t>(j), borders));
    }
    const FactoredEffect f = random_effect(rng, axes, rng.between(1, 3), 0.2);
    const Result<std::vector<FactoredBoxExport>> exported = f.export_boxes();
    ASSERT_TRUE(exported.ok()) << exported.error().display();
    for_each_tuple(f, [&](const std::vector<std::uint32_t>& cells) {
      EXPECT_NEAR(export_value(f, *exported, cells), *f.eval(by_raw(f, cells)), 1e-9);
    });
  }
}

/// An order-3 effect whose axis 0 carries `mask` and whose other two axes are
/// joint axes with all-high masks, so each exported box is one piece of axis 0.
FactoredEffect one_axis_effect(std::vector<float> borders, std::vector<bool> mask) {
  FactoredEffect f;
  f.axes = {plain_axis(0, std::move(borders)), joint_axis(1, 2), joint_axis(2, 2)};
  f.u = ids_of(f.axes);
  for (const AxisId& a : f.axes) f.per_axis_w.push_back(std::vector<double>(a.cells, 1.0));
  FactoredBox box;
  for (int k = 0; k < 8; ++k) box.p.push_back(10.0 + k);
  box.low = {std::move(mask), {false, false}, {false, false}};
  f.boxes = {box};
  return f;
}

TEST(FactoredExport, PiecesOfAPlainAxis) {
  // A threshold mask is a single identity piece at the last low cell's border.
  const auto single = one_axis_effect({1.0f, 2.0f, 3.0f}, {false, true, true, false, false}).export_boxes();
  ASSERT_TRUE(single.ok());
  ASSERT_EQ(single->size(), 1u);
  // Cells 1 and 2 are low. Cell 2 ends at border 2.0, so v ≤ 2 captures exactly those cells, and
  // missing cell 0 stays high.
  EXPECT_EQ((*single)[0].thresholds[0], 2.0f);
  EXPECT_FALSE((*single)[0].missing_left[0]);
  EXPECT_EQ((*single)[0].octants, (std::vector<double>{10, 11, 12, 13, 14, 15, 16, 17}));
  // The all-high joint axis exports an empty list of low cells.
  EXPECT_EQ((*single)[0].categorical_low_cells[1], (std::vector<std::uint32_t>{}));

  // [T, F, T, F] over borders [b0, b1]: a constant piece, a step down at b0
  // and a step up at b1 that carries the missing cell.
  const auto three = one_axis_effect({1.0f, 2.0f}, {true, false, true, false}).export_boxes();
  // The sum over the three pieces reproduces the mask. Cell 1 (0.5) gives 10 − 1 + 1 = 10, the
  // high value, and cell 2 (1.5) gives 10 + 0 + 1 = 11, the low value.
  ASSERT_TRUE(three.ok());
  ASSERT_EQ(three->size(), 3u);
  const std::vector<float> thresholds = {(*three)[0].thresholds[0], (*three)[1].thresholds[0],
                                         (*three)[2].thresholds[0]};
  EXPECT_EQ(thresholds, (std::vector<float>{1.0f, 1.0f, 2.0f}));
  EXPECT_FALSE((*three)[0].missing_left[0]);
  EXPECT_FALSE((*three)[1].missing_left[0]);
  EXPECT_TRUE((*three)[2].missing_left[0]);
  // Constant M = [[1, 0], [1, 0]]: both sides read the high corner (p[0] = 10, p[1] = 11).
  EXPECT_EQ((*three)[0].octants[0], 10.0);
  EXPECT_EQ((*three)[0].octants[1], 10.0);
  // Step with delta -1: M = [[0, 0], [1, -1]]: low side gets high - low.
  EXPECT_EQ((*three)[1].octants[0], 0.0);
  EXPECT_EQ((*three)[1].octants[1], -1.0);
  EXPECT_EQ((*three)[2].octants[1], 1.0);

  // A mask longer than the axis passes the shape check but not the export.
  FactoredEffect longer = one_axis_effect({1.0f}, {false, true, false, true});
  EXPECT_TRUE(longer.validate_shape().ok());
  const auto refused = longer.export_boxes();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(refused.error().message(), "numeric factored mask disagrees with its border grid");

  FactoredEffect empty = one_axis_effect({1.0f}, {false, true, false});
  empty.boxes.clear();
  // An effect without boxes has zero variance and exports nothing.
  EXPECT_EQ(empty.compute_variance(), 0.0);
  EXPECT_TRUE(empty.export_boxes()->empty());
}

}  // namespace
}  // namespace norva::explain
