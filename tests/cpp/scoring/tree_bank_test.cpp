/*
 * Tests ScoringBank, which compiles a model's weighted oblivious trees into a Packed, Arena or
 * Wide layout, and the scorers that read it. score_row takes one row's bins and a base; score_tile
 * takes a list of row ids over a binned matrix with an optional per-row base. add_tree_sums adds
 * the tree products to double sums for one block of rows. The tests pin the layout choice and the
 * arena contents, and require every layout to match naive_raw_score and score_row bit for bit.
 * They also check gathered rows, sums in model order, error texts, unchecked trees, and each
 * threshold against each byte.
 */
#include "core/scoring/tree_bank.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::scoring {
namespace {

using engine::Model;
using engine::ObliviousTree;
using engine::Split;
using test_support::make_random_model;
using test_support::naive_raw_score;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Floats are compared by bit pattern, so +0 and -0 differ and identical NaNs compare equal.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Builds a tree with one split per listed axis, each at bin_le 1 with missing going left, and
// leaves numbered 1, 2, 3, ... in slot order; its depth is the number of axes.
engine::WeightedTree tree_on(std::vector<std::uint32_t> axes, float weight = 1.0f) {
  ObliviousTree t;
  for (std::uint32_t a : axes) t.splits.push_back({a, 1, true});
  t.depth = static_cast<std::uint8_t>(axes.size());
  t.leaves.resize(ObliviousTree::leaf_slots(t.depth));
  std::iota(t.leaves.begin(), t.leaves.end(), 1.0f);
  return {weight, t};
}

TEST(ScoringBank, ChoosesTheLayout) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::uint32_t>> trees;
    Layout layout;
  };
  // From these cases: depth at most 3 on axes up to 255 is packed, a depth-4 tree makes the bank
  // an arena, and any axis of 256 or more makes it wide whatever the depths.
  const std::vector<Case> cases = {
      {"no trees", {}, Layout::Packed},
      {"depth <= 3 on narrow axes", {{0}, {1, 2, 255}}, Layout::Packed},
      {"one depth-4 tree", {{0}, {1, 2, 3, 4}}, Layout::Arena},
      {"axis 256 at depth 1", {{0}, {256}}, Layout::Wide},
      {"axis 256 with a deep tree", {{0, 1, 2, 3, 4}, {256}}, Layout::Wide},
  };
  for (const Case& c : cases) {
    Model m;
    for (const auto& axes : c.trees) m.trees.push_back(tree_on(axes));
    auto bank = ScoringBank::from_model(m);
    ASSERT_TRUE(bank.ok()) << c.name;
    EXPECT_EQ(bank->layout(), c.layout) << c.name;
    EXPECT_EQ(bank->n_trees(), c.trees.size()) << c.name;
  }
}

TEST(ScoringBank, ArenaHoldsOnlyAddressableLeaves) {
  Model m;
  // The arena keeps 2^depth leaves per tree, 2 for depth 1 and 16 for depth 4, at consecutive
  // offsets 0 and 2.
  m.trees = {tree_on({0}, 0.5f), tree_on({1, 2, 3, 0}, 2.0f)};
  auto bank = ScoringBank::from_model(m);
  ASSERT_TRUE(IsOk(bank));
  ASSERT_EQ(bank->layout(), Layout::Arena);
  ASSERT_EQ(bank->arena().size(), 2u + 16u);
  EXPECT_EQ(bank->arena_trees()[0].leaf_offset, 0u);
  EXPECT_EQ(bank->arena_trees()[1].leaf_offset, 2u);
  EXPECT_EQ(bank->arena_trees()[1].depth, 4);
  // Four levels, each sending missing left, set the low four bits of the mask.
  EXPECT_EQ(bank->arena_trees()[1].missing_mask, 0x0F);
  EXPECT_EQ(bank->arena()[2], 1.0f);
  // Leaves run 1..16 for the second tree, so offset 2 holds 1.0 and offset 17 holds 16.0; alpha is
  // the tree's weight.
  EXPECT_EQ(bank->arena()[17], 16.0f);
  EXPECT_EQ(bank->arena_trees()[1].alpha, 2.0f);
}

