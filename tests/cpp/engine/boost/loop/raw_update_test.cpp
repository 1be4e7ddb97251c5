/*
 * Checks the boosting loop's score updates against row-by-row definitions from the round fixtures.
 * update_raw adds one oblivious tree's leaf value to each row's raw score and, when given a mean
 * buffer, updates that buffer too; it either reads leaves from a precomputed map or walks the
 * tree. update_raw_split does the same for a list of map-covered rows and a list of walked rows.
 * The ensemble scorers sum a model's kept trees onto f0 and optional per-row offsets in f64. Every
 * comparison is exact, so any change to rounding or summation order fails, and every fault case
 * must leave the buffers untouched.
 */
#include "core/engine/boost/loop/raw_update.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/cpp/engine/boost/round_fixtures.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::boost {
namespace {

using testing::naive_add;
using testing::naive_leaf;
using testing::random_case;
using testing::random_scores;

// More rows than one task takes, so the passes run in parallel chunks.
constexpr std::size_t kManyRows = 40000;

// Builds a mean buffer as the unclamped exp of each score in f64. For scores beyond ±30 this is
// not the clamped value that MeanIsRecomputedAtTheClampEdge shows update_raw writes.
std::vector<double> exp_of(const std::vector<float>& raw) {
  std::vector<double> mu(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) mu[i] = std::exp(static_cast<double>(raw[i]));
  return mu;
}

// Scores in [-5, 5) with a few rows at the clamp edges of the mean.
std::vector<float> scores_with_edges(std::size_t n, std::uint64_t seed) {
  std::vector<float> raw = random_scores(n, seed, -5.0f, 5.0f);
  const float edges[] = {29.9f, -29.95f, 30.5f, -40.0f, 31.0f, -30.0f};
  // Edge scores go to rows 0, 997, 1994, 2991, 3988 and 4985, so n must exceed 4985; the tests
  // call this twice with one seed to get the same start for the expected and the actual run.
  for (std::size_t i = 0; i < std::size(edges); ++i) raw[i * 997] = edges[i];
  return raw;
}

// For every tree in the random model, both the map path and the walk path must reproduce, bit for
// bit, the scores and means that naive_add gives row by row.
TEST(UpdateRaw, MapAndWalkAgreeWithTheRowDefinition) {
  const auto c = random_case(11, kManyRows);
  for (const WeightedTree& wt : c.model.trees) {
    const ObliviousTree& tree = wt.tree;
    // A fresh start per tree, since each tree is checked on its own rather than accumulated.
    std::vector<float> expected_raw = scores_with_edges(kManyRows, 3);
    std::vector<double> expected_mu = exp_of(expected_raw);
    std::vector<std::uint8_t> map(kManyRows);
    for (std::size_t r = 0; r < kManyRows; ++r) {
      // The map holds each row's walked leaf, so the map path and the walk path must land on the
      // same leaves.
      map[r] = naive_leaf(tree, c.matrix, r);
      naive_add(expected_raw[r], expected_mu[r], tree.leaves[map[r]]);
    }
    for (const bool with_map : {true, false}) {
      std::vector<float> raw = scores_with_edges(kManyRows, 3);
      std::vector<double> mu = exp_of(raw);
      // Left empty, the optional makes update_raw walk the tree; set, it reads leaves from the
      // map.
      std::optional<std::span<const std::uint8_t>> m;
      if (with_map) m = map;
      const Status s = update_raw(raw, std::span<double>(mu), c.matrix, tree, m);
      ASSERT_TRUE(s.ok()) << s.error().display();
      EXPECT_EQ(raw, expected_raw) << "map " << with_map;
      EXPECT_EQ(mu, expected_mu) << "map " << with_map;
      // Without a mean buffer only the scores move.
      std::vector<float> plain = scores_with_edges(kManyRows, 3);
      // With no mean buffer the scores still match the run that kept means, so the score update
      // does not depend on the mean.
      ASSERT_TRUE(IsOk(update_raw(plain, std::nullopt, c.matrix, tree, m)));
      EXPECT_EQ(plain, expected_raw) << "map " << with_map;
    }
  }
}

// One row on one axis: bin 1 takes leaf 1 of a depth-1 tree.
struct OneRow {
  data::BinnedMatrix matrix;
  ObliviousTree tree;
  // Eight leaves although depth 1 reaches only two; all but leaves[1] stay zero, and tests copy
  // the matrix to add rows with the same bin.
  explicit OneRow(float leaf) {
    matrix.n_rows = 1;
    matrix.columns = {{1}};
    matrix.grids.resize(1);
    matrix.grids[0].n_bins = 3;
    matrix.grids[0].borders = {0.5f};
    matrix.provenance.resize(1);
    tree.splits = {Split{0, 1, false}};
    tree.depth = 1;
    tree.leaves.assign(8, 0.0f);
    tree.leaves[1] = leaf;
  }
};

// The mean is scaled by exp(leaf) while the old and new scores stay inside ±30. Once either one
// reaches or passes the clamp, it is recomputed as exp of the new score clamped to [-30, 30]. The
// expected values use f32 exp widened to f64, and EXPECT_EQ holds the recompute to exactly that
// value. Each case runs with and without the leaf map.
TEST(UpdateRaw, MeanIsRecomputedAtTheClampEdge) {
  struct Case {
    float raw, leaf;
    double mu;
    float expected_raw;
    double expected_mu;
  };
  // The first case seeds mu at 2, not exp(1), so the expected 2 * exp(0.5) shows that an interior
  // row is scaled rather than recomputed from its score.
  const double e = std::exp(0.5);
  const std::vector<Case> cases = {
      {1.0f, 0.5f, 2.0, 1.5f, 2.0 * e},
      // Crossing into the clamp: exp(30), not 1e13 * exp(0.2).
      {29.9f, 0.2f, 1e13, 29.9f + 0.2f, static_cast<double>(std::exp(30.0f))},
      // Leaving it from above: recomputed from the new score.
      {30.5f, -1.0f, 7.0, 29.5f, static_cast<double>(std::exp(29.5f))},
      {-40.0f, 0.0f, 123.0, -40.0f, static_cast<double>(std::exp(-30.0f))},
      {-29.5f, -0.5f, 1.0, -30.0f, static_cast<double>(std::exp(-30.0f))},
  };
  for (const Case& c : cases) {
    const OneRow f(c.leaf);
    for (const bool with_map : {true, false}) {
      std::vector<float> raw = {c.raw};
      std::vector<double> mu = {c.mu};
      // Map entry 1 equals the leaf the walk reaches, so both paths must agree.
      const std::vector<std::uint8_t> map = {1};
      std::optional<std::span<const std::uint8_t>> m;
      if (with_map) m = map;
      ASSERT_TRUE(IsOk(update_raw(raw, std::span<double>(mu), f.matrix, f.tree, m)));
      EXPECT_EQ(raw[0], c.expected_raw) << c.raw;
      EXPECT_EQ(mu[0], c.expected_mu) << c.raw << " map " << with_map;
    }
  }
}

// Rows divisible by 3 but not 9 are walked, rows divisible by 9 are in neither list, and all other
// rows are covered. The map is indexed by position in the covered list, not by row number.
TEST(UpdateRawSplit, CoveredRowsTakeTheMapWalkedRowsTheTree) {
  const auto c = random_case(5, kManyRows, 1);
  const ObliviousTree& tree = c.model.trees[0].tree;
  const std::size_t n_leaves = std::size_t{1} << tree.depth;
  std::vector<std::uint32_t> covered;
  std::vector<std::uint32_t> walked;
  std::vector<std::uint8_t> map;
  for (std::uint32_t r = 0; r < kManyRows; ++r) {
    if (r % 3 != 0) {
      covered.push_back(r);
      // A map that disagrees with the walk shows which rule a row took.
      map.push_back(static_cast<std::uint8_t>((naive_leaf(tree, c.matrix, r) + 1) % n_leaves));
    } else if (r % 9 != 0) {
      walked.push_back(r);
    }
  }
  const std::vector<float> start = random_scores(kManyRows, 8, -3.0f, 3.0f);
  std::vector<float> expected_raw = start;
  std::vector<double> expected_mu = exp_of(start);
  // Each covered row takes the map leaf at its list position p.
  for (std::size_t p = 0; p < covered.size(); ++p) {
    naive_add(expected_raw[covered[p]], expected_mu[covered[p]], tree.leaves[map[p]]);
  }
  for (const std::uint32_t r : walked) {
    naive_add(expected_raw[r], expected_mu[r], tree.leaves[naive_leaf(tree, c.matrix, r)]);
  }
  std::vector<float> raw = start;
  std::vector<double> mu = exp_of(start);
  const Status s = update_raw_split(raw, std::span<double>(mu), c.matrix, tree, map, covered, walked);
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(raw, expected_raw);  // rows in neither list kept their scores
  EXPECT_EQ(mu, expected_mu);
}

// Row 2 is listed twice as covered and once as walked, and each listing adds 0.25: 3 + 3 × 0.25 =
// 3.75. Row 0 gets one addition (1.25), and row 1 is listed nowhere and stays 2. Every row's bin
// is 1, so the walk also reaches leaf 1.
TEST(UpdateRawSplit, RepeatedRowsAddInListOrder) {
  const OneRow f(0.25f);
  data::BinnedMatrix m = f.matrix;
  m.n_rows = 3;
  m.columns = {{1, 1, 1}};
  std::vector<float> raw = {1.0f, 2.0f, 3.0f};
  const std::vector<std::uint32_t> covered = {2, 0, 2};
  const std::vector<std::uint8_t> map = {1, 1, 1};
  const std::vector<std::uint32_t> walked = {2};
  ASSERT_TRUE(IsOk(update_raw_split(raw, std::nullopt, m, f.tree, map, covered, walked)));
  EXPECT_EQ(raw, (std::vector<float>{1.25f, 2.0f, 3.75f}));
}

// Two axes, four rows; a depth-2 tree on axes 0 and 1.
struct Small {
  data::BinnedMatrix matrix;
  ObliviousTree tree;
  // Distinct leaf values let any wrong leaf show in the score.
  Small() {
    matrix.n_rows = 4;
    matrix.columns = {{1, 2, 1, 2}, {1, 1, 2, 2}};
    matrix.grids.resize(2);
    for (auto& g : matrix.grids) {
      g.n_bins = 3;
      g.borders = {0.5f};
    }
    matrix.provenance.resize(2);
    tree.splits = {Split{0, 1, false}, Split{1, 1, false}};
    tree.depth = 2;
    tree.leaves = {1, 2, 3, 4, 5, 6, 7, 8};
  }
};

// Each case starts from a fresh Small with raw at 0.5 and mu at 1.0. It must return an Internal
// error with the exact message and leave both buffers as they were, so checks on rows, leaves,
// axes and buffer lengths all run before any row is written.
TEST(UpdateRaw, FaultsAreFoundBeforeAnyRowIsWritten) {
  using Call = std::function<Status(Small&, std::vector<float>&, std::vector<double>&)>;
  struct Case {
    const char* name;
    Call call;
    std::string message;
  };
  // Gives each of the four rows a leaf in 0..3, valid for the unmodified tree.
  const std::vector<std::uint8_t> map4 = {0, 1, 2, 3};
  const std::vector<std::uint32_t> all = {0, 1, 2, 3};
  const std::vector<std::uint32_t> none;
  const std::vector<Case> cases = {
      {"map short",
       [&](Small& s, auto& raw, auto&) {
         const std::vector<std::uint8_t> map = {0, 1, 2};
         return update_raw(raw, std::nullopt, s.matrix, s.tree, std::span<const std::uint8_t>(map));
       },
       "update_raw precomputed membership row escaped"},
      {"map leaf",
       [&](Small& s, auto& raw, auto&) {
         // With four leaves, map entry 4 is one past the end.
         s.tree.leaves.resize(4);
         const std::vector<std::uint8_t> map = {0, 1, 2, 4};
         return update_raw(raw, std::nullopt, s.matrix, s.tree, std::span<const std::uint8_t>(map));
       },
       "update_raw precomputed leaf escaped"},
      {"map mu short",
       [&](Small& s, auto& raw, auto& mu) {
         // Only three mean slots for four rows; the message differs from the walked case, so the
         // map path and the walk path check mu separately.
         return update_raw(raw, std::span<double>(mu).first(3), s.matrix, s.tree,
                           std::span<const std::uint8_t>(map4));
       },
       "update_raw mu row escaped"},
      {"walk mu short",
       [&](Small& s, auto& raw, auto& mu) {
         return update_raw(raw, std::span<double>(mu).first(3), s.matrix, s.tree, std::nullopt);
       },
       "update_raw mu walk row escaped"},
      {"split axis",
       [&](Small& s, auto& raw, auto&) {
         // Axis 2 does not exist in a two-axis matrix.
         s.tree.splits[1].axis = 2;
         return update_raw(raw, std::nullopt, s.matrix, s.tree, std::nullopt);
       },
       "tree scorer: split axis out of range"},
      {"short column",
       [&](Small& s, auto& raw, auto&) {
         // Column 1 keeps three rows while the matrix claims four.
         s.matrix.columns[1].pop_back();
         return update_raw(raw, std::nullopt, s.matrix, s.tree, std::nullopt);
       },
       "tree scorer: row out of split column"},
      // Row 0 reaches leaf 3 of a tree that holds two leaves.
      {"walk leaf",
       [&](Small& s, auto& raw, auto&) {
         s.tree.leaves.resize(2);
         return update_raw(raw, std::nullopt, s.matrix, s.tree, std::nullopt);
       },
       "tree scorer: leaf index 3 escaped 0..2"},
      {"split map short",
       [&](Small& s, auto& raw, auto&) {
         // The map has three positions but all four rows are listed as covered.
         return update_raw_split(raw, std::nullopt, s.matrix, s.tree, std::span(map4).first(3), all, none);
       },
       "update_raw_split covered row escaped membership map"},
      {"split covered raw",
       [&](Small& s, auto& raw, auto&) {
         // Row 4 is past the four raw scores.
         const std::vector<std::uint32_t> rows = {0, 4};
         return update_raw_split(raw, std::nullopt, s.matrix, s.tree, map4, rows, none);
       },
       "update_raw_split covered row escaped raw"},
      {"split leaf",
       [&](Small& s, auto& raw, auto&) {
         s.tree.leaves.resize(4);
         // Leaf 7 exists in the full tree but not after the cut to four leaves.
         const std::vector<std::uint8_t> map = {0, 7, 2, 3};
         return update_raw_split(raw, std::nullopt, s.matrix, s.tree, map, all, none);
       },
       "update_raw_split leaf escaped"},
      {"split covered mu",
       [&](Small& s, auto& raw, auto& mu) {
         return update_raw_split(raw, std::span<double>(mu).first(3), s.matrix, s.tree, map4, all, none);
       },
       "update_raw_split covered mu row escaped"},
      // The covered rows are fine; the walked list's fault stops both.
      {"split walk raw",
       [&](Small& s, auto& raw, auto&) {
         // Row 1 is valid but row 4 is not.
         const std::vector<std::uint32_t> walked = {1, 4};
         return update_raw_split(raw, std::nullopt, s.matrix, s.tree, map4, all, walked);
       },
       "update_raw_split walk row escaped raw"},
      {"split walk mu",
       [&](Small& s, auto& raw, auto& mu) {
         const std::vector<std::uint32_t> covered = {0};
         const std::vector<std::uint32_t> walked = {3};
         // Covered row 0 fits the three-slot mu, but walked row 3 does not.
         return update_raw_split(raw, std::span<double>(mu).first(3), s.matrix, s.tree, map4, covered, walked);
       },
       "update_raw_split walk mu row escaped"},
  };
  for (const Case& c : cases) {
    Small s;
    std::vector<float> raw = {0.5f, 0.5f, 0.5f, 0.5f};
    std::vector<double> mu = {1.0, 1.0, 1.0, 1.0};
    const Status st = c.call(s, raw, mu);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().kind(), ErrorKind::Internal) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
    EXPECT_EQ(raw, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f})) << c.name;
    EXPECT_EQ(mu, (std::vector<double>{1.0, 1.0, 1.0, 1.0})) << c.name;
  }
}

