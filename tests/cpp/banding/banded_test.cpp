/*
 * Checks how an Inter reads values from its source and how a Banded table turns row cells into
 * flat band indices. A dense source is read by coordinates, through any band_of map already on an
 * axis. A factored source sums, over its boxes, the corner value picked by each axis's low mask.
 * Flat indices are row-major over the band counts with the last axis fastest, the same order the
 * Odometer walks.
 */
#include "core/banding/banded.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::banding {
namespace {

using explain::AxisId;
using explain::EffectTable;
using explain::FactoredBox;
using explain::Tensor;
using Cells = std::vector<std::vector<std::uint32_t>>;
using Coords = std::vector<std::uint64_t>;

// Row-major 2 × 3 table in which cell (a, b) holds 3a + b + 1, so (1, 2) holds 6.
EffectTable table_2x3() {
  EffectTable t;
  t.u = explain::FeatureSet{FeatureId{0}, FeatureId{1}};
  t.axes = {AxisId{0, {}, 2, {}, {}}, AxisId{1, {}, 3, {}, {}}};
  const std::vector<std::size_t> shape = {2, 3};
  t.values = Tensor::from_vec(shape, {1, 2, 3, 4, 5, 6}).value();
  return t;
}

TEST(Inter, DenseSourceReadsThroughItsBandMaps) {
  EffectTable plain = table_2x3();
  Inter inter;
  // Only the source is set, and at() takes coordinates straight into the table.
  inter.source = &plain;
  struct Case {
    Coords coords;
    double value;
  };
  const std::vector<Case> plain_cases = {
      {{1, 2}, 6.0},
      {{0, 1}, 2.0},
      {{1}, 0.0},        // fewer coordinates than the tensor's rank
      {{2, 0}, 0.0},     // past the extent
      {{1, 2, 7}, 6.0},  // extra coordinates are not walked
  };
  for (const Case& c : plain_cases) EXPECT_EQ(inter.at(c.coords).value(), c.value);

  // Axis 1 already banded: merged cells 0..4 onto its three bands.
  EffectTable banded = table_2x3();
  // Five merged cells onto three bands: cell 4 reads band 2, so (0, 4) gives 3.
  banded.axes[1].band_of = std::vector<std::uint32_t>{0, 1, 1, 2, 2};
  inter.source = &banded;
  const std::vector<Case> banded_cases = {{{1, 0}, 4.0}, {{1, 1}, 5.0}, {{1, 2}, 5.0}, {{0, 4}, 3.0}};
  for (const Case& c : banded_cases) EXPECT_EQ(inter.at(c.coords).value(), c.value);
  EXPECT_TRUE(IsNrError(inter.at(Coords{0, 5}), ErrorKind::Internal,
                        "internal bug: banding: existing band map index out of range"));

  // A sparse source reads 0.0 where it has no entry.
  EffectTable sparse = table_2x3();
  const std::vector<std::size_t> shape = {2, 3};
  sparse.values = Tensor::try_sparse_zeros(shape).value();
  ASSERT_TRUE(IsOk(sparse.values.set(std::vector<std::size_t>{1, 1}, 7.5)));
  inter.source = &sparse;
  EXPECT_EQ(inter.at(Coords{1, 1}).value(), 7.5);
  EXPECT_EQ(inter.at(Coords{0, 1}).value(), 0.0);
}

TEST(Inter, FactoredSourceSumsBoxCorners) {
  // Order 3; box a is low nowhere, box b low on axis 0 at cell 1 and axis 2 at cell 0.
  const FactoredBox a{{1, 2, 3, 4, 5, 6, 7, 8}, {{false, false}, {false, false}, {false, false}}};
  // Bit i of the corner index is set when axis i is low at its coordinate. At (1, 0, 0), b sets
  // bits 0 and 2, giving index 5 and value 60, while a always picks p[0] = 1.
  const FactoredBox b{{10, 20, 30, 40, 50, 60, 70, 80}, {{false, true}, {false, false}, {true, false}}};
  Inter inter;
  inter.source = Inter::Boxes{&a};
  EXPECT_EQ(inter.at(Coords{1, 1, 0}).value(), 1.0);  // all masks false: p[0]
  inter.source = Inter::Boxes{&a, &b};
  EXPECT_EQ(inter.at(Coords{1, 0, 0}).value(), 1.0 + 60.0);  // corner 0b101
  EXPECT_EQ(inter.at(Coords{0, 0, 1}).value(), 1.0 + 10.0);
  EXPECT_TRUE(IsNrError(inter.at(Coords{2, 0, 0}), ErrorKind::Internal,
                        "internal bug: banding: box mask index out of range"));
  // Axis 1 is low at cell 0, so the corner index is 2, past p's two entries.
  const FactoredBox short_p{{1, 2}, {{false}, {true}}};
  inter.source = Inter::Boxes{&short_p};
  EXPECT_TRUE(IsNrError(inter.at(Coords{0, 0}), ErrorKind::Internal,
                        "internal bug: banding: box corner index out of range"));
}

TEST(BandedIndex, FlatOfCellsAndFlatBandIndex) {
  Banded t;
  t.axes = {2, 0};
  // Axis 0 is raw feature 2 (4 cells onto 3 bands) and axis 1 is raw feature 0 (5 cells onto 4
  // bands).
  t.maps = {{0, 1, 2, 2}, {0, 0, 1, 2, 3}};
  t.counts = {3, 4};
  // Raw feature 0 is axis 1, raw 2 axis 0; raw 1 unused.
  const Cells cells = {{2, 4, 0}, {9, 9, 9}, {3, 0, 1}};
  // Row 0 has raw 2 cell 3 in band 2 and raw 0 cell 2 in band 1, so 2 × 4 + 1 = 9.
  NR_ASSERT_OK_AND_ASSIGN(const std::uint64_t first, t.flat_of_cells(cells, 0));
  EXPECT_EQ(first, 9u);  // bands (2, 1)
  // Rows 1 and 2 give bands (0, 3) and (1, 0), so 3 and 4; the per-row and batch paths agree on
  // every row.
  NR_ASSERT_OK_AND_ASSIGN(const auto all, flat_band_index(t.axes, t.maps, t.counts, cells, 3));
  EXPECT_EQ(all, (std::vector<std::uint64_t>{9, 3, 4}));
  for (std::size_t row = 0; row < 3; ++row) EXPECT_EQ(t.flat_of_cells(cells, row).value(), all[row]);

  EXPECT_TRUE(IsNrError(t.flat_of_cells(cells, 3), ErrorKind::Internal, "internal bug: banding: row cell index out of range"));
  EXPECT_TRUE(IsNrError(flat_band_index(t.axes, t.maps, t.counts, cells, 4), ErrorKind::Internal,
                        "internal bug: banding: row cell index out of range"));
  const Cells bad = {{5}, {}, {0}};
  // Raw 0 cell 5 is past its 5-entry map, and the two paths report this with different messages.
  EXPECT_TRUE(IsNrError(t.flat_of_cells(bad, 0), ErrorKind::Internal, "internal bug: banding: band map index out of range"));
  EXPECT_TRUE(IsNrError(flat_band_index(t.axes, t.maps, t.counts, bad, 1), ErrorKind::Internal,
                        "internal bug: banding: band label index out of range"));

  // No axes: every row 0; no rows: empty, the columns still checked.
  EXPECT_EQ(flat_band_index({}, {}, {}, cells, 2).value(), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(flat_band_index(t.axes, t.maps, t.counts, cells, 0).value().empty());
  // The axes name raw features 2 and 0, so an empty column list fails even with no rows.
  EXPECT_FALSE(flat_band_index(t.axes, t.maps, t.counts, Cells{}, 0).ok());
}

TEST(BandedIndex, OdometerWalksRowMajor) {
  const std::vector<std::uint64_t> extents = {2, 3};
  Odometer o(extents);
  std::vector<std::vector<std::uint64_t>> seen;
  do {
    seen.emplace_back(o.at().begin(), o.at().end());
  } while (o.next());
  ASSERT_EQ(seen.size(), 6u);
  // The last axis runs fastest, (0,0), (0,1), (0,2), (1,0), (1,1), so the fifth tuple is (1, 1).
  EXPECT_EQ(seen[4], (std::vector<std::uint64_t>{1, 1}));
}

}  // namespace
}  // namespace norva::banding
