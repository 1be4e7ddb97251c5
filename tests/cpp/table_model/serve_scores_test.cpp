/*
 * Checks that serve_scores and scores_ahead give scores bit-identical to binned_path, which is the
 * reference throughout. The first test covers numeric-only models, the second adds a categorical
 * feature given as labels or as codes, and the third covers inputs that don't fit the model. Each
 * case runs over row-major and column-major views of the same columns, over task arenas of width 1
 * and 3, and over several row counts and both scales. Every model's cache comes from table_serve
 * into a TableServeCell, and that cell is used for every call on the model.
 */
#include "core/table_model/serve_scores.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/util/parallel.hpp"
#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/table_model/serve_fixture.hpp"
#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::table_model {
namespace {

using namespace testing;
using test_support::IsNrError;
using test_support::IsOk;

TEST(ServeScores, EqualTheBinnedPathInBothLayoutsOnEveryPoolWidth) {
  // Borders are 1, 2, ..: values on them, a float either side, both zeros,
  // both ends, NaN.
  std::vector<float> pool = {kNaN, -kInf, kInf, 0.0f, -0.0f, 1e-40f, 3e38f, -3e38f, -1.0f, 100.0f};
  // The fixture draws model borders 1..nb with nb at most 7, so b = 8 also puts values above every
  // border. The pool ends with 10 + 8 × 4 = 42 entries.
  for (int b = 1; b <= 8; ++b) {
    const float v = static_cast<float>(b);
    pool.insert(pool.end(), {v, std::nextafter(v, kInf), std::nextafter(v, -kInf), v + 0.5f});
  }
  for (const std::uint64_t seed : {3u, 8u, 21u}) {
    FixtureOptions o;
    // Without the joint feature, model.grids holds only the numeric axes, so columns gets one
    // column per numeric feature.
    o.with_joint = false;
    o.seed = seed;
    TableModel model = random_fixture(o).model;
    // Seeds 3 and 21 use the Log link and seed 8 uses Logit, so the Response scale is checked
    // under both links.
    model.link = seed == 8 ? loss::Link::Logit : loss::Link::Log;
    TableServeCell cell;
    // table_serve fills cell and returns a result; the double dereference **cache reaches the
    // TableServe that every call below shares.
    const auto cache = table_serve(model, cell);
    ASSERT_TRUE(IsOk(cache));
    // Past two parallel row passes, and within one block.
    for (const std::size_t n_rows : {std::size_t{0}, std::size_t{1}, std::size_t{700}, 2 * util::kParallelRows + 77}) {
      std::vector<std::vector<float>> columns(model.grids.size(), std::vector<float>(n_rows));
      for (std::size_t j = 0; j < columns.size(); ++j) {
        // A stride of 2j+5 and the r/7 shift keep columns from walking the pool in step. For
        // example, j = 0 and r = 7 gives (35 + 1 + 0) % 42 = 36.
        for (std::size_t r = 0; r < n_rows; ++r) columns[j][r] = pool[(r * (2 * j + 5) + r / 7 + j) % pool.size()];
      }
      const RowsOfX x = rows_of(std::move(columns));
      for (const ServeScale scale : {ServeScale::Raw, ServeScale::Response}) {
        // The reference is computed once per scale from the plain columns, and every layout and
        // width is compared with it.
        const auto expected = binned_path(model, x.columns, LabelColumns{}, **cache, scale);
        ASSERT_TRUE(IsOk(expected));
        for (const bool by_rows : {true, false}) {
          for (const int width : {1, 3}) {
            // task_arena(width) caps the threads that execute may use, so width 1 runs serially
            // and width 3 lets the row passes run in parallel.
            tbb::task_arena arena(width);
            const auto got =
                arena.execute([&] { return serve_scores(model, x.view(by_rows), LabelColumns{}, **cache, scale); });
            ASSERT_TRUE(IsOk(got));
            // The comparison goes through bits_of rather than float ==, which can never hold for a
            // NaN score.
            ASSERT_EQ(bits_of(*got), bits_of(*expected))
                << "seed " << seed << " rows " << n_rows << (by_rows ? " row-major" : " column-major") << " width "
                << width;
            const auto ahead =
                arena.execute([&] { return scores_ahead(model, x.view(by_rows), LabelColumns{}, **cache, scale); });
            // scores_ahead returns an empty optional when it does not find cells ahead. Here the
            // rows fit the model, so a value is required.
            ASSERT_TRUE(ahead.has_value() && IsOk(*ahead));
            ASSERT_EQ(bits_of(**ahead), bits_of(*expected)) << "cells ahead, seed " << seed << " rows " << n_rows;
          }
        }
        // The values standing for the cells found ahead bin into those cells.
        std::optional<CellsAhead> ahead = cells_ahead_room(model, **cache, n_rows, x.columns.size(), LabelColumns{});
        ASSERT_TRUE(ahead.has_value());
        for (std::size_t item = 0; item < cells_ahead_items(*ahead); ++item) {
          find_cells_ahead(**cache, x.view(true), item, *ahead);
        }
        const auto values = values_of_cells(model, *ahead);
        ASSERT_TRUE(IsOk(values));
        ASSERT_EQ(bits_of(*binned_path(model, *values, LabelColumns{}, **cache, scale)), bits_of(*expected));
      }
    }
  }
}

TEST(ServeScores, CategoricalRowsEqualTheBinnedPathByLabelsAndCodes) {
  // After the numeric features a categorical one of two channels (a joint
  // axis) or of one channel (a plain axis).
  const std::vector<std::string> pool = {"x", "y", "z", "unseen", ""};
  const std::vector<float> values = {kNaN, -kInf, kInf, 0.0f, -0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 10.0f, 11.0f};
  for (const std::uint64_t seed : {5u, 13u, 14u}) {
    FixtureOptions o;
    o.seed = seed;
    // Seed 14 keeps channel 0 alone, so the categorical feature becomes a plain axis instead of a
    // joint one.
    o.single_channel = seed == 14;
    TableModel model = random_fixture(o).model;
    model.link = seed == 13 ? loss::Link::Logit : loss::Link::Log;
    TableServeCell cell;
    const TableServe& cache = **table_serve(model, cell);
    // Only numeric features take float columns; the categorical feature reaches the scorer through
    // labels or codes.
    const std::size_t n_x = o.n_numeric;
    for (const std::size_t n_rows : {std::size_t{0}, std::size_t{1}, std::size_t{700}, 2 * util::kParallelRows + 77}) {
      std::vector<std::vector<float>> columns(n_x, std::vector<float>(n_rows));
      std::vector<std::string> labels(n_rows);
      for (std::size_t r = 0; r < n_rows; ++r) {
        for (std::size_t j = 0; j < n_x; ++j) columns[j][r] = values[(r * (2 * j + 3) + r / 5 + j) % values.size()];
        // The pool includes "unseen" and the empty string, so labels the encoders never saw are
        // exercised.
        labels[r] = pool[(r * 7 + r / 3) % pool.size()];
      }
      const RowsOfX x = rows_of(std::move(columns));
      // Codes into a table with a label no row uses and one label twice.
      CodesColumn codes;
      codes.labels = {"spare", "z", "y", "x", "", "unseen", "x"};
      for (const std::string& label : labels) {
        // A row labelled "x" points at entry 3 when the codes so far are odd in count and at entry
        // 6 when even. The first row gets 6, the next "x" row gets 3, and so on. Both entries must
        // score the same, while other labels take their first match.
        const std::size_t at = label == "x" ? (codes.codes.size() % 2 ? 3 : 6)
                                            : static_cast<std::size_t>(
                                                  std::find(codes.labels.begin(), codes.labels.end(), label) -
                                                  codes.labels.begin());
        codes.codes.push_back(static_cast<std::uint32_t>(at));
      }
      const ServeCatsInput by_labels = labels_of({labels});
      const ServeCatsInput by_codes = std::vector<CodesColumn>{codes};
      for (const ServeScale scale : {ServeScale::Raw, ServeScale::Response}) {
        const auto expected = binned_path(model, x.columns, by_labels, cache, scale);
        ASSERT_TRUE(IsOk(expected));
        // binned_path itself must agree between codes and labels before the served paths are
        // compared with it.
        for (const ServeCatsInput* cats : {&by_labels, &by_codes}) {
          ASSERT_EQ(bits_of(*binned_path(model, x.columns, *cats, cache, scale)), bits_of(*expected));
          for (const bool by_rows : {true, false}) {
            for (const int width : {1, 3}) {
              tbb::task_arena arena(width);
              const auto got = arena.execute([&] { return serve_scores(model, x.view(by_rows), *cats, cache, scale); });
              ASSERT_TRUE(IsOk(got));
              ASSERT_EQ(bits_of(*got), bits_of(*expected))
                  << "seed " << seed << " rows " << n_rows << (cats == &by_codes ? " codes" : " labels")
                  << (by_rows ? " row-major" : " column-major") << " width " << width;
              const auto ahead = arena.execute([&] { return scores_ahead(model, x.view(by_rows), *cats, cache, scale); });
              ASSERT_TRUE(ahead.has_value() && IsOk(*ahead));
              ASSERT_EQ(bits_of(**ahead), bits_of(*expected)) << "cells ahead, seed " << seed << " rows " << n_rows;
            }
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
  const ServeCatsInput by_labels = labels_of({labels});
  // Code 7 falls outside the three labels; the rows' other codes cover x, y and z.
  const ServeCatsInput by_codes = std::vector<CodesColumn>{CodesColumn{{0, 1, 2, 0, 1, 7}, {"x", "y", "z"}}};
  struct Case {
    const char* what;
    const TableModel& model;
    const TableServe& cache;
    std::size_t n_columns;
    const ServeCatsInput& cats;
    bool ahead;  // whether cells are found ahead
  };
  // The hand model has two numeric raws before its categorical one, so it fits 2 columns. The
  // random model has 4 numeric features by default, so 3, 5 and 0 columns, or labels on a fifth
  // feature, don't fit.
  const Case cases[] = {
      {"categorical model, labels", categorical, categorical_cache, 2, by_labels, true},
      {"categorical model, codes (one outside its labels)", categorical, categorical_cache, 2, by_codes, true},
      {"categorical model, no labels", categorical, categorical_cache, 2, none, false},
      {"numeric model, too few columns", numeric, numeric_cache, 3, none, false},
      {"numeric model, too many columns", numeric, numeric_cache, 5, none, false},
      {"numeric model, labels past its features", numeric, numeric_cache, 4, by_labels, false},
      {"numeric model, no columns", numeric, numeric_cache, 0, none, false},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<float>> columns(c.n_columns);
    // Every column gets the same six rows, spanning the hand model's borders plus NaN and
    // -infinity.
    for (std::size_t j = 0; j < c.n_columns; ++j) columns[j] = {0.5f, 1.0f, 2.5f, kNaN, 3.5f, -kInf};
    const RowsOfX x = rows_of(std::move(columns));
    // The reference may be an error; then both served paths must fail with the same display text.
    const auto expected = binned_path(c.model, x.columns, c.cats, c.cache, ServeScale::Raw);
    const auto got = serve_scores(c.model, x.view(true), c.cats, c.cache, ServeScale::Raw);
    // Cells are found ahead wherever the rows fit the model; a code outside
    // its labels then takes the binned path all the same.
    const auto ahead = scores_ahead(c.model, x.view(true), c.cats, c.cache, ServeScale::Raw);
    ASSERT_EQ(ahead.has_value(), c.ahead) << c.what;
    // When no cells are found ahead, got is checked a second time, so the loop always has two
    // results.
    for (const Result<std::vector<float>>* r : {&got, ahead ? &*ahead : &got}) {
      ASSERT_EQ(r->ok(), expected.ok()) << c.what;
      if (expected.ok()) {
        EXPECT_EQ(bits_of(**r), bits_of(*expected)) << c.what;
      } else {
        EXPECT_EQ(r->error().display(), expected.error().display()) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace norva::table_model