// The same trees in all three layouts: a zero-weight depth-4 tree forces the
// arena, a zero-weight split on axis 300 the wide layout. Their products are
// +0 and leave every sum unchanged, so the scores agree bit for bit with the
// packed bank and with the definition.
TEST(ScoringBank, ThreeLayoutsScoreAlike) {
  // 301 axes so a split on axis 300 is possible; the 50 random trees use only axes 0..255 and
  // depth up to 3, so the base model stays packed.
  auto rc = make_random_model(
      {.seed = 5, .n_axes = 301, .n_rows = 3000, .n_trees = 0, .n_correction_tables = 2, .missing_share = 0.2});
  test_support::TestRng rng(99);
  for (int t = 0; t < 50; ++t) {
    std::vector<Split> splits;
    const auto depth = rng.between(1, 3);
    for (std::uint64_t l = 0; l < depth; ++l) {
      const auto axis = static_cast<std::uint32_t>(rng.between(0, 255));
      splits.push_back({axis, static_cast<std::uint8_t>(rng.between(0, rc.model.grids[axis].n_bins - 1u)),
                        (rng.next() & 1) != 0});
    }
    std::vector<float> leaves(8);
    for (float& v : leaves) v = rng.uniform(-1.0f, 1.0f);
    rc.model.trees.push_back({rng.uniform(0.1f, 2.0f), *ObliviousTree::try_new(splits, leaves, rc.model.provenance)});
  }
  // The added zero-weight tree adds +0 to every sum, so naive_raw_score of the base model remains
  // the expected value.
  Model arena = rc.model;
  arena.trees.push_back(tree_on({0, 1, 2, 3}, 0.0f));
  Model wide = rc.model;
  wide.trees.push_back(tree_on({300}, 0.0f));

  std::vector<std::uint32_t> rows(rc.matrix.n_rows);
  std::iota(rows.begin(), rows.end(), 0u);
  const std::vector<float> base(rows.size(), rc.model.f0);
  std::vector<float> expected(rows.size());
  // Expected scores come from the unmodified model, which has neither zero-weight tree.
  for (std::size_t r = 0; r < rows.size(); ++r) expected[r] = naive_raw_score(rc.model, rc.matrix, r);

  const std::vector<std::pair<const Model*, Layout>> variants = {
      {&rc.model, Layout::Packed}, {&arena, Layout::Arena}, {&wide, Layout::Wide}};
  for (const auto& [model, layout] : variants) {
    auto bank = ScoringBank::from_model(*model);
    ASSERT_TRUE(IsOk(bank));
    ASSERT_EQ(bank->layout(), layout);
    std::vector<float> out(rows.size(), kNaN);
    ASSERT_TRUE(IsOk(score_tile(*bank, rc.matrix, rows, std::span<const float>(base), out)));
    for (std::size_t r = 0; r < rows.size(); ++r) {
      ASSERT_EQ(bits(out[r]), bits(expected[r])) << static_cast<int>(layout) << " row " << r;
      // score_row with f0 as base must give the same bits as the tile.
      const auto single = bank->score_row(test_support::row_bins(rc.matrix, r), rc.model.f0);
      ASSERT_EQ(bits(*single), bits(expected[r])) << static_cast<int>(layout) << " row " << r;
    }
  }
}

