/*
 * Tests TableModel's per-row explanations on random and hand-built fixtures. It covers effect
 * contributions (one per table and per factored effect) and feature contributions (each effect
 * shared equally by its features). It also covers the row, column and table cell lists these read,
 * and recentring the bank on weighted rows. Results are checked against score_bank_binned, against
 * hand-worked numbers, and across task arenas of different widths, which must give identical
 * vectors. Several cases check that a matrix or bank on other grids is refused with a fixed
 * message.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "core/scoring/score_bank.hpp"
#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::table_model {
namespace {

using namespace testing;

TEST(TableModelCells, ContributionsAddUpToTheScore) {
  FixtureOptions o;
  o.seed = 17;
  o.n_rows = 1500;
  const Fixture f = random_fixture(o);
  const TableModel& m = f.model;
  const std::size_t n = o.n_rows;
  // E counts the tables first and then the factored effects; R is the number of merged grids, one
  // feature slot each.
  const std::size_t T = m.bank.tables.size();
  const std::size_t E = T + m.bank.factored.size();
  const std::size_t R = m.bank.merged_grids.size();
  std::vector<double> scores(n);
  ASSERT_TRUE(scoring::score_bank_binned(scores, m.bank, m.schema.cat_encoders.encoders, f.matrix).ok());
  const std::vector<std::vector<std::uint32_t>> sets = m.effect_feature_sets();
  ASSERT_EQ(sets.size(), E);
  std::vector<std::vector<double>> effects_by_width;
  std::vector<std::vector<double>> features_by_width;
  // Arenas of width 1 and 8 must give the same bits, so the way work is split cannot change any
  // sum's order.
  for (int width : {1, 8}) {
    tbb::task_arena arena(width);
    arena.execute([&] {
      effects_by_width.push_back(*m.effect_contributions(f.matrix));
      features_by_width.push_back(*m.feature_contributions_in(m.bank, f.matrix));
    });
  }
  EXPECT_EQ(effects_by_width[0], effects_by_width[1]);
  EXPECT_EQ(features_by_width[0], features_by_width[1]);
  const std::vector<double>& effects = effects_by_width[0];
  const std::vector<double>& features = features_by_width[0];
  // Both results are row-major: row r's effects sit at r * E onward and its feature shares at r *
  // R onward.
  ASSERT_EQ(effects.size(), n * E);
  ASSERT_EQ(features.size(), n * R);
  for (std::size_t r = 0; r < n; ++r) {
    // Added in the scorer's order, the effects give the score exactly.
    double acc = m.bank.f0;
    for (std::size_t e = 0; e < E; ++e) acc += effects[r * E + e];
    ASSERT_EQ(acc, scores[r]) << "row " << r;
    // Each effect is shared equally among its features.
    std::vector<double> shares(R, 0.0);
    double effect_sum = 0.0;
    for (std::size_t e = 0; e < E; ++e) {
      effect_sum += effects[r * E + e];
      // E.g. an effect of 0.3 over features {0, 2} adds 0.15 to each of them.
      for (std::uint32_t id : sets[e]) shares[id] += effects[r * E + e] / static_cast<double>(sets[e].size());
    }
    double feature_sum = 0.0;
    for (std::size_t i = 0; i < R; ++i) {
      // Exact equality holds only if feature contributions use this same per-effect division and
      // add the effects in this order.
      ASSERT_EQ(features[r * R + i], shares[i]);
      feature_sum += features[r * R + i];
    }
    // Only near equality here, since regrouping the same terms by feature rounds differently.
    EXPECT_NEAR(feature_sum, effect_sum, 1e-9);
  }
}

TEST(TableModelCells, EqualSplitOfOneEffect) {
  // Row cells (2, 2, 3): table 1 reads 0.22, factored corner 4 reads 4000.
  const TableModel m = hand_model();
  const data::BinnedMatrix x = hand_matrix(m, {{3, 2, 2, 2}});
  const std::vector<double> effects = *m.effect_contributions(x);
  EXPECT_EQ(effects, (std::vector<double>{2.0, 0.1 * 2 + 0.01 * 2, -32.0, 4000.0}));
  // Keeping only table 1 leaves two effects: table 1 over features {0, 1} and the factored effect
  // over {0, 1, 2}. Features 0 and 1 each get 0.11 + 4000/3, and feature 2 gets 4000/3 alone.
  TableModel only = m;
  only.bank.tables = {m.bank.tables[1]};
  const std::vector<double> features = *only.feature_contributions_in(only.bank, x);
  const double half = (0.1 * 2 + 0.01 * 2) / 2.0;
  const double third = 4000.0 / 3.0;
  EXPECT_EQ(features, (std::vector<double>{half + third, half + third, third}));
  EXPECT_EQ(only.effect_feature_sets(), (std::vector<std::vector<std::uint32_t>>{{0, 1}, {0, 1, 2}}));
}

TEST(TableModelCells, CellListsAndTheirChecks) {
  TableModel m = hand_model();
  // Band table 0's axis: cells [0 | 1, 2] -> bands [0, 1, 1].
  m.bank.tables[0].axes[0].band_of = std::vector<std::uint32_t>{0, 1, 1};
  m.bank.tables[0].axes[0].cells = 2;
  m.bank.tables[0].values = *Tensor::from_vec(std::vector<std::size_t>{2}, {0.0, 1.0});
  m.bank.tables[0].support = m.bank.tables[0].values;
  ASSERT_TRUE(m.validate().ok());
  const data::BinnedMatrix x = hand_matrix(m, {{3, 2, 2, 2}, {0, 1, 1, 1}});
  // One cell per raw feature per row: bin rows {3, 2, 2, 2} and {0, 1, 1, 1} give cells {2, 2, 3}
  // and {0, 1, 1}.
  const auto rows = *m.row_cells(x);
  EXPECT_EQ(rows, (std::vector<std::vector<std::uint32_t>>{{2, 2, 3}, {0, 1, 1}}));
  const auto cols = *m.column_cells(x);
  // The same cells transposed: one list per feature, holding each row's cell.
  EXPECT_EQ(cols, (std::vector<std::vector<std::uint32_t>>{{2, 0}, {2, 1}, {3, 1}}));
  // Table cells read bands; factored effects get no entry.
  const auto tables = *m.table_cells(x);
  // Table 0 maps row 0's cell 2 to band 1 and row 1's cell 0 to band 0, giving {1, 0}; the
  // two-axis tables list each row's pair of cells in turn.
  EXPECT_EQ(tables, (std::vector<std::vector<std::uint32_t>>{{1, 0}, {2, 2, 0, 1}, {2, 3, 1, 1}}));

  // Row and column forms map a matrix on other grids (the merged borders
  // still among them); the checked forms refuse it.
  data::BinnedMatrix finer = x;
  // The new grid 0 adds a border at 1.5 and keeps the rest, so only the forms that need exact
  // grids refuse it.
  finer.grids[0] = explain::testing::grid({1.0f, 1.5f, 2.0f, 3.0f});
  EXPECT_TRUE(m.row_cells(finer).ok());
  EXPECT_TRUE(m.column_cells(finer).ok());
  EXPECT_EQ(m.table_cells(finer).error().message(), "matrix grids do not match tables model grids");
  EXPECT_EQ(m.effect_contributions(finer).error().message(), "matrix grids do not match tables model grids");

  explain::TableBank other = m.bank;
  // A single moved merged border is enough for feature_contributions_in to refuse the bank.
  other.merged_grids[1].borders[0] = 10.5f;
  EXPECT_EQ(m.feature_contributions_in(other, finer).error().message(), "the bank's merged grids are not this model's");

  // No effects: n × 0 contributions; no raw features: no feature contributions.
  TableModel bare = m;
  bare.bank.tables.clear();
  bare.bank.factored.clear();
  // With no effects, every row has zero entries, so the whole vector is empty.
  EXPECT_TRUE(bare.effect_contributions(x)->empty());
  TableModel none;
  data::BinnedMatrix empty_x;
  empty_x.n_rows = 3;
  // An empty model has no raw features, so even 3 rows give an empty vector.
  EXPECT_TRUE(none.feature_contributions_in(none.bank, empty_x)->empty());
  EXPECT_EQ(none.effect_contributions(empty_x)->size(), 0u);
}

TEST(TableModelCells, RecentredBankIsTheBankRemeasuredOnTheRows) {
  FixtureOptions o;
  o.seed = 29;
  o.banded = false;
  o.n_rows = 400;
  const Fixture f = random_fixture(o);
  const TableModel& m = f.model;
  std::vector<float> mass(o.n_rows);
  double total = 0.0;
  // Weights (r * 37) % 11 * 0.25 run from 0 to 2.5, some rows at zero; e.g. row 1 gives 37 % 11 =
  // 4, so 1.0. total is summed in double.
  for (std::size_t r = 0; r < mass.size(); ++r) total += (mass[r] = static_cast<float>((r * 37) % 11) * 0.25f);
  const explain::RefMeasure measure = explain::RefMeasure::product_marginals(1.0f);
  auto recentred = m.recentred_bank(f.matrix, std::span<const float>(mass), measure);
  ASSERT_TRUE(recentred.ok()) << recentred.error().display();
  const TableBank& bank = *recentred;
  // recentred_bank must equal recentre_on over column_cells of the same matrix, field by field.
  const TableBank direct =
      m.bank.recentre_on(*m.column_cells(f.matrix), std::span<const float>(mass), measure).value();
  EXPECT_EQ(bank.f0, direct.f0);
  EXPECT_TRUE(bank.tables == direct.tables);
  EXPECT_TRUE(bank.factored == direct.factored);
  EXPECT_TRUE(bank.w == measure);
  for (const explain::EffectTable& t : bank.tables) {
    double sum = 0.0;
    // Each table's support spreads the whole row mass: its entries sum to total.
    const std::vector<double> support = t.support.dense_values().value();
    for (double v : support) sum += v;
    EXPECT_NEAR(sum, total, 1e-9);
  }
  // Every row keeps its score.
  std::vector<double> before(o.n_rows);
  std::vector<double> after(o.n_rows);
  ASSERT_TRUE(scoring::score_bank_binned(before, m.bank, m.schema.cat_encoders.encoders, f.matrix).ok());
  ASSERT_TRUE(scoring::score_bank_binned(after, bank, m.schema.cat_encoders.encoders, f.matrix).ok());
  // Recentring moves mass between f0 and the effects but must leave every row's score within 1e-9.
  for (std::size_t r = 0; r < before.size(); ++r) EXPECT_NEAR(after[r], before[r], 1e-9) << r;
  // The matrix must belong to the model; a banded bank is refused.
  data::BinnedMatrix other = f.matrix;
  other.grids[0].borders.push_back(100.0f);
  // n_bins is bumped with the new border so the grid stays consistent and differs only in its
  // borders.
  ++other.grids[0].n_bins;
  auto foreign = m.recentred_bank(other, std::nullopt, measure);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().display(), "shape mismatch: matrix grids do not match tables model grids");
  TableModel banded = m;
  explain::AxisId& axis = banded.bank.tables.front().axes.front();
  std::vector<std::uint32_t> identity(axis.cells);
  for (std::uint32_t c = 0; c < axis.cells; ++c) identity[c] = c;
  // An identity band map changes no cell, yet it is refused: a band map being present is enough.
  axis.band_of = identity;
  auto refused = banded.recentred_bank(f.matrix, std::nullopt, measure);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput) << refused.error().display();
}

}  // namespace
}  // namespace norva::table_model
