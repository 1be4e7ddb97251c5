/*
 * Tests `build_design`, which lays correction tables out as the columns of a sparse design. Each
 * term's axes are split into coarse groups: a single-axis term keeps every cell, and a longer term
 * caps each axis at `coarse_width` groups. Terms sit at consecutive column offsets, and each
 * fitted row lands in one column per term. `matvec` sums a row's coefficients across terms and
 * `rmatvec` adds row values into their columns; both refuse wrong lengths. The refusal cases pin
 * which overflow, shape and mapping errors are reported and which one wins when several apply.
 */
#include "core/cell_refit/design.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/cpp/cell_refit/design_fixtures.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::cell_refit {
namespace {

using testing::identity_table;
using U32s = std::vector<std::uint32_t>;
using Columns = std::vector<std::vector<std::uint8_t>>;

TEST(BuildDesign, LaysOutTermsByCoarseGroups) {
  struct Case {
    // A table with one shape entry is on axis 0; one with two entries is on axes 0 and 1.
    std::vector<U32s> shapes;  // one table per entry, on axes 0, 1, ...
    std::uint32_t coarse_width;
    std::vector<U32s> axis_widths;
    U32s offsets;
  };
  const std::vector<Case> cases = {
      {{{256, 3}}, 24, {{24, 3}}, {0}},         // 24 x 3 = 72 columns
      {{{256, 256}}, 24, {{24, 24}}, {0}},      // the widest pair at width 24
      {{{300}}, 24, {{300}}, {0}},              // a single axis keeps every cell
      {{{5, 0}}, 24, {{5, 1}}, {0}},            // an axis without cells still has one group
      {{{0}}, 24, {{1}}, {0}},
      {{{4, 4}}, 0, {{1, 1}}, {0}},             // a zero width still gives one group
      {{{65535}}, 24, {{65535}}, {0}},          // the widest term accepted
      {{{3}, {256, 3}, {0}, {7}}, 24, {{3}, {24, 3}, {1}, {7}}, {0, 3, 75, 76}},
  };
  // Two empty columns give no rows, so only the layout is checked.
  const Columns columns(2);
  for (const Case& c : cases) {
    std::vector<engine::CorrectionTable> tables;
    for (const U32s& shape : c.shapes) tables.push_back(identity_table(shape.size() == 1 ? U32s{0} : U32s{0, 1}, shape));
    const auto d = build_design(tables, c.coarse_width, columns, {});
    ASSERT_TRUE(d.ok()) << d.error().display();
    EXPECT_EQ(d->axis_widths(), c.axis_widths);
    EXPECT_EQ(d->offsets(), c.offsets);
    U32s col_term;
    U32s widths;
    for (std::size_t t = 0; t < c.axis_widths.size(); ++t) {
      std::uint32_t w = 1;
      // A term's column count is the product of its axis group counts. In the last case this gives
      // 3, 72, 1 and 7 columns, hence offsets 0, 3, 75 and 76.
      for (std::uint32_t g : c.axis_widths[t]) w *= g;
      widths.push_back(w);
      col_term.insert(col_term.end(), w, static_cast<std::uint32_t>(t));
    }
    EXPECT_EQ(d->widths(), widths);
    EXPECT_EQ(d->col_term(), col_term);
    EXPECT_EQ(d->n_cols(), col_term.size());
    // An empty row list still gives a design, with no rows.
    EXPECT_EQ(d->n_rows(), 0u);
  }
}

TEST(BuildDesign, GroupsRunsOfNeighbouringCells) {
  const std::vector<engine::CorrectionTable> tables = {identity_table({0, 1}, {256, 3})};
  const auto d = build_design(tables, 24, Columns(2), {});
  ASSERT_TRUE(IsOk(d));
  const U32s& wide = d->cell_groups()[0][0];
  ASSERT_EQ(wide.size(), 256u);
  // floor(u * 24 / 256): cells 0..10 (the missing cell with them) share group 0.
  EXPECT_EQ(wide[0], 0u);
  // 10 * 24 / 256 = 0.94 floors to 0, while 11 * 24 / 256 = 1.03 gives group 1.
  EXPECT_EQ(wide[10], 0u);
  EXPECT_EQ(wide[11], 1u);
  // 117 * 24 / 256 = 10.97 floors to 10; 128 gives exactly 12; 255 gives 23.9, which floors to 23.
  EXPECT_EQ(wide[117], 10u);
  EXPECT_EQ(wide[128], 12u);
  EXPECT_EQ(wide[255], 23u);
  EXPECT_EQ(d->cell_groups()[0][1], (U32s{0, 1, 2}));  // fewer cells than groups: one group per cell
}

// Two terms over rows {1, 2, 4, 7} of two binned axes:
//   term 0: axis 0 alone, bins 0..4 -> cells {0, 1, 1, 2, 3}
//   term 1: axes 0 and 1, width 2 -> axis 0 cells {0,1 | 2,3}, axis 1 cells {0,1 | 2}
//           (axis 1 bins 0..3 -> cells {0, 1, 2, 2}); column = q0 * 2 + q1
struct TwoTermFixture {
  // Eight rows; only rows 1, 2, 4 and 7 are placed.
  Columns columns = {{0, 1, 2, 3, 4, 0, 1, 4}, {0, 0, 3, 1, 2, 1, 0, 0}};
  U32s rows = {1, 2, 4, 7};
  std::vector<engine::CorrectionTable> tables;
  TwoTermFixture() {
    engine::CorrectionTable single;
    single.axes = {0};
    // Bins 3 and 4 of axis 0 map to cells 2 and 3, so bin 4 still lands in the last cell.
    single.shape = {4};
    single.bin_to_cell = {{0, 1, 1, 2, 3}};
    engine::CorrectionTable pair;
    pair.axes = {0, 1};
    pair.shape = {4, 3};
    pair.bin_to_cell = {{0, 1, 1, 2, 3}, {0, 1, 2, 2}};
    tables = {single, pair};
  }
};

TEST(BuildDesign, PlacesEachRowInOneColumnPerTerm) {
  const TwoTermFixture f;
  const auto d = build_design(f.tables, 2, f.columns, f.rows);
  ASSERT_TRUE(d.ok()) << d.error().display();
  // Columns are local to each term. For example, row 4 has axis 0 bin 4, which is cell 3 and
  // column 3 of term 0. Its axis 1 bin 2 is cell 2, group 1. Axis 0 group 3 * 2 / 4 = 1 then gives
  // pair column 1 * 2 + 1 = 3.
  EXPECT_EQ(d->term_cols(), (std::vector<std::vector<std::uint16_t>>{{1, 1, 3, 3}, {0, 1, 3, 2}}));
  EXPECT_EQ(d->offsets(), (U32s{0, 4}));
  EXPECT_EQ(d->n_cols(), 8u);
  EXPECT_EQ(d->n_rows(), 4u);
  // With width 2, axis 0's 4 cells map by u * 2 / 4 to 0, 0, 1, 1, and axis 1's 3 cells map by u *
  // 2 / 3 to 0, 0, 1.
  EXPECT_EQ(d->cell_groups()[1], (std::vector<U32s>{{0, 0, 1, 1}, {0, 0, 1}}));
}

TEST(DesignProducts, SumCoefficientsPerRowAndValuesPerColumn) {
  const TwoTermFixture f;
  const auto d = build_design(f.tables, 2, f.columns, f.rows);
  ASSERT_TRUE(IsOk(d));

  const std::vector<double> beta = {1, 2, 4, 8, 16, 32, 64, 128};
  std::vector<double> fitted(4, -1.0);
  ASSERT_TRUE(IsOk(d->matvec(beta, fitted)));
  // Row 1 takes term 0 column 1 (beta 2) plus term 1 column 0 at offset 4 (beta 16).
  EXPECT_EQ(fitted, (std::vector<double>{2 + 16, 2 + 32, 8 + 128, 8 + 64}));

  const std::vector<double> v = {1, 10, 100, 1000};
  std::vector<double> sums(8, -1.0);
  ASSERT_TRUE(IsOk(d->rmatvec(v, sums)));
  // Term 0 column 1 collects rows 1 and 2 (1 + 10), and column 3 collects rows 4 and 7 (100 +
  // 1000). Each pair column gets one row, and columns 0 and 2 get none.
  EXPECT_EQ(sums, (std::vector<double>{0, 11, 0, 1100, 1, 10, 1000, 100}));
}

TEST(DesignProducts, RefuseMismatchedLengths) {
  const TwoTermFixture f;
  const auto d = build_design(f.tables, 2, f.columns, f.rows);
  ASSERT_TRUE(IsOk(d));
  std::vector<double> rows4(4), rows5(5), cols8(8), cols7(7);
  const std::vector<std::pair<Status, std::string>> cases = {
      {d->matvec(cols7, rows4), "cell-refit matvec beta len 7 != column count 8"},
      {d->matvec(cols8, rows5), "cell-refit matvec output len 5 != row count 4"},
      {d->rmatvec(rows5, cols8), "cell-refit rmatvec input len 5 != row count 4"},
      {d->rmatvec(rows4, cols7), "cell-refit rmatvec output len 7 != column count 8"},
  };
  for (const auto& [status, message] : cases) {
    ASSERT_FALSE(status.ok()) << message;
    // A length mismatch is reported as an internal error carrying exactly this text.
    EXPECT_EQ(status.error(), NrError::internal(message));
  }
}

TEST(BuildDesign, RefusesLayoutsThatDoNotFit) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  engine::CorrectionTable ragged = identity_table({0, 1}, {4, 4});
  // Two axes and two bin maps but one shape entry make the table inconsistent.
  ragged.shape.pop_back();
  struct Case {
    std::vector<engine::CorrectionTable> tables;
    std::uint32_t coarse_width;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{identity_table({0, 1, 2}, {kMax, kMax, kMax})}, kMax, "cell-refit coarse term column count overflow"},
      {{identity_table({0}, {65536})}, 24, "cell-refit support coarse width 65536 exceeds u16"},
      {{identity_table({0, 1}, {256, 256})}, 256, "cell-refit support coarse width 65536 exceeds u16"},
      {{identity_table({0}, {3}), ragged}, 24, "cell-refit table 1: axes 2, shape 1, bin_to_cell 2"},
  };
  for (const Case& c : cases) {
    const auto d = build_design(c.tables, c.coarse_width, Columns(3), {});
    ASSERT_FALSE(d.ok()) << c.message;
    EXPECT_EQ(d.error(), NrError::internal(c.message));
  }
}

