/*
 * Tests building per-raw-feature cell maps, which send each model bin of an axis to a cell of the
 * bank's merged grid, and the two ways they are applied: column_cells over a whole binned matrix
 * and fill_row_cells for one row. The helpers numeric and one_axis set up a single numeric axis.
 * The tests cover the plain map's contents and its refusals, then shape checks. They compare both
 * appliers with naive_cells on a random fixture under two pool widths, and check that bad bins
 * fail only when a row is mapped.
 */
#include "core/scoring/cell_maps.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::scoring {
namespace {

using explain::testing::grid;

// One numeric provenance entry per listed raw id, in list order, so {0, 2} leaves raw 1 without an
// axis.
std::vector<AxisProvenance> numeric(std::vector<std::uint32_t> raws) {
  std::vector<AxisProvenance> p;
  for (auto r : raws) p.push_back({FeatureId{r}, AxisKind::numeric()});
  return p;
}

// Wraps one merged grid and one model grid into single-axis vectors and passes no categorical
// encoders, so only the numeric mapping is exercised.
Result<std::vector<RawCellMap>> one_axis(data::BorderGrid merged, data::BorderGrid model) {
  const std::vector<data::BorderGrid> m = {std::move(merged)};
  const std::vector<data::BorderGrid> g = {std::move(model)};
  return build_cell_maps_for(m, {}, g, numeric({0}));
}

TEST(CellMaps, PlainMapsFromTheMergedBorders) {
  // Merged border 2.0 against model borders 1, 2, 3: the five entries are one per model bin. Bin 0
  // stays cell 0, the bins up to border 2.0 land in cell 1, and the two above it land in cell 2.
  const auto maps = one_axis(grid({2.0f}), grid({1.0f, 2.0f, 3.0f}));
  ASSERT_TRUE(maps.ok());
  EXPECT_EQ((*maps)[0].plain()->cell_of_bin, (std::vector<std::uint32_t>{0, 1, 1, 2, 2}));
  EXPECT_EQ((*maps)[0].plain()->axis, 0u);

  // No merged borders and two bins: every present bin is cell 1; with a
  // single merged bin, model bin 1 already falls outside.
  EXPECT_EQ((*one_axis(grid({}), grid({1.0f, 2.0f})))[0].plain()->cell_of_bin,
            (std::vector<std::uint32_t>{0, 1, 1, 1}));
  // A default grid with only n_bins set to 1 has room for the missing cell alone.
  data::BorderGrid single;
  single.n_bins = 1;
  EXPECT_EQ(one_axis(single, grid({1.0f, 2.0f})).error().message(), "axis 0 model bin 1 maps to merged cell 1, outside 1");

  // Borders match by bit pattern: 0.0 is not -0.0.
  const auto signed_zero = one_axis(grid({0.0f}), grid({-0.0f, 1.0f}));
  ASSERT_FALSE(signed_zero.ok());
  EXPECT_EQ(signed_zero.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(signed_zero.error().message(), "merged border 0 for axis 0 is absent from model grid");

  // A model grid whose missing bin is not 0 is refused even when the borders would map.
  data::BorderGrid missing = grid({1.0f});
  missing.missing_bin = 1;
  EXPECT_EQ(one_axis(grid({}), missing).error().message(), "axis 0 missing_bin must be 0 for table scoring");
  data::BorderGrid empty = grid({});
  empty.n_bins = 0;
  EXPECT_EQ(one_axis(empty, grid({1.0f})).error().message(), "axis 0 has zero bins");
}

TEST(CellMaps, ShapeFaults) {
  // Three merged grids against two model grids, so both count checks below can be reached.
  const std::vector<data::BorderGrid> merged = {grid({}), grid({}), grid({})};
  const std::vector<data::BorderGrid> grids = {grid({1.0f}), grid({1.0f})};
  // The grid count against the provenance count is checked first, before the merged grids are
  // consulted.
  EXPECT_EQ(build_cell_maps_for(merged, {}, grids, numeric({0})).error().message(),
            "2 grid(s) but 1 provenance entries — both must be axis-indexed and equal");
  EXPECT_EQ(build_cell_maps_for(merged, {}, grids, numeric({0, 1})).error().message(),
            "table bank has 3 merged grid(s), matrix provenance implies 2 raw feature(s)");
  // Raw ids 0 and 2 only: raw 1 has no axis.
  const Result<std::vector<RawCellMap>> gap = build_cell_maps_for(merged, {}, grids, numeric({0, 2}));
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(gap.error().message(), "raw feature 1 has no axis");

  // check_cell_map_matrix needs equal counts of columns, grids and provenance entries, then every
  // column as long as n_rows; dropping the extra grid passes, and raising n_rows to 3 fails on
  // column 0.
  data::BinnedMatrix x;
  x.grids = {grid({1.0f}), grid({1.0f})};
  x.provenance = numeric({0});
  x.columns = {{0, 1}};
  x.n_rows = 2;
  EXPECT_EQ(check_cell_map_matrix(x).error().message(),
            "matrix has 1 data column(s), 2 grid(s), 1 provenance entries — all three must be axis-indexed and equal");
  x.grids.pop_back();
  EXPECT_TRUE(check_cell_map_matrix(x).ok());
  x.n_rows = 3;
  EXPECT_EQ(check_cell_map_matrix(x).error().message(), "matrix column 0 len 2 != n_rows 3");
}

TEST(CellMaps, RowsAndColumnsAgreeWithTheDefinition) {
  using namespace table_model::testing;
  FixtureOptions o;
  o.seed = 21;
  o.n_rows = 3000;
  // Seed 21 with 3000 rows gives enough rows for the parallel path to split work.
  const Fixture f = random_fixture(o);
  const auto maps = build_cell_maps_for(f.model.bank.merged_grids, f.model.schema.cat_encoders.encoders,
                                        f.matrix.grids, f.matrix.provenance);
  ASSERT_TRUE(maps.ok()) << maps.error().display();
  // A raw feature on two channels gets its joint map although its merged grid is a placeholder.
  EXPECT_NE(maps->back().joint_cat(), nullptr);
  // The column-major results of a 1-thread and a 3-thread arena must match exactly, so the
  // parallel split cannot change any cell.
  std::vector<std::vector<std::vector<std::uint32_t>>> by_width;
  for (int width : {1, 3}) {
    tbb::task_arena arena(width);
    arena.execute([&] { by_width.push_back(*column_cells(*maps, f.matrix)); });
  }
  EXPECT_EQ(by_width[0], by_width[1]);
  const auto& columns = by_width[0];
  std::vector<std::uint32_t> row(maps->size());
  // Each row is checked three ways: fill_row_cells, naive_cells and the matching entry of every
  // column from column_cells.
  for (std::size_t r = 0; r < f.matrix.n_rows; ++r) {
    ASSERT_TRUE(fill_row_cells(f.matrix.columns, *maps, r, row).ok());
    const std::vector<std::uint32_t> naive = naive_cells(f.model, f.matrix, r);
    ASSERT_EQ(row, naive) << "row " << r;
    for (std::size_t i = 0; i < row.size(); ++i) ASSERT_EQ(columns[i][r], row[i]);
  }
}

TEST(CellMaps, BadBinsFailWhenMapped) {
  using namespace table_model::testing;
  const table_model::TableModel m = hand_model();
  const auto maps = m.cell_maps();
  ASSERT_TRUE(maps.ok());
  // Bin 5 is past model grid 0 (5 bins): the maps build, the row does not.
  data::BinnedMatrix x = hand_matrix(m, {{1, 1, 0, 0}, {5, 1, 0, 0}, {1, 1, 1, 0}});
  // Prefilled with 99 so that any entry the call leaves unwritten would show.
  std::vector<std::uint32_t> out(3, 99);
  ASSERT_TRUE(fill_row_cells(x.columns, maps->maps, 0, out).ok());
  EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 1, 0}));
  // Row 1 holds bin 5 on raw 0; the maps built, so the fault surfaces only here.
  const Status bad = fill_row_cells(x.columns, maps->maps, 1, out);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(bad.error().message(), "raw feature 0 bin 5 outside cell map");
  // Maps run in parallel and the first error stored wins: one faulty map at a time.
  data::BinnedMatrix only_bin = hand_matrix(m, {{1, 1, 0, 0}, {5, 1, 0, 0}});
  EXPECT_EQ(column_cells(maps->maps, only_bin).error().message(), "raw feature 0 bin 5 outside cell map");
  data::BinnedMatrix only_joint = hand_matrix(m, {{1, 1, 0, 0}, {1, 1, 1, 0}});
  EXPECT_EQ(column_cells(maps->maps, only_joint).error().message(),
            "joint categorical axis: channels disagree on missingness for one row");
  // Row 2 holds {1, 1, 1, 0}, which the joint map refuses in the single-row path too.
  EXPECT_EQ(fill_row_cells(x.columns, maps->maps, 2, out).error().message(),
            "joint categorical axis: channels disagree on missingness for one row");
  // A short output takes the leading raw features only.
  std::vector<std::uint32_t> two(2, 99);
  ASSERT_TRUE(fill_row_cells(x.columns, maps->maps, 0, two).ok());
  EXPECT_EQ(two, (std::vector<std::uint32_t>{1, 1}));
}

}  // namespace
}  // namespace norva::scoring
