/*
 * Checks that score_cells, which scores one row from its merged cell per raw feature, matches a
 * naive scorer bit for bit. After rounding to float it also matches the model's row scorer. The
 * test covers an empty bank and a cell vector that is too short.
 */
#include "core/explain/score_cells.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::explain {
namespace {

using namespace table_model::testing;
using test_support::IsNrError;

TEST(ScoreCells, EqualsTheRowScorersBitForBit) {
  FixtureOptions o;
  o.seed = 21;
  o.n_rows = 300;
  const Fixture f = random_fixture(o);
  const std::vector<float> scored = *f.model.score_raw_with(f.matrix, std::nullopt, nullptr);
  for (std::size_t r = 0; r < o.n_rows; ++r) {
    std::vector<std::uint32_t> cells = naive_cells(f.model, f.matrix, r);
    const double value = *score_cells(f.model.bank, cells);
    EXPECT_EQ(value, naive_score(f.model.bank, cells)) << "row " << r;
    // score_raw_with yields floats, so the double result is rounded before the exact comparison.
    EXPECT_EQ(static_cast<float>(value), scored[r]) << "row " << r;
    // Entries past the bank's features are ignored.
    cells.push_back(12345);
    EXPECT_EQ(*score_cells(f.model.bank, cells), value);
  }
}

TEST(ScoreCells, EmptyBankAndShortCells) {
  TableBank empty;
  empty.f0 = 1.5;
  // A bank without tables returns its intercept alone, even for an empty cell vector.
  EXPECT_EQ(*score_cells(empty, std::vector<std::uint32_t>{}), 1.5);
  const table_model::TableModel m = hand_model();
  // A bank with tables needs a cell for each raw feature it reads; an empty vector fails at
  // feature 0.
  EXPECT_TRUE(IsNrError(score_cells(m.bank, std::vector<std::uint32_t>{}), ErrorKind::ShapeMismatch,
                        "shape mismatch: x_cells missing raw feature 0 for table eval"));
}

}  // namespace
}  // namespace norva::explain
