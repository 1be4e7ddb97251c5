/*
 * Tests the serving-side binning that turns raw float columns and categorical labels or codes into
 * a BinnedMatrix, and the caches that serving reads. Numeric binning is checked against naive_bin
 * just below and at kParallelBinRows, at two arena widths. Label columns, code columns and plain
 * string columns must bin alike. Input that does not fit must name the argument in the same
 * message through every entry point, serve_scores over row- and column-major views included.
 * TableServeCell and MultiClassTableServeCell must fill once, share one cache across threads, and
 * stay empty when building fails.
 */
#include "core/table_model/serve_rows.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/table_model/serve_cache.hpp"
#include "core/table_model/serve_scores.hpp"
#include "core/util/parallel.hpp"
#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/table_model/serve_fixture.hpp"
#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::table_model {
namespace {

using namespace testing;
using test_support::IsNrError;
using test_support::IsOk;

// 1 + the borders strictly below v; NaN in the missing bin 0.
std::uint8_t naive_bin(float v, const data::BorderGrid& g) {
  // NaN is caught first, since it compares false with every border.
  if (std::isnan(v)) return 0;
  std::uint8_t below = 0;
  // Strict less-than sends a value equal to a border into the lower bin: with borders {1, 2}, 1.0
  // goes to bin 1, 1.5 and 2.0 to 2, 2.5 to 3, -inf to 1 and +inf to 3.
  for (const float b : g.borders) below += b < v ? 1 : 0;
  return static_cast<std::uint8_t>(1 + below);
}

TEST(ServeRows, NumericRowsFollowTheBorderRuleSequentialAndParallel) {
  FixtureOptions o;
  o.with_joint = false;
  o.seed = 4;
  const TableModel model = random_fixture(o).model;
  // Borders are 1, 2, ..: values on them, between them, at both ends, NaN.
  const std::vector<float> pool = {kNaN, -kInf, kInf, -1.0f, 0.0f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 7.0f, 8.0f, 100.0f};
  // Row counts one below and exactly at kParallelBinRows.
  for (const std::size_t n_rows : {kParallelBinRows - 1, kParallelBinRows}) {
    std::vector<std::vector<float>> columns(model.grids.size(), std::vector<float>(n_rows));
    for (std::size_t j = 0; j < columns.size(); ++j) {
      // The index (r * (j + 3) + j) % 13 gives each column its own stride through the pool, so the
      // columns are not copies; e.g. row 1 of column 0 reads pool[3] = -1.0.
      for (std::size_t r = 0; r < n_rows; ++r) columns[j][r] = pool[(r * (j + 3) + j) % pool.size()];
    }
    for (const int width : {1, 4}) {
      tbb::task_arena arena(width);
      // arena.execute returns the lambda's result, so binning runs inside an arena of the given
      // width.
      const auto matrix = arena.execute([&] { return serve_binned_for_tables(model, columns, nullptr, nullptr); });
      ASSERT_TRUE(IsOk(matrix));
      ASSERT_EQ(matrix->n_rows, n_rows);
      EXPECT_EQ(matrix->provenance.size(), model.provenance.size());
      for (std::size_t j = 0; j < columns.size(); ++j) {
        for (std::size_t r = 0; r < n_rows; ++r) {
          // Every cell must match the naive rule exactly, on both row counts and both widths.
          ASSERT_EQ(matrix->columns[j][r], naive_bin(columns[j][r], model.grids[j])) << "column " << j << " row " << r;
        }
      }
    }
  }
}

TEST(ServeRows, NumericRowsRefused) {
  FixtureOptions o;
  o.with_joint = false;
  const TableModel numeric = random_fixture(o).model;
  const std::vector<std::vector<float>> three(3, std::vector<float>(10, 1.0f));
  EXPECT_TRUE(IsNrError(serve_binned_for_tables(numeric, three, nullptr, nullptr), ErrorKind::ShapeMismatch,
                        "shape mismatch: x has 3 columns, tables model has 4 features"));
  std::vector<std::vector<float>> ragged(4, std::vector<float>(10, 1.0f));
  ragged[2].resize(9);
  EXPECT_TRUE(IsNrError(serve_binned_for_tables(numeric, ragged, nullptr, nullptr), ErrorKind::ShapeMismatch,
                        "shape mismatch: x column 2 len 9 != n_rows 10"));
  const TableModel categorical = hand_model();
  const std::vector<std::vector<float>> two(2, std::vector<float>(10, 1.0f));
  // The hand model has native categorical columns, so leaving out their labels is invalid input
  // rather than a shape mismatch.
  EXPECT_TRUE(IsNrError(serve_binned_tables_any(categorical, two, LabelColumns{}, nullptr), ErrorKind::InvalidInput,
                        "invalid input: model was fit with 2 native categorical column(s); pass cat_x with the raw "
                        "category labels"));
}

TEST(ServeRows, LabelsAndCodesBinAlikeOnEveryChannel) {
  const TableModel model = hand_model();
  const std::vector<std::string> labels = {"x", "y", "z", "unseen", "z", "x"};
  const std::vector<std::vector<float>> columns = {{0.5f, 1.0f, 2.5f, kNaN, 3.5f, -kInf}, {9.0f, 10.0f, 11.0f, 0, 0, 0}};
  CodesColumn codes;
  codes.labels = {"z", "unseen", "x", "y"};
  // Codes index the label list: {2, 3, 0, 1, 0, 2} reads x, y, z, unseen, z, x, the same sequence
  // as labels, from a list in another order.
  codes.codes = {2, 3, 0, 1, 0, 2};
  const ServeCatsInput by_labels = labels_of({labels});
  const ServeCatsInput by_codes = std::vector<CodesColumn>{codes};
  const auto maps = data::bin::CatServeMaps::build(model.provenance, model.schema.cat_encoders);
  ASSERT_TRUE(IsOk(maps));
  const std::vector<std::vector<std::string>> plain = {labels};
  // Form a builds without precomputed maps; b, c and d use the maps built above.
  const auto a = serve_binned_tables_any(model, columns, by_labels, nullptr);
  const auto b = serve_binned_tables_any(model, columns, by_codes, &*maps);
  const auto c = serve_binned_tables_any(model, columns, by_labels, &*maps);
  const auto d = serve_binned_for_tables(model, columns, &plain, &*maps);
  ASSERT_TRUE(IsOk(a));
  ASSERT_TRUE(IsOk(b));
  ASSERT_TRUE(IsOk(c));
  ASSERT_TRUE(IsOk(d));
  EXPECT_EQ(a->columns, b->columns);
  EXPECT_EQ(a->columns, c->columns);
  EXPECT_EQ(a->columns, d->columns);
  // The two numeric columns plus two channels of the one categorical raw feature give 4 binned
  // columns.
  ASSERT_EQ(a->columns.size(), 4u);
  // Both channels of raw 2 read the one label column: "z" is binned on each.
  EXPECT_NE(a->columns[2][2], 0);
  EXPECT_NE(a->columns[3][2], 0);
  // NaN goes to bin 0, and -inf shares bin 1 with 0.5 and 1.0.
  EXPECT_EQ((std::vector<std::uint8_t>(a->columns[0].begin(), a->columns[0].end())),
            (std::vector<std::uint8_t>{1, 1, 3, 0, 4, 1}));
}

TEST(ServeRows, LabelColumnsHoldEachLabelOnce) {
  const auto column = LabelColumn::of(std::vector<std::string>{"b", "a", "b", "", "a"});
  ASSERT_TRUE(IsOk(column));
  // Labels are kept in first-seen order, and the empty string counts as a label.
  EXPECT_EQ(column->labels, (std::vector<std::string>{"b", "a", ""}));
  EXPECT_EQ(column->codes, (std::vector<std::uint32_t>{0, 1, 0, 2, 1}));
}

// Categorical input whose columns cannot line up with the model is refused
// naming the argument that is off, alike by both forms, by the plain label
// columns of the single-pass designs and by serve_scores.
TEST(ServeRows, CategoricalInputThatDoesNotFitNamesTheArgument) {
  const TableModel model = hand_model();
  TableServeCell cell;
  // table_serve fills the cell and returns a pointer into it, hence the two dereferences.
  const TableServe& cache = **table_serve(model, cell);
  FixtureOptions o;
  o.with_joint = false;
  const TableModel numeric = random_fixture(o).model;
  TableServeCell numeric_cell;
  const TableServe& numeric_cache = **table_serve(numeric, numeric_cell);
  const std::vector<std::string> six = {"x", "y", "z", "x", "q", "y"};
  struct Case {
    const char* what;
    const TableModel& model;
    const TableServe& cache;
    std::size_t x_columns;
    std::vector<std::vector<std::string>> cat;
    const char* labels_error;  // the codes form names cat_codes instead
  };
  const Case cases[] = {
      {"x a column short", model, cache, 1, {six}, "x has 1 columns, tables model has 2 numeric features"},
      {"x a column over", model, cache, 3, {six}, "x has 3 columns, tables model has 2 numeric features"},
      {"a categorical column over, of another length", model, cache, 2, {six, {"q", "q", "q"}},
       "cat_x has 2 columns, tables model has 1 categorical features"},
      {"a categorical column short of rows", model, cache, 2, {{"x", "y", "z", "x", "q"}},
       "cat_x column 0 len 5 != n_rows 6"},
      {"no categorical column", model, cache, 2, {},
       "missing categorical raw/id column FeatureId(2)/TsEncodingId(0)"},
      {"numeric model, x a column over", numeric, numeric_cache, 5, {},
       "x has 5 columns, tables model has 4 numeric features"},
      {"numeric model, a categorical column", numeric, numeric_cache, 4, {six},
       "cat_x has 1 columns, tables model has 0 categorical features"},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<float>> columns(c.x_columns, std::vector<float>(6, 0.5f));
    const RowsOfX x = rows_of(columns);
    std::vector<CodesColumn> codes;
    for (const auto& labels : c.cat) {
      const LabelColumn column = *LabelColumn::of(labels);
      // The codes form is built from the same labels, so only the argument name can differ.
      codes.push_back({column.codes, column.labels});
    }
    const std::string by_labels = std::string("shape mismatch: ") + c.labels_error;
    std::string by_codes = by_labels;
    // The codes form's message is the label message with its first cat_x renamed cat_codes; a
    // message without cat_x stays the same.
    if (const std::size_t at = by_codes.find("cat_x"); at != std::string::npos) by_codes.replace(at, 5, "cat_codes");
    const ServeCatsInput labels = labels_of(c.cat);
    const ServeCatsInput code_columns = codes;
    EXPECT_TRUE(IsNrError(serve_binned_tables_any(c.model, columns, labels, &c.cache.cat_maps),
                          ErrorKind::ShapeMismatch, by_labels))
        << c.what;
    EXPECT_TRUE(IsNrError(serve_binned_for_tables(c.model, columns, &c.cat, nullptr), ErrorKind::ShapeMismatch,
                          by_labels))
        << c.what;
    EXPECT_TRUE(IsNrError(serve_binned_tables_any(c.model, columns, code_columns, &c.cache.cat_maps),
                          ErrorKind::ShapeMismatch, by_codes))
        << c.what;
    // serve_scores must give the same refusal whichever memory layout the rows come in.
    for (const bool by_rows : {true, false}) {
      EXPECT_TRUE(IsNrError(serve_scores(c.model, x.view(by_rows), labels, c.cache, ServeScale::Raw),
                            ErrorKind::ShapeMismatch, by_labels))
          << c.what;
      EXPECT_TRUE(IsNrError(serve_scores(c.model, x.view(by_rows), code_columns, c.cache, ServeScale::Raw),
                            ErrorKind::ShapeMismatch, by_codes))
          << c.what;
    }
  }
}

TEST(TableServeCell, ConcurrentFirstCallsShareOneCache) {
  FixtureOptions o;
  o.seed = 11;
  const Fixture f = random_fixture(o);
  TableServeCell cell;
  // The cell is empty before any call.
  EXPECT_EQ(cell.peek(), nullptr);
  std::vector<const TableServe*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // Each thread writes only its own slot of seen.
    threads.emplace_back([&, t] {
      const auto got = table_serve(f.model, cell);
      if (got.ok()) seen[t] = *got;
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(cell.peek(), nullptr);
  // Every thread got the one cache that peek now returns.
  for (const TableServe* s : seen) EXPECT_EQ(s, cell.peek());
  // The cached maps score exactly as maps built on the spot.
  EXPECT_EQ(*f.model.score_raw_with(f.matrix, std::nullopt, &cell.peek()->cell_maps),
            *f.model.score_raw_with(f.matrix, std::nullopt, nullptr));
}

TEST(TableServeCell, AFailedBuildLeavesTheCellEmpty) {
  TableModel broken = hand_model();
  broken.schema.cat_encoders.encoders.clear();  // the categorical axes lose their encoders
  TableServeCell cell;
  EXPECT_FALSE(table_serve(broken, cell).ok());
  // A failed build stores nothing in the cell.
  EXPECT_EQ(cell.peek(), nullptr);
}

TEST(MultiClassTableServe, FilledOnceWithEveryClassMapAndClassZeroLabels) {
  FixtureOptions o;
  o.seed = 12;
  const Fixture f = random_fixture(o);
  MultiClassTableModel m;
  m.classes = {f.model, f.model};
  m.class_labels = {"a", "b"};
  MultiClassTableServeCell cell;
  const auto got = multiclass_table_serve(m, cell);
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(*got, cell.peek());
  // One map set per class.
  ASSERT_EQ((*got)->cell_maps.size(), 2u);
  // A second call returns the same pointer, so the cell is filled only once.
  EXPECT_EQ(*multiclass_table_serve(m, cell), *got);
  EXPECT_EQ(*m.predict_raw_with(f.matrix, std::span<const scoring::CellMaps>((*got)->cell_maps)),
            *m.predict_raw_with(f.matrix, std::nullopt));

  MultiClassTableServeCell empty_cell;
  const auto none = multiclass_table_serve(MultiClassTableModel{}, empty_cell);
  ASSERT_FALSE(none.ok());
  // A model with no classes fails with an internal bug error, and its cell stays empty.
  EXPECT_EQ(none.error().display(), "internal bug: multiclass tables model has no classes");
  EXPECT_EQ(empty_cell.peek(), nullptr);
}

}  // namespace
}  // namespace norva::table_model