// The expected score starts from f0 plus the row's offset in f64 and adds leaf × weight for each
// tree the mask keeps, in list order. The f64 scorer must match exactly, and both f32 forms must
// equal that sum rounded once.
TEST(EnsembleRaw, KeptTreesSummedInListOrderFromAnF64Base) {
  const auto c = random_case(21, kManyRows, 12);
  const std::vector<float> offsets = random_scores(kManyRows, 4, -1.0f, 1.0f);
  // Trees 1, 4 and 5 drop; trees past the mask's end are kept.
  const std::vector<bool> mask = {false, true, false, false, true, true, false};
  std::vector<double> expected(kManyRows);
  for (std::size_t r = 0; r < kManyRows; ++r) {
    double s = static_cast<double>(c.model.f0) + static_cast<double>(offsets[r]);
    for (std::size_t j = 0; j < c.model.trees.size(); ++j) {
      // A true entry drops tree j; a j past the mask's end is kept.
      if (j < mask.size() && mask[j]) continue;
      const WeightedTree& wt = c.model.trees[j];
      s += static_cast<double>(wt.tree.leaves[naive_leaf(wt.tree, c.matrix, r)]) * static_cast<double>(wt.weight);
    }
    expected[r] = s;
  }
  const auto raw64 = raw64_from_tree_alphas_kept(std::span<const float>(offsets), c.matrix, c.model.trees,
                                                 c.model.f0, mask);
  ASSERT_TRUE(raw64.ok()) << raw64.error().display();
  EXPECT_EQ(*raw64, expected);
  const auto raw32 =
      raw_from_tree_alphas_kept(std::span<const float>(offsets), c.matrix, c.model.trees, c.model.f0, mask);
  ASSERT_TRUE(IsOk(raw32));
  // The f32 expectation is the f64 sum rounded once, not a sum accumulated in f32.
  std::vector<float> rounded(expected.begin(), expected.end());
  EXPECT_EQ(*raw32, rounded);
  // Filled with -7 so any row the into form skipped would show.
  std::vector<float> into(kManyRows, -7.0f);
  ASSERT_TRUE(IsOk(raw_from_tree_alphas_kept_into(std::span<const float>(offsets), c.matrix, c.model.trees, c.model.f0,
                                             mask, into)
                  ));
  EXPECT_EQ(into, rounded);
}

