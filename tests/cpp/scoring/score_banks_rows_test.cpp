/*
 * Tests score_banks_rows, which scores a list of row ids against several table banks sharing one
 * grid and writes one value per (row, bank) pair, row by row. The main test derives four variants
 * from a random fixture's bank: a subset of terms, a densified table, a ragged mask and no
 * effects. It compares every output with naive_score on naive_cells under pool widths 1, 2 and 8.
 * The second test covers output size, grid sharing, row range, matrix checks on an empty row list,
 * and banks that differ only by box-free factored effects.
 */
#include "core/scoring/score_banks_rows.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::scoring {
namespace {

using namespace table_model::testing;

TEST(ScoreBanksRows, PackedAndGeneralPathsAgreeWithTheNaiveSum) {
  FixtureOptions o;
  o.seed = 31;
  o.n_rows = 2500;
  o.order2 = 5;
  o.n_factored = 3;
  o.boxes = 70;
  const Fixture f = random_fixture(o);
  const explain::TableBank& full = f.model.bank;
  ASSERT_TRUE(full.tables[o.order1].values.is_sparse());  // the first order-2 table
  // Restricted to a few tables, every table dense (the sparse one densified),
  // a ragged factored effect (one mask longer than the rest), no effects.
  explain::TableBank few = full;
  // Keeps the first two tables and the first factored effect.
  few.tables.resize(2);
  few.factored.resize(1);
  explain::TableBank dense = full;
  // The sparse order-2 table rebuilt as a dense tensor of the same shape from its dense values.
  dense.tables[o.order1].values = *Tensor::from_vec(dense.tables[o.order1].values.shape(),
                                                    *dense.tables[o.order1].values.dense_values());
  explain::TableBank ragged = full;
  // One extra cell appended to a single mask makes that effect's masks unequal in length.
  ragged.factored[0].boxes[1].low[0].push_back(true);
  explain::TableBank bare = full;
  bare.tables.clear();
  bare.factored.clear();
  const std::vector<const explain::TableBank*> banks = {&full, &few, &dense, &ragged, &bare};

  TestRng rng(4);
  std::vector<std::uint32_t> rows;
  // 3000 row ids drawn from 0..n_rows-1, so repeats within the list are also likely.
  for (int i = 0; i < 3000; ++i) rows.push_back(static_cast<std::uint32_t>(rng.between(0, o.n_rows - 1)));
  rows.push_back(rows.front());  // a repeated row

  // Row-major layout: entry p * banks + b holds row p scored by bank b.
  std::vector<double> expected(rows.size() * banks.size());
  for (std::size_t p = 0; p < rows.size(); ++p) {
    const std::vector<std::uint32_t> cells = naive_cells(f.model, f.matrix, rows[p]);
    for (std::size_t b = 0; b < banks.size(); ++b) expected[p * banks.size() + b] = naive_score(*banks[b], cells);
  }
  for (int width : {1, 2, 8}) {
    SCOPED_TRACE(width);
    // Prefilled with -7.0 so an unwritten entry would fail the comparison.
    std::vector<double> out(expected.size(), -7.0);
    tbb::task_arena arena(width);
    Status s;
    arena.execute([&] { s = score_banks_rows(banks, f.model.schema.cat_encoders.encoders, f.matrix, rows, out); });
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_EQ(out, expected);
  }
  // The sparse and the densified table score alike.
  for (std::size_t p = 0; p < rows.size(); ++p) EXPECT_EQ(expected[p * banks.size()], expected[p * banks.size() + 2]);
}

TEST(ScoreBanksRows, Checks) {
  const table_model::TableModel m = hand_model();
  const std::vector<cat::CatEncoder>& enc = m.schema.cat_encoders.encoders;
  const data::BinnedMatrix x = hand_matrix(m, {{1, 1, 0, 0}, {2, 2, 1, 1}});
  // Row 1 appears twice, at positions 0 and 2.
  const std::vector<std::uint32_t> rows = {1, 0, 1};
  std::vector<const explain::TableBank*> none;
  std::vector<double> empty;
  // With no banks the output must hold rows x 0 = 0 values, so an empty span passes and one of
  // length 1 fails.
  EXPECT_TRUE(score_banks_rows(none, enc, x, rows, empty).ok());
  std::vector<double> one(1);
  EXPECT_EQ(score_banks_rows(none, enc, x, rows, one).error().message(), "score_banks_rows out len 1 != rows 3 x banks 0");

  explain::TableBank shifted = m.bank;
  // Changing one merged border in the second bank is enough for it not to share the first bank's
  // grid.
  shifted.merged_grids[1].borders[0] = 11.0f;
  const std::vector<const explain::TableBank*> two = {&m.bank, &shifted};
  std::vector<double> out(6);
  EXPECT_EQ(score_banks_rows(two, enc, x, rows, out).error().message(),
            "score_banks_rows bank 1 does not share the first bank's grid");

  const std::vector<const explain::TableBank*> same = {&m.bank, &m.bank};
  // Row id 2 on a two-row matrix is refused as invalid input.
  const std::vector<std::uint32_t> escaping = {0, 2};
  std::vector<double> out4(4);
  const Status esc = score_banks_rows(same, enc, x, escaping, out4);
  EXPECT_EQ(esc.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(esc.error().message(), "score_banks_rows row 2 escapes 2 rows");

  // Empty rows still check the matrix.
  data::BinnedMatrix ragged = x;
  ragged.columns[0].pop_back();
  const std::vector<std::uint32_t> no_rows;
  EXPECT_EQ(score_banks_rows(same, enc, ragged, no_rows, empty).error().message(), "matrix column 0 len 1 != n_rows 2");
  EXPECT_TRUE(score_banks_rows(same, enc, x, no_rows, empty).ok());

  // A factored effect without boxes adds 0.0: the bank scores f0 + tables.
  explain::TableBank boxless = m.bank;
  boxless.factored[0].boxes.clear();
  explain::TableBank tables_only = m.bank;
  tables_only.factored.clear();
  const std::vector<const explain::TableBank*> pair = {&boxless, &tables_only};
  ASSERT_TRUE(score_banks_rows(pair, enc, x, rows, out).ok());
  // Bank 0 of the pair has an effect with no boxes, bank 1 has no effect at all; each row's two
  // values must agree.
  for (std::size_t p = 0; p < rows.size(); ++p) EXPECT_EQ(out[2 * p], out[2 * p + 1] + 0.0);
  // Positions 0 and 2 both list row 1, so their bank-0 values sit at 0 and 4.
  EXPECT_EQ(out[0], out[4]);  // row 1 listed twice
}

}  // namespace
}  // namespace norva::scoring