// Listed rows in any order, repeated, or in a block that is not contiguous
// are gathered and score exactly as the contiguous block does; the base
// list is indexed by row id.
TEST(ScoreTile, GatheredRowsMatchContiguousRows) {
  const auto rc = make_random_model({.seed = 8, .n_axes = 12, .n_rows = 2000, .n_trees = 30, .max_depth = 8,
                                     .n_correction_tables = 2});
  auto bank = ScoringBank::from_model(rc.model);
  ASSERT_TRUE(IsOk(bank));
  std::vector<float> base(rc.matrix.n_rows);
  // A base that varies by row id, from -3 to 3, so misindexing the base would show.
  for (std::size_t r = 0; r < base.size(); ++r) base[r] = static_cast<float>(r % 7) - 3.0f;

  std::vector<std::uint32_t> all(rc.matrix.n_rows);
  std::iota(all.begin(), all.end(), 0u);
  std::vector<float> contiguous(all.size());
  ASSERT_TRUE(IsOk(score_tile(*bank, rc.matrix, all, std::span<const float>(base), contiguous)));

  std::vector<std::uint32_t> listed;
  test_support::TestRng rng(3);
  // 1500 random ids plus the first repeated, in no particular order.
  for (int k = 0; k < 1500; ++k) listed.push_back(static_cast<std::uint32_t>(rng.between(0, all.size() - 1)));
  listed.push_back(listed.front());
  std::vector<float> out(listed.size());
  ASSERT_TRUE(IsOk(score_tile(*bank, rc.matrix, listed, std::span<const float>(base), out)));
  for (std::size_t k = 0; k < listed.size(); ++k) {
    // Position k must equal row listed[k] of the contiguous run, so the base is read by row id,
    // not by position in the list.
    ASSERT_EQ(bits(out[k]), bits(contiguous[listed[k]])) << k;
  }
  for (std::size_t r = 0; r < all.size(); ++r) {
    ASSERT_EQ(bits(contiguous[r]), bits(*bank->score_row(test_support::row_bins(rc.matrix, r), base[r]))) << r;
  }
}

// The block step hands out the f64 sums: every tree's leaf × weight added
// in model order to the caller's starting value, the same products to a
// second sum when one is given.
TEST(ScoreTile, TreeSumsAreTheLookupSumsInModelOrder) {
  const auto rc = make_random_model({.seed = 9, .n_axes = 10, .n_rows = 1500, .n_trees = 21, .max_depth = 8});
  auto bank = ScoringBank::from_model(rc.model);
  ASSERT_TRUE(IsOk(bank));
  std::vector<const std::uint8_t*> cols;
  for (const auto& c : rc.matrix.columns) cols.push_back(c.data());
  // Walks the matrix in blocks of kTreeBlock rows; the last block may be shorter.
  for (std::size_t start = 0; start < rc.matrix.n_rows; start += kTreeBlock) {
    const std::size_t n = std::min<std::size_t>(kTreeBlock, rc.matrix.n_rows - start);
    std::vector<const std::uint8_t*> block;
    // Each column pointer is advanced to the block's first row.
    for (const std::uint8_t* c : cols) block.push_back(c + start);
    std::vector<double> one(n), a(n), b(n);
    // one and a start equal, so the single-sum call and the two-sum call must agree; b starts
    // elsewhere to show it gets the same products.
    for (std::size_t r = 0; r < n; ++r) one[r] = a[r] = 0.25 * static_cast<double>(r % 5);
    for (std::size_t r = 0; r < n; ++r) b[r] = -1e-3 * static_cast<double>(r);
    add_tree_sums(*bank, block.data(), n, one.data());
    add_tree_sums(*bank, block.data(), n, a.data(), b.data());
    for (std::size_t r = 0; r < n; ++r) {
      const std::vector<std::uint8_t> row = test_support::row_bins(rc.matrix, start + r);
      double want_a = 0.25 * static_cast<double>(r % 5);
      double want_b = -1e-3 * static_cast<double>(r);
      for (const engine::WeightedTree& wt : rc.model.trees) {
        // Each tree's float leaf and float weight are widened to double before multiplying, then
        // added in model order.
        const double x = static_cast<double>(*wt.tree.lookup(row)) * static_cast<double>(wt.weight);
        want_a += x;
        want_b += x;
      }
      ASSERT_EQ(std::bit_cast<std::uint64_t>(one[r]), std::bit_cast<std::uint64_t>(want_a)) << start + r;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a[r]), std::bit_cast<std::uint64_t>(want_a)) << start + r;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(b[r]), std::bit_cast<std::uint64_t>(want_b)) << start + r;
    }
  }
}