// With no offsets and an empty mask every tree is kept, and the result must equal the model's own
// scorer over all rows in order.
TEST(EnsembleRaw, AllTreesWithoutOffsetsMatchTheModelScorer) {
  const auto c = random_case(9, 5000, 15);
  const auto raw = raw_from_tree_alphas_kept(std::nullopt, c.matrix, c.model.trees, c.model.f0, {});
  ASSERT_TRUE(IsOk(raw));
  std::vector<std::uint32_t> rows(c.matrix.n_rows);
  for (std::uint32_t r = 0; r < rows.size(); ++r) rows[r] = r;
  std::vector<float> scored(c.matrix.n_rows);
  ASSERT_TRUE(IsOk(c.model.score_trees_rows(c.matrix, rows, scored)));
  EXPECT_EQ(*raw, scored);
}

TEST(EnsembleRaw, BaseOffsetAndTreesRoundOnce) {
  // 1 + 2^-24 would round to 1 on its own; with the tree's 2^-24 the exact
  // sum 1 + 2^-23 is an f32.
  const OneRow f(0x1p-24f);
  const std::vector<WeightedTree> trees = {{1.0f, f.tree}};
  const std::vector<float> offsets = {0x1p-24f};
  const auto raw = raw_from_tree_alphas_kept(std::span<const float>(offsets), f.matrix, trees, 1.0f, {});
  ASSERT_TRUE(IsOk(raw));
  EXPECT_EQ((*raw)[0], 1.0f + 0x1p-23f);
}

