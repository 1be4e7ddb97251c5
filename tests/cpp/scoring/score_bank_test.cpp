/*
 * Tests score_bank_binned, which gives each row of a binned matrix a double built from the bank's
 * f0, its effect tables and its factored box effects. score_on runs it inside a tbb arena of a
 * chosen width. The tests check a hand-summed two-row case, agreement with naive_score on random
 * fixtures for widths 1, 2 and 8, and a factored effect with 16500 boxes on 255-cell axes. They
 * also pin the chunk sizes of bank_chunk_rows and check error reporting, including the path taken
 * by tables inconsistent with their axes.
 */
#include "core/scoring/score_bank.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::scoring {
namespace {

using namespace table_model::testing;

// Output is prefilled with -1.0 and the status is captured from inside the arena; a failure is
// recorded through EXPECT_TRUE but the output is still returned.
std::vector<double> score_on(int width, const explain::TableBank& bank, const table_model::TableModel& m,
                             const data::BinnedMatrix& x) {
  std::vector<double> out(x.n_rows, -1.0);
  tbb::task_arena arena(width);
  Status s;
  arena.execute([&] { s = score_bank_binned(out, bank, m.schema.cat_encoders.encoders, x); });
  EXPECT_TRUE(s.ok()) << s.error().display();
  return out;
}

TEST(ScoreBank, HandBankAddsInBankOrder) {
  const table_model::TableModel m = hand_model();
  // Row bins -> merged cells: (raw 0, raw 1, raw 2).
  //   {3, 2, 2, 2}: model bin 3 of raw 0 lies above border 2 -> cell 2; raw 1 cell 2; joint (2, 2) cell 3
  //   {0, 1, 0, 0}: all missing on raw 0 and raw 2; raw 1 cell 1
  const data::BinnedMatrix x = hand_matrix(m, {{3, 2, 2, 2}, {0, 1, 0, 0}});
  const std::vector<double> out = score_on(2, m.bank, m, x);
  // Factored box: low bits raw 0 cell 2 -> 0, raw 1 cell 2 -> 0, raw 2 cell 3 -> 1: corner 4.
  double row0 = 0.25;
  row0 += 2.0;
  row0 += 0.1 * 2 + 0.01 * 2;
  row0 += -(2 + 10.0 * 3);
  row0 += 0.0 + 4000.0;
  // raw 0 cell 0 -> 0, raw 1 cell 1 -> low, raw 2 cell 0 -> 0: corner 2.
  double row1 = 0.25;
  row1 += 0.5;
  row1 += 0.1 * 0 + 0.01 * 1;
  row1 += -(1 + 10.0 * 0);
  row1 += 0.0 + 2000.0;
  EXPECT_EQ(out, (std::vector<double>{row0, row1}));

  // A bank holding only f0 and the merged grids scores every row as f0.
  explain::TableBank bare;
  bare.f0 = -1.5;
  bare.merged_grids = m.bank.merged_grids;
  EXPECT_EQ(score_on(1, bare, m, x), (std::vector<double>{-1.5, -1.5}));
}

TEST(ScoreBank, MatchesTheNaiveSumForEveryPoolWidth) {
  // Odd seeds use 3000 rows and even seeds 37, so both many chunks and a single short chunk are
  // covered.
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    FixtureOptions o;
    o.seed = seed;
    o.n_rows = seed % 2 ? 3000 : 37;
    o.order1 = 4;
    o.order2 = 6;
    o.order3 = 2;
    o.n_factored = 3;
    o.boxes = seed * 25;  // past one 64-bit mask word from seed 3 on
    // Seed 4 alone runs without a joint categorical axis.
    o.with_joint = seed != 4;
    const Fixture f = random_fixture(o);
    std::vector<double> naive(o.n_rows);
    for (std::size_t r = 0; r < o.n_rows; ++r) naive[r] = naive_score(f.model.bank, naive_cells(f.model, f.matrix, r));
    // Every width must reproduce the naive sum exactly, so the split into chunks never reorders
    // additions.
    for (int width : {1, 2, 8}) {
      SCOPED_TRACE(width);
      EXPECT_EQ(score_on(width, f.model.bank, f.model, f.matrix), naive);
    }
  }
}

TEST(ScoreBank, ManyBoxesOnWideAxes) {
  // 255 cells per axis and 16500 boxes: past the byte lists, the effect is
  // read through its bit sets.
  table_model::TableModel m;
  // 253 borders 0..252 give 254 value bins plus the missing bin, the 255 cells per axis.
  std::vector<float> borders;
  for (int k = 0; k < 253; ++k) borders.push_back(static_cast<float>(k));
  for (std::uint32_t r = 0; r < 3; ++r) {
    m.grids.push_back(explain::testing::grid(borders));
    m.provenance.push_back({FeatureId{r}, AxisKind::numeric()});
    m.bank.merged_grids.push_back(explain::testing::grid(borders));
  }
  TestRng rng(8);
  explain::FactoredEffect f;
  f.u = feature_set({0, 1, 2});
  for (std::uint32_t r = 0; r < 3; ++r) f.axes.push_back(axis_for(m.bank, r, false));
  for (int b = 0; b < 16500; ++b) {
    explain::FactoredBox box;
    // Eight corner values, one for each of the 2^3 corners of a three-axis box.
    for (int c = 0; c < 8; ++c) box.p.push_back(rng.unit() - 0.5);
    for (int a = 0; a < 3; ++a) {
      // Each low mask marks cells 0..cut as low, a cut drawn from 0 to 254.
      std::vector<bool> low(255);
      const std::size_t cut = rng.between(0, 254);
      for (std::size_t c = 0; c < 255; ++c) low[c] = c <= cut;
      box.low.push_back(std::move(low));
    }
    f.boxes.push_back(std::move(box));
  }
  m.bank.factored = {f};
  data::BinnedMatrix x;
  x.grids = m.grids;
  x.provenance = m.provenance;
  x.n_rows = 40;
  // Three columns of 40 random bins in 0..254, so the missing bin 0 appears as well.
  x.columns.assign(3, std::vector<std::uint8_t>(40));
  for (auto& col : x.columns) {
    for (auto& b : col) b = static_cast<std::uint8_t>(rng.between(0, 254));
  }
  std::vector<double> naive(40);
  for (std::size_t r = 0; r < 40; ++r) naive[r] = naive_score(m.bank, naive_cells(m, x, r));
  EXPECT_EQ(score_on(2, m.bank, m, x), naive);
}