TEST(ScoreTile, BankWithoutTreesGivesTheBase) {
  const auto rc = make_random_model({.n_rows = 20, .n_trees = 0});
  auto bank = ScoringBank::from_model(rc.model);
  ASSERT_TRUE(IsOk(bank));
  std::vector<float> base(20);
  // A base running from -5 to 14; with no trees the output must equal it.
  std::iota(base.begin(), base.end(), -5.0f);
  std::vector<std::uint32_t> rows(20);
  std::iota(rows.begin(), rows.end(), 0u);
  std::vector<float> out(20);
  ASSERT_TRUE(IsOk(score_tile(*bank, rc.matrix, rows, std::span<const float>(base), out)));
  EXPECT_EQ(out, base);
  // Without a base every score is +0.0, checked by bits.
  ASSERT_TRUE(IsOk(score_tile(*bank, rc.matrix, rows, std::nullopt, out)));
  for (float v : out) EXPECT_EQ(bits(v), bits(0.0f));
}

TEST(ScoreTile, Errors) {
  const auto rc = make_random_model({.n_rows = 10, .n_trees = 5, .max_depth = 3});
  auto bank = ScoringBank::from_model(rc.model);
  ASSERT_TRUE(IsOk(bank));
  std::vector<std::uint32_t> rows = {0, 1, 2, 3};
  std::vector<float> out(3);
  struct Case {
    std::string name;
    Status status;
    std::string message;
  };
  auto short_column = rc.matrix;
  short_column.columns[1].pop_back();
  std::vector<float> out4(4, kNaN);
  const std::vector<float> base5(5, 0.0f);
  // Each case fails a shape check before scoring: output length against rows, base length against
  // n_rows, and a column one row short.
  const std::vector<Case> cases = {
      {"out length", score_tile(*bank, rc.matrix, rows, std::nullopt, out), "out len 3 != rows len 4"},
      {"base length", score_tile(*bank, rc.matrix, rows, std::span<const float>(base5), out4),
       "offset len 5 != n_rows 10"},
      {"short column", score_tile(*bank, short_column, rows, std::nullopt, out4), "column 1 len 9 != n_rows 10"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.name;
    EXPECT_EQ(c.status.error().kind(), ErrorKind::ShapeMismatch) << c.name;
    EXPECT_EQ(c.status.error().message(), c.message) << c.name;
  }
  // Rows before an id outside the matrix are scored, then the id is refused.
  rows = {4, 10, 2, 3};
  const Status s = score_tile(*bank, rc.matrix, rows, std::nullopt, out4);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "row id 10 outside n_rows 10");
  // out4[0] already holds row 4's score with base 0.
  EXPECT_EQ(bits(out4[0]), bits(*bank->score_row(test_support::row_bins(rc.matrix, 4), 0.0f)));
}

// A row with fewer bins than a split axis needs is refused by the single-row
// scorer and by a tile over a matrix with too few columns, with the text of
// the layout.
TEST(ScoreTile, MissingAxisNamesTheLayout) {
  // The row has five bins, axes 0..4, and the message names the first split axis, in split order,
  // that the row lacks.
  const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> cases = {
      {{0, 5}, "row has no axis 5 for packed scoring"},
      {{5, 0, 1, 2}, "row has no axis 5 for arena scoring"},
      {{300, 5}, "row has no axis 300 for wide scoring"},
  };
  for (const auto& [axes, message] : cases) {
    Model m;
    m.trees = {tree_on(axes)};
    auto bank = ScoringBank::from_model(m);
    ASSERT_TRUE(IsOk(bank));
    const std::vector<std::uint8_t> row(5, 1);
    auto r = bank->score_row(row, 0.0f);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
    EXPECT_EQ(r.error().message(), message);

    data::BinnedMatrix x;
    x.n_rows = 2;
    // Five columns cover the same axes as the single row above.
    x.columns.assign(5, std::vector<std::uint8_t>(2, 1));
    std::vector<std::uint32_t> rows = {0, 1};
    std::vector<float> out(2);
    const Status s = score_tile(*bank, x, rows, std::nullopt, out);
    ASSERT_FALSE(s.ok()) << message;
    EXPECT_EQ(s.error().message(), message);
  }
}