// Leaf 1e30 times weight 1e30 is 1e60, finite in f64 but beyond the f32 range, so even the f64
// scorer reports an error.
TEST(EnsembleRaw, Faults) {
  const OneRow f(1e30f);
  const std::vector<WeightedTree> huge = {{1e30f, f.tree}};
  const auto overflow = raw64_from_tree_alphas_kept(std::nullopt, f.matrix, huge, 0.0f, {});
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(overflow.error().message(), "AGBM raw score is not finite/representable as f32");
  // Dropping the tree leaves a finite score.
  EXPECT_TRUE(IsOk(raw64_from_tree_alphas_kept(std::nullopt, f.matrix, huge, 0.0f, {true})));

  // Offsets are checked against the row count even when the mask drops every tree.
  const std::vector<float> no_offsets;
  const auto short_offsets =
      raw_from_tree_alphas_kept(std::span<const float>(no_offsets), f.matrix, huge, 0.0f, {true});
  ASSERT_FALSE(short_offsets.ok());
  EXPECT_EQ(short_offsets.error().message(), "refit offset row escaped");

  std::vector<float> out(2);
  // An output of two slots for one matrix row is a shape mismatch.
  const Status wrong_out = raw_from_tree_alphas_kept_into(std::nullopt, f.matrix, huge, 0.0f, {true}, out);
  ASSERT_FALSE(wrong_out.ok());
  EXPECT_EQ(wrong_out.error().display(), "shape mismatch: ensemble raw out len 2 != n_rows 1");
}

}  // namespace
}  // namespace norva::engine::boost
