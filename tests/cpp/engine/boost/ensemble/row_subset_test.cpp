/*
 * Checks row_subset, which gathers a binned matrix, its targets and its optional weights and
 * exposure by a list of row indices, with repeats allowed. It also checks the internal errors
 * raised when the target, weights, exposure or a binned column is too short for a listed row.
 */
#include "core/engine/boost/ensemble/row_subset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::boost {
namespace {

using F32s = std::optional<std::span<const float>>;

// Four rows over two numeric axes; the first axis has borders 0.5 and 1.5 and 4 bins, the second
// has 2 bins and no borders.
data::BinnedMatrix matrix3() {
  data::BinnedMatrix m;
  m.columns = {{1, 2, 3, 0}, {0, 1, 0, 1}};
  m.grids = {{{0.5f, 1.5f}, 4, 0}, {{}, 2, 0}};
  m.provenance = {{FeatureId{0}, AxisKind::numeric()}, {FeatureId{1}, AxisKind::numeric()}};
  m.n_rows = 4;
  return m;
}

TEST(RowSubset, FollowsTheRowListWithRepeats) {
  const data::BinnedMatrix m = matrix3();
  const std::vector<float> y = {10, 11, 12, 13};
  const std::vector<float> w = {1, 2, 3, 4};
  const std::vector<float> e = {0.5f, 0.6f, 0.7f, 0.8f};
  // The output follows the list order and keeps the repeats. Column 0's bins at rows 3, 1, 3 and 0
  // are 0, 2, 0 and 1.
  const std::vector<std::uint32_t> rows = {3, 1, 3, 0};
  auto got = row_subset(m, y, F32s(w), F32s(e), rows);
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(got->matrix.n_rows, 4u);
  EXPECT_EQ(got->matrix.columns, (std::vector<std::vector<std::uint8_t>>{{0, 2, 0, 1}, {1, 1, 1, 0}}));
  // Grids and provenance are carried over unchanged; only the rows are gathered.
  EXPECT_EQ(got->matrix.grids[0].borders, m.grids[0].borders);
  EXPECT_EQ(got->matrix.grids[1].n_bins, 2);
  EXPECT_EQ(got->matrix.provenance.size(), 2u);
  EXPECT_EQ(got->y, (std::vector<float>{13, 11, 13, 10}));
  EXPECT_EQ(got->weights, (std::vector<float>{4, 2, 4, 1}));
  EXPECT_EQ(got->exposure, (std::vector<float>{0.8f, 0.6f, 0.8f, 0.5f}));

  // An empty row list still succeeds. Both columns are kept with zero rows, and absent weights and
  // exposure stay absent.
  auto bare = row_subset(m, y, std::nullopt, std::nullopt, std::vector<std::uint32_t>{});
  ASSERT_TRUE(IsOk(bare));
  EXPECT_EQ(bare->matrix.n_rows, 0u);
  EXPECT_EQ(bare->matrix.columns.size(), 2u);
  EXPECT_FALSE(bare->weights || bare->exposure);
}

TEST(RowSubset, EscapedRows) {
  data::BinnedMatrix m = matrix3();
  const std::vector<float> y4 = {1, 2, 3, 4};
  const std::vector<float> y3 = {1, 2, 3};
  const std::vector<std::uint32_t> row3 = {3};
  struct Case {
    const char* what;
    std::span<const float> y;
    F32s w;
    F32s e;
    std::string want;
  };
  // Row 3 is past the end of any three-element source. The checks run in the order target,
  // weights, exposure, so when both weights and exposure are short the weight error is the one
  // reported.
  const Case cases[] = {
      {"target", y3, F32s(y4), F32s(y3), "internal bug: y subset escaped source rows"},
      {"weights before exposure", y4, F32s(y3), F32s(y3), "internal bug: weight subset escaped source rows"},
      {"exposure", y4, F32s(y4), F32s(y3), "internal bug: exposure subset escaped source rows"},
  };
  for (const Case& c : cases) {
    auto got = row_subset(m, c.y, c.w, c.e, row3);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().display(), c.want) << c.what;
  }
  // Shortening one binned column makes row 3 fall outside it, which gives the column error.
  m.columns[1].pop_back();
  auto col = row_subset(m, y4, std::nullopt, std::nullopt, row3);
  ASSERT_FALSE(col.ok());
  EXPECT_EQ(col.error().display(), "internal bug: row subset escaped binned column");
}

}  // namespace
}  // namespace norva::engine::boost
