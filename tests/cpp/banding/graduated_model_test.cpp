/*
 * Tests graduated_model. It writes replacement dense values for chosen tables into a bank and
 * re-purifies the result. The model's prediction at every raw cell must equal that of the bank
 * with the new values dropped in, though values may shift between tables and the intercept f0.
 * With no updates, the given bank is returned as is. Factored effects are carried along. Bad
 * updates are refused with InvalidInput, including duplicates, out-of-range or sparse tables, and
 * a wrong or non-finite value count.
 */
#include "core/banding/graduated_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "tests/cpp/banding/table_fixture.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::banding {
namespace {

using band_test::table;
using explain::AxisId;
using explain::EffectTable;
using explain::FeatureSet;
using explain::TableBank;
using explain::Tensor;
using Labels = std::vector<std::uint32_t>;
using Updates = std::vector<GraduationUpdate>;

// Unbanded axis templates: raw 0 with four cells and raw 1 with three.
AxisId plain(std::uint32_t raw) {
  return raw == 0 ? AxisId{0, {1.0f, 2.0f}, 4, {}, {}} : AxisId{1, {5.0f}, 3, {}, {}};
}

// {0}, {1} and {0,1} over raw 0 (4 cells) and raw 1 (3 cells); optionally
// {0,1} banded on raw 0.
TableBank bank(bool banded) {
  TableBank b;
  b.f0 = 1.0;
  b.merged_grids = {{{1.0f, 2.0f}, 4, 0}, {{5.0f}, 3, 0}};
  b.w = explain::RefMeasure::product_marginals(1.0f);
  // Table 0 is {0} over four cells, and table 2 is {1} over three.
  b.tables.push_back(table({plain(0)}, {0.5, -0.5, 1, -1}, {2, 3, 4, 1}));
  if (banded) {
    AxisId a = plain(0);
    // Raw 0's four cells fold into two bands, so the banded {0,1} table has 2 × 3 = 6 values
    // instead of 12.
    a.band_of = Labels{0, 0, 1, 1};
    a.cells = 2;
    b.tables.push_back(table({a, plain(1)}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 1, 2, 3}));
  } else {
    b.tables.push_back(table({plain(0), plain(1)}, std::vector<double>(12, 0.25), std::vector<double>(12, 1.0)));
  }
  b.tables.push_back(table({plain(1)}, {0, 1, -1}, {3, 3, 4}));
  return b;
}

// Prediction at one raw cell per feature: the intercept plus each table's value at that cell.
double value_at(const TableBank& b, std::vector<std::uint32_t> x) {
  double s = b.f0;
  for (const EffectTable& t : b.tables) s += t.eval(x).value();
  return s;
}

TEST(GraduatedModel, WritesUpdatesAndRepurifies) {
  for (const bool banded : {false, true}) {
    table_model::TableModel model;
    model.bank = bank(banded);
    // Replaces all four cells of table 0.
    const Updates updates = {{0, {4, 3, 2, 1}}};
    // The model's own bank and the given bank are the same here, so only the update changes
    // anything.
    NR_ASSERT_OK_AND_ASSIGN(const table_model::TableModel out, graduated_model(model, bank(banded), updates));
    TableBank expected = bank(banded);
    // The expected bank has the raw update and no re-purification. Predictions must still match,
    // because re-purifying only moves mass between tables and f0.
    expected.tables[0].values = Tensor::from_vec(std::vector<std::size_t>{4}, {4, 3, 2, 1}).value();
    // Every cell pair of the 4 × 3 grid is checked.
    for (std::uint32_t x0 = 0; x0 < 4; ++x0) {
      for (std::uint32_t x1 = 0; x1 < 3; ++x1) {
        EXPECT_NEAR(value_at(out.bank, {x0, x1}), value_at(expected, {x0, x1}), 1e-12) << banded;
      }
    }
    // Pure again: {0}'s values have mean zero under its reference weights,
    // so the update's mean went into the intercept.
    EXPECT_NE(out.bank.f0, 1.0);
    // Re-purification neither adds nor drops tables.
    EXPECT_EQ(out.bank.tables.size(), 3u);
  }
}

TEST(GraduatedModel, EmptyUpdatesKeepTheGivenBankAndFactoredEffectsRideAlong) {
  table_model::TableModel model;
  TableBank given = bank(false);
  given.f0 = 7.0;  // not what re-purification would give
  // No updates: f0 = 7 survives, which re-purifying would have changed.
  NR_ASSERT_OK_AND_ASSIGN(const table_model::TableModel same, graduated_model(model, given, {}));
  EXPECT_EQ(same.bank.f0, 7.0);
  EXPECT_EQ(same.bank.tables, given.tables);

  explain::FactoredEffect effect;
  effect.u = FeatureSet{FeatureId{0}, FeatureId{1}, FeatureId{2}};
  given.factored.push_back(effect);
  // Updating table 2 (three cells) with a factored effect present still succeeds when every table
  // is dense.
  NR_ASSERT_OK_AND_ASSIGN(const table_model::TableModel carried, graduated_model(model, given, Updates{{2, {1, 2, 3}}}));
  ASSERT_EQ(carried.bank.factored.size(), 1u);
  EXPECT_EQ(carried.bank.factored[0], effect);

  // Banded and factored together is refused, whichever table was updated.
  TableBank both = bank(true);
  both.factored.push_back(effect);
  // The refusal comes from re-purification, even though table 2, the one updated, is unbanded.
  EXPECT_TRUE(IsNrError(graduated_model(model, both, Updates{{2, {1, 2, 3}}}), ErrorKind::InvalidInput,
                        "invalid input: repurify_bank needs an all-dense bank"));
}

TEST(GraduatedModel, UpdateErrors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TableBank with_sparse = bank(false);
  // Table 2 becomes sparse, so any update aimed at it must be refused.
  with_sparse.tables[2].values = Tensor::try_sparse_zeros(std::vector<std::size_t>{3}).value();
  struct Case {
    Updates updates;
    std::string display;
  };
  // Index 9 appears twice but is reported as out of range, so the range check comes before the
  // duplicate check. The NaN case has the right count and is still refused. Table 1 is the
  // unbanded {0,1} table of 12 cells.
  const std::vector<Case> cases = {
      {{{0, {1, 2, 3, 4}}, {0, {1, 2, 3, 4}}}, "invalid input: graduation table 0 was updated more than once"},
      {{{9, {1}}, {9, {1}}}, "invalid input: graduation table index 9 out of range"},
      {{{2, {1, 2, 3}}}, "invalid input: graduation table 2 is sparse"},
      {{{0, {1, 2, 3}}}, "invalid input: graduation table 0 received 3 finite cells, expected 4"},
      {{{0, {1, nan, 3, 4}}}, "invalid input: graduation table 0 received 4 finite cells, expected 4"},
      {{{1, {1, 2}}}, "invalid input: graduation table 1 received 2 finite cells, expected 12"},
  };
  table_model::TableModel model;
  for (const Case& c : cases) {
    EXPECT_TRUE(IsNrError(graduated_model(model, with_sparse, c.updates), ErrorKind::InvalidInput, c.display));
  }
}

}  // namespace
}  // namespace norva::banding