TEST(ScoringBank, PackedDepthOneReadsTwoSlots) {
  Model m;
  auto t = tree_on({0});
  // Slots 2..7 are NaN, so a finite result shows that only slots 0 and 1 are read.
  for (std::size_t i = 2; i < 8; ++i) t.tree.leaves[i] = kNaN;
  m.trees = {t};
  auto bank = ScoringBank::from_model(m);
  ASSERT_TRUE(IsOk(bank));
  ASSERT_EQ(bank->layout(), Layout::Packed);
  // bin_le 1, missing left: bins 0 and 1 reach slot 1, bin 2 slot 0.
  const std::vector<std::pair<std::uint8_t, float>> cases = {{0, 2.0f}, {1, 2.0f}, {2, 1.0f}, {200, 1.0f}};
  // Leaves are numbered from 1, so slot 0 holds 1.0 and slot 1 holds 2.0.
  for (auto [bin, expected] : cases) {
    EXPECT_EQ(*bank->score_row(std::vector<std::uint8_t>{bin}, 0.0f), expected) << static_cast<int>(bin);
  }
}

// Trees that no validated model holds (depth against split count, leaf
// tables too short, levels beyond a layout's arrays) are refused by the
// compiler or by both scorers with the same internal error, or else scored
// by the tile exactly as by the single-row walk; never read out of bounds.
TEST(ScoringBank, UncheckedTreesFailCleanly) {
  struct Case {
    std::string name;
    std::vector<Split> splits;
    std::uint8_t depth;
    std::size_t n_leaves;
    std::string build_error;  // empty when the bank compiles
    std::string score_error;  // empty when the rows score
  };
  // Splits at bin_le 2, with missing going left exactly on odd axes.
  const auto on = [](std::vector<std::uint32_t> axes) {
    std::vector<Split> s;
    for (std::uint32_t a : axes) s.push_back({a, 2, (a & 1) != 0});
    return s;
  };
  const std::vector<Case> cases = {
      // Levels beyond the splits read axis 0 with threshold 0.
      {"packed depth above splits", on({2}), 3, 8, "", ""},
      {"wide depth above splits", on({300}), 3, 8, "", ""},
      {"packed levels beyond the depth", on({1, 2, 3, 4}), 2, 8, "tree depth escaped packed feat array", ""},
      {"packed short leaf table", on({1}), 1, 2, "tree leaf table shorter than 2^depth", ""},
      {"arena nine levels", on({0, 1, 2, 3, 4, 5, 6, 7, 8}), 9, 512, "tree depth escaped arena feat array", ""},
      {"arena depth against splits", on({0, 1, 2, 3}), 5, 32,
       "arena bank: tree depth 5 inconsistent with 4 splits (cap 8)", ""},
      {"arena short leaf table", on({0, 1, 2, 3}), 4, 8, "tree leaf table shorter than 2^depth", ""},
      {"wide nine levels", on({300, 1, 2, 3, 4, 5, 6, 7, 8}), 9, 512, "tree depth escaped wide feat array", ""},
      {"wide depth far above splits", on({300}), 200, 8, "", "wide tree level escaped feat array"},
      {"wide short leaf table", on({300, 1, 2, 3}), 4, 8, "", "wide leaf index escaped the tree's leaf table"},
  };
  // Every column holds the missing bin, bins on both sides of threshold 2, and two high bytes.
  data::BinnedMatrix x;
  x.n_rows = 6;
  x.columns.assign(301, std::vector<std::uint8_t>{0, 1, 2, 3, 200, 255});
  std::vector<std::uint32_t> rows(6);
  std::iota(rows.begin(), rows.end(), 0u);
  for (const Case& c : cases) {
    Model m;
    ObliviousTree t;
    t.splits = c.splits;
    t.depth = c.depth;
    t.leaves.resize(c.n_leaves);
    std::iota(t.leaves.begin(), t.leaves.end(), 1.0f);
    m.trees = {{1.0f, t}};
    auto bank = ScoringBank::from_model(m);
    // A refused build must report Internal with the exact text; no scoring is tried.
    if (!c.build_error.empty()) {
      ASSERT_FALSE(bank.ok()) << c.name;
      EXPECT_EQ(bank.error().kind(), ErrorKind::Internal) << c.name;
      EXPECT_EQ(bank.error().message(), c.build_error) << c.name;
      continue;
    }
    ASSERT_TRUE(bank.ok()) << c.name << ": " << bank.error().display();
    std::vector<float> out(6, kNaN);
    // The tile is scored once and compared with score_row row by row, on success and on failure
    // alike.
    const Status tile = score_tile(*bank, x, rows, std::nullopt, out);
    for (std::uint32_t r : rows) {
      const auto single = bank->score_row(test_support::row_bins(x, r), 0.0f);
      if (c.score_error.empty()) {
        ASSERT_TRUE(single.ok() && tile.ok()) << c.name;
        EXPECT_EQ(bits(out[r]), bits(*single)) << c.name << " row " << r;
      } else {
        ASSERT_FALSE(single.ok()) << c.name;
        ASSERT_FALSE(tile.ok()) << c.name;
        EXPECT_EQ(single.error().message(), c.score_error) << c.name;
        EXPECT_EQ(tile.error().message(), c.score_error) << c.name;
      }
    }
  }
}