TEST(BuildDesign, RefusesAColumnOffsetBeyondU32) {
  // Terms of 65,535 columns: term 65,538 would start at 65,538 x 65,535 > u32::MAX.
  // The layout is refused before any per-column buffer is sized.
  engine::CorrectionTable widest;
  widest.axes = {0};
  widest.shape = {65535};
  // An empty bin map is never read, because there are no rows to place.
  widest.bin_to_cell = {{}};
  const std::vector<engine::CorrectionTable> tables(65539, widest);
  const auto d = build_design(tables, 24, Columns(1), {});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), NrError::internal("cell-refit column offset exceeded u32"));
}

TEST(BuildDesign, RefusesRowsItCannotPlace) {
  // Each column holds 8 rows, so rows 8 and 9 are out of range, and only axes 0 and 1 exist.
  const Columns columns = {{0, 1, 2, 3, 4, 0, 1, 4}, {0, 0, 3, 1, 2, 1, 0, 0}};
  engine::CorrectionTable short_map = identity_table({0}, {4});
  short_map.bin_to_cell = {{0, 1, 2, 3}};  // no cell for bin 4
  engine::CorrectionTable escaping = identity_table({0}, {4});
  escaping.bin_to_cell = {{0, 1, 2, 3, 4}};  // cell 4 of a 4-cell axis
  engine::CorrectionTable escaping_pair = identity_table({0, 1}, {5, 4});
  escaping_pair.shape = {4, 4};  // axis 0 escapes before axis 1 is read
  escaping_pair.axes = {0, 5};
  struct Case {
    std::vector<engine::CorrectionTable> tables;
    U32s rows;
    NrError error;
  };
  const std::vector<Case> cases = {
      {{identity_table({2}, {5})}, {0}, NrError::shape_mismatch("cell-refit: data has no axis 2")},
      {{identity_table({2}, {5})}, {}, NrError::shape_mismatch("cell-refit: data has no axis 2")},
      {{identity_table({1}, {5})}, {3, 8}, NrError::shape_mismatch("cell-refit: axis 1 column shorter than rows")},
      // Rows out of order are checked by their largest, not their last.
      {{identity_table({1}, {5})}, {9, 2}, NrError::shape_mismatch("cell-refit: axis 1 column shorter than rows")},
      {{short_map}, {1, 4, 7}, NrError::invalid_input("cell-refit: bin 4 outside bin_to_cell axis 0")},
      {{escaping}, {4}, NrError::internal("cell-refit: merged cell escaped coarse groups")},
      // The first failure in term order, then axis order, then row order.
      {{identity_table({0}, {5}), short_map, identity_table({3}, {5})}, {4},
       NrError::invalid_input("cell-refit: bin 4 outside bin_to_cell axis 0")},
      {{identity_table({3}, {5}), short_map}, {4}, NrError::shape_mismatch("cell-refit: data has no axis 3")},
      {{escaping_pair}, {4}, NrError::internal("cell-refit: merged cell escaped coarse groups")},
      {{identity_table({1}, {2})}, {0, 2, 3, 4}, NrError::invalid_input("cell-refit: bin 3 outside bin_to_cell axis 1")},
  };
  for (const Case& c : cases) {
    // Every case uses width 24 and the same two columns, so only the tables and rows decide the
    // error. In the last case row 2 has axis 1 bin 3, but the map covers bins 0 and 1 only.
    const auto d = build_design(c.tables, 24, columns, c.rows);
    ASSERT_FALSE(d.ok()) << c.error.display();
    EXPECT_EQ(d.error(), c.error) << d.error().display();
  }
}

}  // namespace
}  // namespace norva::cell_refit
