/*
 * Table tests for comparing binned data: grids_equal and provenance_equal over whole lists, and
 * axes_for_raw, which lists the indices of the axes built from one raw feature.
 */
#include "core/data/binned.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace norva::data {
namespace {

TEST(GridsEqual, ComparesBordersAsNumbers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Fields are borders, bin count and missing bin, in that order.
  const BorderGrid base{{-0.0f, 1.0f}, 4, 0};
  struct Case {
    const char* name;
    std::vector<BorderGrid> a;
    std::vector<BorderGrid> b;
    bool equal;
  };
  // Borders compare by value, so -0 matches +0 but a NaN border never matches, not even itself;
  // bin count, missing bin and list length must also agree.
  const Case cases[] = {
      {"signed zero", {base}, {BorderGrid{{0.0f, 1.0f}, 4, 0}}, true},
      {"empty lists", {}, {}, true},
      {"NaN border", {BorderGrid{{nan}, 3, 0}}, {BorderGrid{{nan}, 3, 0}}, false},
      {"border value", {base}, {BorderGrid{{0.0f, 2.0f}, 4, 0}}, false},
      {"border count", {base}, {BorderGrid{{0.0f}, 4, 0}}, false},
      {"n_bins", {base}, {BorderGrid{{0.0f, 1.0f}, 5, 0}}, false},
      {"missing bin", {base}, {BorderGrid{{0.0f, 1.0f}, 4, 1}}, false},
      {"second grid differs", {base, base}, {base, BorderGrid{{}, 2, 0}}, false},
      {"list length", {base}, {base, base}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grids_equal(c.a, c.b), c.equal) << c.name;
    // Swapping the arguments must give the same answer.
    EXPECT_EQ(grids_equal(c.b, c.a), c.equal) << c.name;
  }
}

TEST(ProvenanceEqual, ComparesRawKindAndChannel) {
  const AxisProvenance num{FeatureId{1}, AxisKind::numeric()};
  const AxisProvenance cat2{FeatureId{1}, AxisKind::categorical(TsEncodingId{2})};
  struct Case {
    const char* name;
    std::vector<AxisProvenance> a;
    std::vector<AxisProvenance> b;
    bool equal;
  };
  // Axes match only when the raw feature, the kind and the encoding channel all agree.
  const Case cases[] = {
      {"same", {num, cat2}, {num, cat2}, true},
      {"raw", {num}, {AxisProvenance{FeatureId{2}, AxisKind::numeric()}}, false},
      {"kind", {num}, {AxisProvenance{FeatureId{1}, AxisKind::missing()}}, false},
      {"channel", {cat2}, {AxisProvenance{FeatureId{1}, AxisKind::categorical(TsEncodingId{3})}}, false},
      {"list length", {num}, {num, num}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(provenance_equal(c.a, c.b), c.equal) << c.name;
}

TEST(AxesForRaw, ListsMatchingAxesInOrder) {
  const std::vector<AxisProvenance> prov{
      {FeatureId{0}, AxisKind::numeric()},
      {FeatureId{1}, AxisKind::numeric()},
      {FeatureId{2}, AxisKind::numeric()},
      {FeatureId{4}, AxisKind::categorical(TsEncodingId{0})},
      {FeatureId{3}, AxisKind::numeric()},
      {FeatureId{4}, AxisKind::categorical(TsEncodingId{1})},
  };
  // Indices come back in provenance order even when other raws sit between them; a raw that is
  // never used gives an empty list.
  EXPECT_EQ(axes_for_raw(prov, FeatureId{4}), (std::vector<std::size_t>{3, 5}));
  EXPECT_EQ(axes_for_raw(prov, FeatureId{1}), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(axes_for_raw(prov, FeatureId{9}).empty());
}

}  // namespace
}  // namespace norva::data
