/*
 * Tests the model's scoring paths against naive_raw_score from the test support, comparing float
 * bit patterns so that any change in summation order or rounding shows. score_all runs
 * score_trees_prevalidated inside a TBB arena of a chosen size. score_trees_rows scores only
 * listed rows, predict_binned applies the link, and correction_delta sums correction tables. The
 * tree-column helpers walk splits over gathered columns, and MultiClassModel produces row-major
 * raw scores and per-row probabilities. Error cases fix the kind, the exact message and which
 * check fires first.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "core/engine/mod/model.hpp"
#include "core/engine/mod/tree_columns.hpp"
#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::engine {
namespace {

using test_support::make_random_model;
using test_support::naive_raw_score;
using test_support::RandomModelOptions;

// Outputs are pre-filled with this, so a row the scorer never writes stays NaN and fails a bit
// comparison against a finite reference.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Comparing bit patterns tells -0 from 0 and one NaN payload from another, which float == does
// not.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

std::vector<float> score_all(const Model& m, const data::BinnedMatrix& x, std::optional<std::span<const float>> off,
                             int threads) {
  std::vector<float> out(x.n_rows, kNaN);
  // The arena limits the scorer's concurrency to threads, so 1 and 4 cover serial and parallel
  // runs. The status is captured by reference and checked after execute returns.
  tbb::task_arena arena(threads);
  Status s;
  arena.execute([&] { s = m.score_trees_prevalidated(x, off, out); });
  EXPECT_TRUE(s.ok()) << s.error().display();
  return out;
}

// The compiled scorer (any thread count, with and without offset), the plain
// listed-row scorer and per-tree lookups summed by the definition agree bit
// for bit, for models in each of the three layouts, with correction tables.
TEST(RowScoring, AllScorersAgreeBitForBit) {
  struct Case {
    std::string name;
    RandomModelOptions options;
  };
  const std::vector<Case> cases = {
      {"shallow", {.seed = 11, .n_axes = 7, .n_rows = 9000, .n_trees = 40, .min_depth = 1, .max_depth = 3,
                   .n_correction_tables = 2}},
      {"deep", {.seed = 12, .n_axes = 9, .n_rows = 9000, .n_trees = 40, .min_depth = 1, .max_depth = 8,
                .max_bins = 255, .n_correction_tables = 3, .missing_share = 0.3}},
      {"wide", {.seed = 13, .n_axes = 300, .n_rows = 5000, .n_trees = 60, .min_depth = 2, .max_depth = 6,
                .n_correction_tables = 1, .link = loss::Link::Log}},
      {"no correction", {.seed = 14, .n_axes = 5, .n_rows = 4097, .n_trees = 10, .max_depth = 7}},
  };
  for (const Case& c : cases) {
    const auto rc = make_random_model(c.options);
    const Model& m = rc.model;
    const auto& x = rc.matrix;
    // The model and matrix are validated first, since the scorers below are called on them
    // directly.
    ASSERT_TRUE(m.validate().ok()) << c.name << ": " << m.validate().error().display();
    ASSERT_TRUE(m.validate_binned_matrix(x).ok()) << c.name;

    // Offsets come from the case seed, so a failure reproduces with the same values.
    std::vector<float> offset(x.n_rows);
    test_support::TestRng rng(c.options.seed);
    for (float& o : offset) o = rng.uniform(-3.0f, 3.0f);

    const auto one = score_all(m, x, std::nullopt, 1);
    const auto four = score_all(m, x, std::nullopt, 4);
    const auto with_offset = score_all(m, x, std::span<const float>(offset), 3);

    // Every row is listed in descending order, so the plain scorer must write each result at its
    // row index, not at its position in the list.
    std::vector<std::uint32_t> listed(x.n_rows);
    std::iota(listed.begin(), listed.end(), 0u);
    std::reverse(listed.begin(), listed.end());
    std::vector<float> plain(x.n_rows, kNaN);
    ASSERT_TRUE(m.score_trees_rows(x, listed, plain).ok()) << c.name;

    // The offset case is compared with a reference that takes the offset itself. The offset enters
    // the base before the base is rounded to f32, as the next test shows.
    for (std::size_t r = 0; r < x.n_rows; ++r) {
      const float naive = naive_raw_score(m, x, r);
      ASSERT_EQ(bits(one[r]), bits(naive)) << c.name << " row " << r;
      ASSERT_EQ(bits(four[r]), bits(naive)) << c.name << " row " << r;
      ASSERT_EQ(bits(plain[r]), bits(naive)) << c.name << " row " << r;
      ASSERT_EQ(bits(with_offset[r]), bits(naive_raw_score(m, x, r, offset[r]))) << c.name << " row " << r;
    }
  }
}

// The base is rounded to f32 before the trees are added in f64. With
// offset 1, f0 = 2^-24 and every leaf 2^-24: f32(1 + 2^-24) = 1 (ties to
// even), then 1 + 2^-24 rounds to 1 again; a base kept in f64 would reach
// 1 + 2^-23 instead.
TEST(RowScoring, BaseIsRoundedToF32BeforeTheTrees) {
  // The model has one axis, one depth-1 tree and three rows.
  auto rc = make_random_model({.n_axes = 1, .n_rows = 3, .n_trees = 1, .max_depth = 1, .categorical_pair = false});
  Model& m = rc.model;
  const float tiny = std::ldexp(1.0f, -24);
  m.f0 = tiny;
  m.trees[0].weight = 1.0f;
  // Every slot is set, so whichever leaf a row reaches adds the same 2^-24.
  std::fill(m.trees[0].tree.leaves.begin(), m.trees[0].tree.leaves.end(), tiny);
  const std::vector<float> offset(3, 1.0f);
  for (float v : score_all(m, rc.matrix, std::span<const float>(offset), 1)) EXPECT_EQ(v, 1.0f);
  // Without an offset the base is exactly 2^-24, and adding one leaf gives exactly 2^-23.
  for (float v : score_all(m, rc.matrix, std::nullopt, 1)) EXPECT_EQ(v, 2 * tiny);
}

TEST(RowScoring, ShapeErrorsComeFirst) {
  auto rc = make_random_model({.n_rows = 10, .n_trees = 3, .max_depth = 4});
  // A tree the compiler would refuse shows that lengths are checked first.
  rc.model.trees[0].tree.depth = 9;
  std::vector<float> out(9);
  auto s = rc.model.score_trees_prevalidated(rc.matrix, std::nullopt, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(s.error().message(), "out len 9 != n_rows 10");

  out.resize(10);
  // Once out has the right length, the offset length is the next check.
  const std::vector<float> offset(11, 0.0f);
  s = rc.model.score_trees_prevalidated(rc.matrix, std::span<const float>(offset), out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "offset len 11 != n_rows 10");

  // score_trees_rows checks out against the matrix's row count, not against the number of listed
  // rows.
  s = rc.model.score_trees_rows(rc.matrix, std::vector<std::uint32_t>{0}, std::span<float>(out).first(9));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "out len 9 != n_rows 10");

  // The listed-row scorer checks the matrix first.
  auto bad = rc.matrix;
  // Only row 0 is listed but row 9 is invalid, so the whole matrix is checked, not just the listed
  // rows. predict_binned refuses the same matrix.
  bad.columns[0][9] = 255;
  s = rc.model.score_trees_rows(bad, std::vector<std::uint32_t>{0}, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::InvalidInput);
  auto p = rc.model.predict_binned(bad, std::nullopt);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind(), ErrorKind::InvalidInput);
}

TEST(RowScoring, ListedRowsOnly) {
  const auto rc = make_random_model({.n_rows = 6, .n_trees = 5, .n_correction_tables = 1});
  // -7 marks slots that must stay untouched.
  std::vector<float> out(6, -7.0f);
  // An empty list is accepted and writes nothing.
  ASSERT_TRUE(IsOk(rc.model.score_trees_rows(rc.matrix, {}, out)));
  for (float v : out) EXPECT_EQ(v, -7.0f);
  // Row 4 is listed twice; the repeat is accepted, and both listed rows match the reference.
  ASSERT_TRUE(IsOk(rc.model.score_trees_rows(rc.matrix, std::vector<std::uint32_t>{4, 1, 4}, out)));
  for (std::size_t r = 0; r < 6; ++r) {
    if (r == 1 || r == 4) {
      EXPECT_EQ(bits(out[r]), bits(naive_raw_score(rc.model, rc.matrix, r)));
    } else {
      EXPECT_EQ(out[r], -7.0f);
    }
  }
}

TEST(RowScoring, EmptyMatrixAndTreelessModel) {
  // A matrix with no rows gives a successful, empty prediction even though the model has trees.
  auto rc = make_random_model({.n_rows = 0, .n_trees = 4});
  auto p = rc.model.predict_binned(rc.matrix, std::nullopt);
  ASSERT_TRUE(IsOk(p));
  EXPECT_TRUE(p->empty());

  // Without trees a row scores its base plus its correction.
  rc = make_random_model({.n_rows = 50, .n_trees = 0, .n_correction_tables = 2});
  auto out = score_all(rc.model, rc.matrix, std::nullopt, 2);
  for (std::size_t r = 0; r < 50; ++r) {
    const double corr = *rc.model.correction_delta(test_support::row_bins(rc.matrix, r));
    // The base and the correction are summed in double and rounded once to float.
    EXPECT_EQ(out[r], static_cast<float>(static_cast<double>(rc.model.f0) + corr));
  }
}

TEST(RowScoring, PredictionsThroughTheLink) {
  // No trees and f0 = 0: the raw score of a row is its offset.
  struct Case {
    loss::Link link;
    float raw;
    float expected;
  };
  // Raw scores beyond ±30 give the value at ±30: Logit of -100 is exp(-30) and Log of 50 is
  // exp(30). Logit of 100 rounds to 1 in float, and NaN passes through Logit as NaN.
  const std::vector<Case> cases = {
      {loss::Link::Identity, -2.5f, -2.5f},
      {loss::Link::Logit, 0.0f, 0.5f},
      {loss::Link::Logit, 100.0f, 1.0f},
      {loss::Link::Logit, -100.0f, std::exp(-30.0f)},
      {loss::Link::Logit, kNaN, kNaN},
      {loss::Link::Log, 50.0f, std::exp(30.0f)},
      {loss::Link::Log, -50.0f, std::exp(-30.0f)},
      {loss::Link::Log, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    auto rc = make_random_model({.n_rows = 2, .n_trees = 0, .link = c.link});
    // With f0 zeroed and no trees, the offset alone is the raw score.
    rc.model.f0 = 0.0f;
    const std::vector<float> offset(2, c.raw);
    auto p = rc.model.predict_binned(rc.matrix, std::span<const float>(offset));
    ASSERT_TRUE(IsOk(p));
    for (float v : *p) {
      // NaN never equals itself, so it is tested with isnan.
      if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(v));
      } else {
        EXPECT_EQ(v, c.expected) << static_cast<int>(c.link) << " " << c.raw;
      }
    }
  }
}

TEST(CorrectionDelta, SumsTablesAndChecksBins) {
  Model m;
  // Each table lists axes, a shape per axis, a bin_to_cell map per axis and flat values. Table 0
  // reads axes 0 and 2 on a 2 by 3 grid, and table 1 reads axis 1 over 2 cells.
  m.correction = CorrectionBank{{
      {{0, 2}, {2, 3}, {{0, 1, 1}, {2, 1, 0, 0}}, {1, 2, 4, 8, 16, 32}},
      {{1}, {2}, {{1, 0}}, {0.5, 0.25}},
  }};
  struct Case {
    std::vector<std::uint8_t> row;
    double expected;
  };
  // Table 0 flat index = cell(axis 0) * 3 + cell(axis 2).
  const std::vector<Case> cases = {
      {{0, 0, 0}, 4 + 0.25}, {{1, 1, 1}, 16 + 0.5}, {{2, 0, 3}, 8 + 0.25}, {{0, 1, 2}, 1 + 0.5},
  };
  // Tracing {0, 0, 0}: axis 0 bin 0 is cell 0 and axis 2 bin 0 is cell 2, so the flat index 0 * 3
  // + 2 = 2 gives 4. Table 1 maps axis 1 bin 0 to cell 1, giving 0.25, so the sum is 4.25.
  for (const Case& c : cases) EXPECT_EQ(*m.correction_delta(c.row), c.expected);

  // Bin 3 lies past the three entries of axis 0's bin_to_cell, which is an InvalidInput error. A
  // row too short for axis 2 is a ShapeMismatch instead.
  auto bad = m.correction_delta(std::vector<std::uint8_t>{3, 0, 0});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(bad.error().message(), "correction: model bin 3 outside bin_to_cell for axis 0");
  bad = m.correction_delta(std::vector<std::uint8_t>{0, 0});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(bad.error().message(), "row has no axis 2 for correction lookup");

  // Tables that no validated model holds are refused, never read past.
  struct Broken {
    CorrectionTable table;
    std::string message;
  };
  // Each broken table fails as Internal. In the third, row {0, 1, 1} maps axis 0 to cell 1 and
  // axis 1 to cell 1, so the flat index 1 * 2 + 1 = 3 is one past three values. The fourth maps
  // bin 0 to the largest 32-bit cell, far past its single value.
  const std::vector<Broken> broken = {
      {{{0, 1}, {2, 2}, {{0, 1, 1}}, {1, 2, 3, 4}}, "correction bin_to_cell shorter than axes"},
      {{{0, 1}, {2}, {{0, 1, 1}, {0, 1}}, {1, 2, 3, 4}}, "correction shape shorter than axes"},
      {{{0, 1}, {2, 2}, {{1, 1, 1}, {0, 1}}, {1, 2, 3}}, "correction flat index escaped values"},
      {{{0}, {0xFFFFFFFFu}, {{0xFFFFFFFFu, 0, 0}}, {1}}, "correction flat index escaped values"},
  };
  for (const Broken& b : broken) {
    Model h;
    h.correction = CorrectionBank{{b.table}};
    auto r = h.correction_delta(std::vector<std::uint8_t>{0, 1, 1});
    ASSERT_FALSE(r.ok()) << b.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(r.error().message(), b.message);
  }

  // Without a correction bank the delta is 0, even for an empty row.
  m.correction.reset();
  EXPECT_EQ(*m.correction_delta(std::vector<std::uint8_t>{}), 0.0);
}

TEST(TreeColumns, WalkAndChecks) {
  const std::vector<std::vector<std::uint8_t>> cols = {{0, 1, 2}, {3, 0, 1}};
  const std::vector<Split> splits = {{1, 1, true}, {0, 1, false}};
  // One column is gathered per split, in split order, from the axis columns.
  auto sc = tree_split_columns(splits, cols);
  ASSERT_TRUE(IsOk(sc));
  // Row 0: axis 1 bin 3 > 1 -> 0; axis 0 bin 0 -> missing side 0. Row 1: 1, 1. Row 2: 1, 0.
  const std::vector<std::size_t> expected = {0, 3, 1};
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(*tree_leaf_index_for_row_with_columns(splits, *sc, r), expected[r]);

  ObliviousTree t;
  t.splits = splits;
  t.depth = 2;
  t.leaves = {10, 11, 12, 13, 14, 15, 16, 17};
  // Row 1 reaches slot 3, so the tree value is 13.
  EXPECT_EQ(*tree_value_for_row_with_columns(t, *sc, 1), 13.0f);

  // Axis 2 does not exist among two columns, and the error comes while gathering.
  auto out_of_range = tree_split_columns(std::vector<Split>{{2, 0, false}}, cols);
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error().message(), "tree scorer: split axis out of range");
  // One gathered column for two splits is refused. Row 3, past the three-row columns, is an
  // Internal error instead of a read.
  auto mismatch = tree_leaf_index_for_row_with_columns(splits, std::span<const BinColumn>(*sc).first(1), 0);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "tree scorer: split column count mismatch");
  auto past = tree_leaf_index_for_row_with_columns(splits, *sc, 3);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(past.error().message(), "tree scorer: row out of split column");
}

// Each class is a treeless model with its own f0 and a label c0, c1 and so on. The probability
// cases take each f0 as that class's raw score on every row.
MultiClassModel constant_classes(std::vector<float> f0s, std::size_t n_rows) {
  MultiClassModel mc;
  for (std::size_t k = 0; k < f0s.size(); ++k) {
    auto rc = make_random_model({.n_rows = n_rows, .n_trees = 0});
    rc.model.f0 = f0s[k];
    mc.classes.push_back(rc.model);
    mc.class_labels.push_back("c" + std::to_string(k));
  }
  return mc;
}

TEST(MultiClassScoring, RowMajorRawScores) {
  MultiClassModel mc;
  test_support::RandomModelCase first;
  for (std::uint64_t k = 0; k < 3; ++k) {
    // Every class uses seed 1, so all classes share the matrix, grids and provenance of first;
    // only the trees come from other seeds.
    auto rc = make_random_model({.seed = 1, .n_rows = 300, .n_trees = 8, .n_correction_tables = 1});
    // Same grids and provenance in every class; different trees.
    auto other = make_random_model({.seed = 40 + k, .n_rows = 300, .n_trees = 8});
    rc.model.trees = other.model.trees;
    for (auto& wt : rc.model.trees) {
      // Thresholds on the borrowed trees are capped at 1.
      for (auto& s : wt.tree.splits) s.bin_le = std::min<std::uint8_t>(s.bin_le, 1);
    }
    rc.model.f0 = static_cast<float>(k);
    if (k == 0) first = rc;
    mc.classes.push_back(rc.model);
    mc.class_labels.push_back(std::to_string(k));
  }
  // Results are row-major: class k of row j sits at j * 3 + k.
  auto raw = mc.predict_raw(first.matrix);
  ASSERT_TRUE(IsOk(raw));
  ASSERT_EQ(raw->size(), 300u * 3);
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t j = 0; j < 300; ++j) {
      ASSERT_EQ(bits((*raw)[j * 3 + k]), bits(naive_raw_score(mc.classes[k], first.matrix, j)));
    }
  }
  auto proba = mc.predict_proba(first.matrix);
  ASSERT_TRUE(IsOk(proba));
  for (std::size_t j = 0; j < 300; ++j) {
    float s = 0.0f;
    for (std::size_t k = 0; k < 3; ++k) s += (*proba)[j * 3 + k];
    // Each row's probabilities sum to 1 within 1e-6, allowing for float rounding.
    EXPECT_NEAR(s, 1.0f, 1e-6f);
  }
}

TEST(MultiClassScoring, ProbabilityEdgeRows) {
  struct Case {
    std::string name;
    std::vector<float> raw;
    std::vector<float> expected;
  };
  // A single NaN makes its whole row uniform. A gap of 1000 scores the same as a gap of 30.
  const std::vector<Case> cases = {
      {"equal scores", {2.0f, 2.0f, 2.0f, 2.0f}, {0.25f, 0.25f, 0.25f, 0.25f}},
      {"one NaN", {1.0f, kNaN, 3.0f}, {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f}},
      {"clamped gap", {0.0f, 1000.0f}, {std::exp(-30.0f), 1.0f}},
      // An infinite maximum is replaced by 0, so the clamp bounds the gap.
      {"infinite maximum",
       {std::numeric_limits<float>::infinity(), 0.0f},
       {std::exp(30.0f) / (std::exp(30.0f) + 1.0f), 1.0f / (std::exp(30.0f) + 1.0f)}},
  };
  for (const Case& c : cases) {
    const MultiClassModel mc = constant_classes(c.raw, 2);
    // The matrix comes from a separate default two-row model; since no class has trees, its bins
    // do not change the raw scores.
    auto p = mc.predict_proba(make_random_model({.n_rows = 2}).matrix);
    ASSERT_TRUE(p.ok()) << c.name;
    const std::size_t k = c.raw.size();
    for (std::size_t j = 0; j < 2; ++j) {
      for (std::size_t i = 0; i < k; ++i) EXPECT_EQ((*p)[j * k + i], c.expected[i]) << c.name << " " << i;
    }
  }
  // Without classes the output is empty; a foreign matrix is refused.
  MultiClassModel none;
  // With no classes the call succeeds and returns nothing.
  auto empty = none.predict_raw(make_random_model({.n_rows = 2}).matrix);
  ASSERT_TRUE(IsOk(empty));
  EXPECT_TRUE(empty->empty());
  const MultiClassModel two = constant_classes({0.0f, 1.0f}, 2);
  // A 3-column matrix against classes with 6 features is a ShapeMismatch with this exact message.
  auto foreign = make_random_model({.n_axes = 3, .n_rows = 2}).matrix;
  EXPECT_TRUE(IsNrError(two.predict_raw(foreign), ErrorKind::ShapeMismatch,
                        "shape mismatch: matrix has 3 columns, model has 6 features"));
}

}  // namespace
}  // namespace norva::engine