// Every threshold (255 included, which only an unchecked model can hold)
// against every byte value, on both missing sides: the block kernel's byte
// arithmetic matches the definition of a level's bit.
TEST(ScoreTile, EveryThresholdAgainstEveryBin) {
  data::BinnedMatrix x;
  // One column where row b holds byte b, so all 256 values meet each threshold.
  x.n_rows = 256;
  x.columns.resize(1);
  for (unsigned b = 0; b < 256; ++b) x.columns[0].push_back(static_cast<std::uint8_t>(b));
  std::vector<std::uint32_t> rows(256);
  std::iota(rows.begin(), rows.end(), 0u);
  std::vector<float> out(256);
  for (unsigned le = 0; le < 256; ++le) {
    for (bool missing_left : {false, true}) {
      Model m;
      ObliviousTree t;
      t.splits = {{0, static_cast<std::uint8_t>(le), missing_left}};
      t.depth = 1;
      // Slot 0 is 10 and slot 1 is 20; the six zeros fill the remaining slots.
      t.leaves = {10, 20, 0, 0, 0, 0, 0, 0};
      m.trees = {{1.0f, t}};
      auto bank = ScoringBank::from_model(m);
      ASSERT_TRUE(IsOk(bank));
      ASSERT_TRUE(IsOk(score_tile(*bank, x, rows, std::nullopt, out)));
      for (unsigned b = 0; b < 256; ++b) {
        // Bin 0 is missing and follows missing_left; any other bin sets the bit when b <= le. For
        // example, le 0 with missing_left false scores every row 10, and le 255 scores every
        // nonzero bin 20.
        const bool bit = b == 0 ? missing_left : b <= le;
        ASSERT_EQ(out[b], bit ? 20.0f : 10.0f) << "bin_le " << le << " missing_left " << missing_left << " bin " << b;
      }
    }
  }
}

}  // namespace
}  // namespace norva::scoring
