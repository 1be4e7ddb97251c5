#include "core/table_model/serve_rows.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/table_model/serve_cache.hpp"
#include "core/util/parallel.hpp"
#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::table_model {
namespace {

using namespace testing;
using test_support::IsNrError;
using test_support::IsOk;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// 1 + the borders strictly below v; NaN in the missing bin 0.
std::uint8_t naive_bin(float v, const data::BorderGrid& g) {
  if (std::isnan(v)) return 0;
  std::uint8_t below = 0;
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
  for (const std::size_t n_rows : {kParallelBinRows - 1, kParallelBinRows}) {
    std::vector<std::vector<float>> columns(model.grids.size(), std::vector<float>(n_rows));
    for (std::size_t j = 0; j < columns.size(); ++j) {
      for (std::size_t r = 0; r < n_rows; ++r) columns[j][r] = pool[(r * (j + 3) + j) % pool.size()];
    }
    for (const int width : {1, 4}) {
      tbb::task_arena arena(width);
      const auto matrix = arena.execute([&] { return serve_binned_for_tables(model, columns, nullptr, nullptr); });
      ASSERT_TRUE(IsOk(matrix));
      ASSERT_EQ(matrix->n_rows, n_rows);
      EXPECT_EQ(matrix->provenance.size(), model.provenance.size());
      for (std::size_t j = 0; j < columns.size(); ++j) {
        for (std::size_t r = 0; r < n_rows; ++r) {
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
  codes.codes = {2, 3, 0, 1, 0, 2};
  // A label column past the model's categorical features is ignored.
  const ServeCatsInput by_labels = LabelColumns{std::vector<std::vector<std::string>>{labels, labels}};
  const ServeCatsInput by_codes = std::vector<CodesColumn>{codes};
  const auto maps = data::bin::CatServeMaps::build(model.provenance, model.schema.cat_encoders);
  ASSERT_TRUE(IsOk(maps));
  const auto a = serve_binned_tables_any(model, columns, by_labels, nullptr);
  const auto b = serve_binned_tables_any(model, columns, by_codes, &*maps);
  const auto c = serve_binned_tables_any(model, columns, by_labels, &*maps);
  ASSERT_TRUE(IsOk(a));
  ASSERT_TRUE(IsOk(b));
  ASSERT_TRUE(IsOk(c));
  EXPECT_EQ(a->columns, b->columns);
  EXPECT_EQ(a->columns, c->columns);
  ASSERT_EQ(a->columns.size(), 4u);
  // Both channels of raw 2 read the one label column: "z" is binned on each.
  EXPECT_NE(a->columns[2][2], 0);
  EXPECT_NE(a->columns[3][2], 0);
  EXPECT_EQ((std::vector<std::uint8_t>(a->columns[0].begin(), a->columns[0].end())),
            (std::vector<std::uint8_t>{1, 1, 3, 0, 4, 1}));
}

// Rows of x in both layouts, with the columns they hold.
struct RowsOfX {
  std::vector<std::vector<float>> columns;
  std::vector<float> row_major;
  std::vector<float> column_major;

  data::bin::RawRowsView view(bool by_rows) const {
    const std::size_t n = columns.empty() ? 0 : columns.front().size();
    const std::size_t k = columns.size();
    return by_rows ? data::bin::RawRowsView{row_major.data(), n, k, k, 1}
                   : data::bin::RawRowsView{column_major.data(), n, k, 1, n};
  }
};

RowsOfX rows_of(std::vector<std::vector<float>> columns) {
  RowsOfX x;
  const std::size_t n = columns.empty() ? 0 : columns.front().size();
  for (std::size_t r = 0; r < n; ++r) {
    for (const auto& c : columns) x.row_major.push_back(c[r]);
  }
  for (const auto& c : columns) x.column_major.insert(x.column_major.end(), c.begin(), c.end());
  x.columns = std::move(columns);
  return x;
}

std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (const float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

// The sequence serve_scores stands for: bin the columns, then score.
Result<std::vector<float>> binned_path(const TableModel& m, const std::vector<std::vector<float>>& columns,
                                       const ServeCatsInput& cats, const TableServe& cache, ServeScale scale) {
  NR_ASSIGN_OR_RETURN(const data::BinnedMatrix matrix, serve_binned_tables_any(m, columns, cats, &cache.cat_maps));
  return scale == ServeScale::Raw ? m.score_raw_with(matrix, std::nullopt, &cache.cell_maps)
                                  : m.predict_binned_with(matrix, std::nullopt, &cache.cell_maps);
}

TEST(ServeScores, EqualTheBinnedPathInBothLayoutsOnEveryPoolWidth) {
  // Borders are 1, 2, ..: values on them, a float either side, both zeros,
  // both ends, NaN.
  std::vector<float> pool = {kNaN, -kInf, kInf, 0.0f, -0.0f, 1e-40f, 3e38f, -3e38f, -1.0f, 100.0f};
  for (int b = 1; b <= 8; ++b) {
    const float v = static_cast<float>(b);
    pool.insert(pool.end(), {v, std::nextafter(v, kInf), std::nextafter(v, -kInf), v + 0.5f});
  }
  for (const std::uint64_t seed : {3u, 8u, 21u}) {
    FixtureOptions o;
    o.with_joint = false;
    o.seed = seed;
    TableModel model = random_fixture(o).model;
    model.link = seed == 8 ? loss::Link::Logit : loss::Link::Log;
    TableServeCell cell;
    const auto cache = table_serve(model, cell);
    ASSERT_TRUE(IsOk(cache));
    // Past two parallel row passes, and within one block.
    for (const std::size_t n_rows : {std::size_t{0}, std::size_t{1}, std::size_t{700}, 2 * util::kParallelRows + 77}) {
      std::vector<std::vector<float>> columns(model.grids.size(), std::vector<float>(n_rows));
      for (std::size_t j = 0; j < columns.size(); ++j) {
        for (std::size_t r = 0; r < n_rows; ++r) columns[j][r] = pool[(r * (2 * j + 5) + r / 7 + j) % pool.size()];
      }
      const RowsOfX x = rows_of(std::move(columns));
      for (const ServeScale scale : {ServeScale::Raw, ServeScale::Response}) {
        const auto expected = binned_path(model, x.columns, LabelColumns{}, **cache, scale);
        ASSERT_TRUE(IsOk(expected));
        for (const bool by_rows : {true, false}) {
          for (const int width : {1, 3}) {
            tbb::task_arena arena(width);
            const auto got =
                arena.execute([&] { return serve_scores(model, x.view(by_rows), LabelColumns{}, **cache, scale); });
            ASSERT_TRUE(IsOk(got));
            ASSERT_EQ(bits_of(*got), bits_of(*expected))
                << "seed " << seed << " rows " << n_rows << (by_rows ? " row-major" : " column-major") << " width "
                << width;
          }
        }
      }
    }
  }
}

TEST(ServeScores, OtherInputsGiveWhatTheBinnedPathGives) {
  FixtureOptions o;
  o.with_joint = false;
  const TableModel numeric = random_fixture(o).model;
  TableServeCell numeric_cell;
  const TableServe& numeric_cache = **table_serve(numeric, numeric_cell);
  const TableModel categorical = hand_model();
  TableServeCell categorical_cell;
  const TableServe& categorical_cache = **table_serve(categorical, categorical_cell);
  const std::vector<std::string> labels = {"x", "y", "z", "unseen", "z", "x"};
  const ServeCatsInput none = LabelColumns{};
  const ServeCatsInput by_labels = LabelColumns{std::vector<std::vector<std::string>>{labels}};
  const ServeCatsInput by_codes = std::vector<CodesColumn>{CodesColumn{{0, 1, 2, 0, 1, 7}, {"x", "y", "z"}}};
  struct Case {
    const char* what;
    const TableModel& model;
    const TableServe& cache;
    std::size_t n_columns;
    const ServeCatsInput& cats;
  };
  const Case cases[] = {
      {"categorical model, labels", categorical, categorical_cache, 2, by_labels},
      {"categorical model, codes (one outside its labels)", categorical, categorical_cache, 2, by_codes},
      {"categorical model, no labels", categorical, categorical_cache, 2, none},
      {"numeric model, too few columns", numeric, numeric_cache, 3, none},
      {"numeric model, too many columns", numeric, numeric_cache, 5, none},
      {"numeric model, labels past its features", numeric, numeric_cache, 4, by_labels},
      {"numeric model, no columns", numeric, numeric_cache, 0, none},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<float>> columns(c.n_columns);
    for (std::size_t j = 0; j < c.n_columns; ++j) columns[j] = {0.5f, 1.0f, 2.5f, kNaN, 3.5f, -kInf};
    const RowsOfX x = rows_of(std::move(columns));
    const auto expected = binned_path(c.model, x.columns, c.cats, c.cache, ServeScale::Raw);
    const auto got = serve_scores(c.model, x.view(true), c.cats, c.cache, ServeScale::Raw);
    ASSERT_EQ(got.ok(), expected.ok()) << c.what;
    if (expected.ok()) {
      EXPECT_EQ(bits_of(*got), bits_of(*expected)) << c.what;
    } else {
      EXPECT_EQ(got.error().display(), expected.error().display()) << c.what;
    }
  }
}

TEST(TableServeCell, ConcurrentFirstCallsShareOneCache) {
  FixtureOptions o;
  o.seed = 11;
  const Fixture f = random_fixture(o);
  TableServeCell cell;
  EXPECT_EQ(cell.peek(), nullptr);
  std::vector<const TableServe*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      const auto got = table_serve(f.model, cell);
      if (got.ok()) seen[t] = *got;
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(cell.peek(), nullptr);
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
  ASSERT_EQ((*got)->cell_maps.size(), 2u);
  EXPECT_EQ(*multiclass_table_serve(m, cell), *got);
  EXPECT_EQ(*m.predict_raw_with(f.matrix, std::span<const scoring::CellMaps>((*got)->cell_maps)),
            *m.predict_raw_with(f.matrix, std::nullopt));

  MultiClassTableServeCell empty_cell;
  const auto none = multiclass_table_serve(MultiClassTableModel{}, empty_cell);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "internal bug: multiclass tables model has no classes");
  EXPECT_EQ(empty_cell.peek(), nullptr);
}

}  // namespace
}  // namespace norva::table_model