TEST(ScoreBank, ChunkRows) {
  // 10 tables, 2 factored effects and 5 maps on a 4-thread pool.
  EXPECT_EQ(bank_chunk_rows(100000, 4, 17), 910u);
  EXPECT_EQ(bank_chunk_rows(8, 4, 17), 910u);
  EXPECT_EQ(bank_chunk_rows(100000, 4, 10), 1489u);
  EXPECT_EQ(bank_chunk_rows(100000, 4, 100), 256u);
  EXPECT_EQ(bank_chunk_rows(1000, 8, 100), 162u);
  EXPECT_EQ(bank_chunk_rows(0, 0, 100000), 1u);
  EXPECT_EQ(bank_chunk_rows(3, 0, 100000), 1u);
}

TEST(ScoreBank, Errors) {
  const table_model::TableModel m = hand_model();
  const std::vector<cat::CatEncoder>& enc = m.schema.cat_encoders.encoders;
  // Row 1 carries bin 5 on raw 1; later rows carry joint-axis faults.
  const data::BinnedMatrix x = hand_matrix(m, {{1, 1, 0, 0}, {1, 5, 0, 0}, {1, 1, 1, 0}, {1, 1, 2, 0}});
  std::vector<double> out(3);
  // The output length is checked against n_rows before any row is scored.
  EXPECT_EQ(score_bank_binned(out, m.bank, enc, x).error().message(), "out len 3 != n_rows 4");
  out.resize(4);
  // Faults on two rows of one chunk: the first row's is reported.
  const Status first = score_bank_binned(out, m.bank, enc, x);
  EXPECT_EQ(first.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(first.error().message(), "raw feature 1 bin 5 outside cell map");
  // Row 1 disagrees on missingness and row 2 carries bin 9 on raw 1; the earlier row's joint error
  // is the one returned.
  const data::BinnedMatrix joint_fault = hand_matrix(m, {{1, 1, 0, 0}, {1, 1, 2, 0}, {1, 9, 2, 2}});
  std::vector<double> out3(3);
  EXPECT_EQ(score_bank_binned(out3, m.bank, enc, joint_fault).error().message(),
            "joint categorical axis: channels disagree on missingness for one row");

  data::BinnedMatrix ragged = hand_matrix(m, {{1, 1, 0, 0}, {1, 1, 0, 0}, {1, 1, 0, 0}, {1, 1, 0, 0}});
  // Column 2 is one row short while the others keep four.
  ragged.columns[2].pop_back();
  EXPECT_EQ(score_bank_binned(out, m.bank, enc, ragged).error().message(), "matrix column 2 len 3 != n_rows 4");
  const auto maps = m.cell_maps();
  const data::BinnedMatrix good = hand_matrix(m, {{1, 1, 0, 0}, {2, 2, 1, 1}, {4, 0, 2, 1}, {0, 0, 0, 0}});
  // Passing only two of the three maps is refused by count before scoring.
  EXPECT_EQ(score_bank_binned_with_maps(out, m.bank, std::span(maps->maps).first(2), good).error().message(),
            "2 cell map(s) for a bank of 3 raw feature(s)");
  ASSERT_TRUE(score_bank_binned_with_maps(out, m.bank, maps->maps, good).ok());

  // A table inconsistent with its axes takes the general path and fails as
  // its own lookup does.
  explain::TableBank broken = m.bank;
  // A 2x3 zero tensor that does not fit table 1's axes; the error comes from the table's own
  // coordinate lookup.
  broken.tables[1].values = *Tensor::try_zeros(std::vector<std::size_t>{2, 3});
  EXPECT_EQ(score_bank_binned(out, broken, enc, good).error().message(), "effect-table coordinate out of range");
  broken = m.bank;
  // Shortening one low mask to two cells lets an evaluated cell fall past its end.
  broken.factored[0].boxes[0].low[2].resize(2);
  EXPECT_EQ(score_bank_binned(out, broken, enc, good).error().message(), "factored eval cell escaped low mask");

  // Zero rows with an empty output succeed.
  const data::BinnedMatrix none = hand_matrix(m, {});
  std::vector<double> empty;
  EXPECT_TRUE(score_bank_binned(empty, m.bank, enc, none).ok());
}

}  // namespace
}  // namespace norva::scoring
