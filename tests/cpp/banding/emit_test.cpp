/*
 * Checks two banding steps on one shared fixture. regrid moves a Banded table's values onto new
 * per-cell band maps: each new band copies the value of the old band that holds the same cells.
 * emit_table turns a Banded into an explain::EffectTable. It takes borders from per-axis templates
 * and the band map from the Banded. It copies values and support into dense tensors. Its variance
 * comes from band masses built out of per-cell measures.
 */
#include "core/banding/emit.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::banding {
namespace {

using explain::AxisId;
using Labels = std::vector<std::uint32_t>;
using Measures = std::vector<std::vector<double>>;

// A table over raws 0 and 1 with three cells per axis folded into two bands. On axis 0, cells 0
// and 1 are band 0 and cell 2 is band 1. On axis 1, cell 0 is band 0 and cells 1 and 2 are band 1.
// Values are row-major, so band (i, j) sits at i * 2 + j.
Banded two_by_two() {
  Banded t;
  t.axes = {0, 1};
  t.u = explain::FeatureSet{FeatureId{0}, FeatureId{1}};
  t.maps = {{0, 0, 1}, {0, 1, 1}};
  t.counts = {2, 2};
  t.values = {1, 2, 3, 4};
  return t;
}

TEST(Regrid, NewBandsTakeTheOldBandHoldingThem) {
  const Banded t = two_by_two();
  struct Case {
    std::vector<Labels> maps;
    std::vector<std::uint64_t> counts;
    std::vector<double> values;
  };
  // Worked split case: under new map {0, 1, 2}, new band 1 holds cell 1, which the old map put in
  // band 0, so row 1 repeats old row {1, 2}; new band 2 holds cell 2, old band 1, giving {3, 4}.
  const std::vector<Case> cases = {
      {{{0, 0, 1}, {0, 1, 1}}, {2, 2}, {1, 2, 3, 4}},              // its own maps
      {{{0, 1, 2}, {0, 1, 1}}, {3, 2}, {1, 2, 1, 2, 3, 4}},        // axis 0's band 0 split
      {{{0, 0, 1}, {0, 1, 2}}, {2, 3}, {1, 2, 2, 3, 4, 4}},        // axis 1's band 1 split
      {{{0, 0, 1}, {}}, {2, 0}, {}},                               // a count of 0
  };
  for (const Case& c : cases) {
    // The new maps and counts are stored as given, and the feature set is kept.
    NR_ASSERT_OK_AND_ASSIGN(const Banded r, regrid(t, c.maps, c.counts));
    EXPECT_EQ(r.values, c.values);
    EXPECT_EQ(r.maps, c.maps);
    EXPECT_EQ(r.counts, c.counts);
    EXPECT_EQ(r.u, t.u);
  }
  // Split old band 1 of the first axis: rows 1 and 2 both hold old row 1.
  Banded wide = two_by_two();
  // Cells 1 and 2 now share old band 1, so two new bands find the same old row.
  wide.maps = {{0, 1, 1}, {0, 1, 1}};
  NR_ASSERT_OK_AND_ASSIGN(const Banded split, regrid(wide, {{0, 1, 2}, {0, 1, 1}}, {3, 2}));
  EXPECT_EQ(split.values, (std::vector<double>{1, 2, 3, 4, 3, 4}));

  // Label 3 is not below the new count of 3 on axis 0.
  EXPECT_TRUE(IsNrError(regrid(t, {{0, 3, 1}, {0, 1, 1}}, {3, 2}), ErrorKind::Internal,
                        "internal bug: banding: regrid map index out of range"));
  Banded short_values = two_by_two();
  // Three values cannot fill the 2 × 2 grid that the counts describe.
  short_values.values = {1, 2, 3};
  EXPECT_TRUE(IsNrError(regrid(short_values, {{0, 0, 1}, {0, 1, 1}}, {2, 2}), ErrorKind::Internal,
                        "internal bug: banding: regrid value index out of range"));
}

TEST(EmitTable, AxesValuesAndVariance) {
  // Axis 0's template carries its own band map {9, 9, 9}, which the output must not keep.
  const std::vector<AxisId> templates = {AxisId{0, {0.5f}, 3, {}, std::vector<std::uint32_t>{9, 9, 9}},
                                         AxisId{1, {1.5f}, 3, {}, {}}};
  // Raw cell counts per axis, used as `cells` when an axis ends up with no band map.
  const std::vector<std::uint64_t> cell_counts = {3, 3};
  // Per-cell measures, summed into bands by the maps and then scaled to a total of 1. Axis 0 gives
  // [0.75, 0.25]. Axis 1 gives [1, 3] / 4 = [0.25, 0.75].
  const std::vector<std::vector<double>> measures = {{0.5, 0.25, 0.25}, {1, 1, 2}};
  NR_ASSERT_OK_AND_ASSIGN(const explain::EffectTable e,
                          emit_table(two_by_two(), templates, cell_counts, measures, {5, 6, 7, 8}));
  ASSERT_EQ(e.axes.size(), 2u);
  EXPECT_EQ(e.axes[0].band_of, (Labels{0, 0, 1}));  // the template's map replaced
  EXPECT_EQ(e.axes[0].cells, 2u);
  EXPECT_EQ(e.axes[0].borders, (std::vector<float>{0.5f}));
  EXPECT_EQ(e.axes[1].band_of, (Labels{0, 1, 1}));
  EXPECT_EQ(e.values.dense_values().value(), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(e.support.dense_values().value(), (std::vector<double>{5, 6, 7, 8}));
  // No band standard error is produced here.
  EXPECT_FALSE(e.se_band.has_value());
  // Band masses: axis 0 [0.75, 0.25], axis 1 [0.25, 0.75].
  const double want = 0.75 * 0.25 * 1 + 0.75 * 0.75 * 4 + 0.25 * 0.25 * 9 + 0.25 * 0.75 * 16;
  EXPECT_DOUBLE_EQ(e.variance, want);

  // One band per cell in order: no band map; a permutation keeps its map.
  Banded identity;
  identity.axes = {0};
  identity.u = explain::FeatureSet{FeatureId{0}};
  identity.maps = {{0, 1, 2}};
  identity.counts = {3};
  identity.values = {1, 2, 3};
  NR_ASSERT_OK_AND_ASSIGN(const explain::EffectTable plain,
                          emit_table(identity, templates, cell_counts, measures, {0, 0, 0}));
  // The identity map is dropped, and cells goes back to the raw count of 3.
  EXPECT_FALSE(plain.axes[0].band_of.has_value());
  EXPECT_EQ(plain.axes[0].cells, 3u);
  identity.maps = {{0, 2, 1}};
  NR_ASSERT_OK_AND_ASSIGN(const explain::EffectTable permuted,
                          emit_table(identity, templates, cell_counts, measures, {0, 0, 0}));
  EXPECT_EQ(permuted.axes[0].band_of, (Labels{0, 2, 1}));
}

TEST(EmitTable, Errors) {
  // Only raw 0 has a template, so the lookup for the table's second axis fails.
  const std::vector<AxisId> one = {AxisId{0, {}, 3, {}, {}}};
  const std::vector<std::uint64_t> cell_counts = {3, 3};
  const std::vector<std::vector<double>> measures = {{1, 1, 1}, {1, 1, 1}};
  EXPECT_TRUE(IsNrError(emit_table(two_by_two(), one, cell_counts, measures, {0, 0, 0, 0}), ErrorKind::Internal,
                        "internal bug: banding: no axis template for raw 1"));
  const std::vector<AxisId> two = {AxisId{0, {}, 3, {}, {}}, AxisId{1, {}, 3, {}, {}}};
  // A single cell count leaves axis index 1 without one.
  EXPECT_TRUE(IsNrError(emit_table(two_by_two(), two, std::vector<std::uint64_t>{3}, measures, {0, 0, 0, 0}),
                        ErrorKind::Internal, "internal bug: banding: cell count index out of range"));
  // A single measure leaves axis index 1 without one.
  EXPECT_TRUE(IsNrError(emit_table(two_by_two(), two, cell_counts, Measures{{1, 1, 1}}, {0, 0, 0, 0}), ErrorKind::Internal,
                        "internal bug: banding: measure index out of range"));
  // Three support values for four cells fail when the support tensor is built, so the error is a
  // shape mismatch rather than an internal one.
  EXPECT_TRUE(IsNrError(emit_table(two_by_two(), two, cell_counts, measures, {0, 0, 0}), ErrorKind::ShapeMismatch,
                        "shape mismatch: tensor data len 3 != product(shape) 4"));
  // A measure without mass is refused by name, not turned into a NaN variance.
  EXPECT_TRUE(IsNrError(emit_table(two_by_two(), two, cell_counts, Measures{{1, 1, 1}, {0, 0, 0}}, {0, 0, 0, 0}),
                        ErrorKind::InvalidInput,
                        "invalid input: band masses of table FeatureSet([FeatureId(0), FeatureId(1)]) axis raw 1 "
                        "have a zero total weight"));
}

}  // namespace
}  // namespace norva::banding
