/*
 * Tests the DART steps of a boosting round in the order a round uses them. dart_drop_mask draws
 * which existing trees to drop from a seed and a round index. apply_dart_normalization rescales
 * the dropped trees' weights in place and returns the new tree's weight. raw_plus_dart_round adds
 * the dropped trees and the new tree back onto working scores. Each is checked against
 * independently computed values and against its exact error texts. Both the normalization and the
 * round require the mask to hold exactly one entry per existing tree.
 */
#include "core/engine/boost/loop/dart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/engine/boost/loop/raw_update.hpp"
#include "tests/cpp/engine/boost/round_fixtures.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::boost {
namespace {

using testing::naive_leaf;
using testing::random_case;
using testing::random_scores;

// Renders a mask as a string with one '0' or '1' per tree, in tree order, so a whole mask compares
// and prints as a single value.
std::string bits(const std::vector<bool>& mask) {
  std::string s;
  for (const bool b : mask) s += b ? '1' : '0';
  return s;
}

// A draw depends on the seed, the round index t and the tree's position. Each case is checked at
// 24 trees and again at 40, so adding trees never changes the draws of earlier ones.
TEST(DartDropMask, HashedDrawsPerRoundAndTree) {
  // Expected masks computed independently from the hash definition.
  struct Case {
    std::uint64_t seed;
    std::uint32_t t;
    const char* mask;
  };
  const std::vector<Case> cases = {
      {0, 0, "010100000110101010100010"},
      {0, 1, "001100100101100010010000"},
      {12345, 7, "100110001010001000010010"},
  };
  // Drop rate 0.3 with normalization on, shared by every case; only seed and round vary between
  // them.
  const std::optional<boosters::DartSpec> dart = boosters::DartSpec{0.3f, true};
  for (const Case& c : cases) {
    const auto mask = dart_drop_mask(dart, c.seed, c.t, 24);
    ASSERT_TRUE(IsOk(mask));
    EXPECT_EQ(bits(*mask), c.mask) << c.seed << " " << c.t;
    // A longer list keeps the draws of the first trees.
    const auto longer = dart_drop_mask(dart, c.seed, c.t, 40);
    ASSERT_TRUE(IsOk(longer));
    EXPECT_EQ(bits(*longer).substr(0, 24), c.mask);
  }
}

TEST(DartDropMask, RateBoundsAndSettings) {
  // Without a DART spec nothing is drawn: the mask is empty rather than all false, whatever the
  // seed, round and tree count.
  const auto none = dart_drop_mask(std::nullopt, 1, 2, 10);
  ASSERT_TRUE(IsOk(none));
  EXPECT_TRUE(none->empty());
  // u lies in (0, 1]: a rate of 0 never drops, a rate just below 1 almost always does.
  const auto zero = dart_drop_mask(boosters::DartSpec{0.0f, true}, 1, 2, 1000);
  ASSERT_TRUE(IsOk(zero));
  // Exact: not one of the 1000 draws may drop at rate 0.
  EXPECT_EQ(bits(*zero), std::string(1000, '0'));
  const auto high = dart_drop_mask(boosters::DartSpec{0.9999f, true}, 1, 2, 1000);
  ASSERT_TRUE(IsOk(high));
  // At rate 0.9999 about 1000 × 0.0001 = 0.1 trees are expected to survive, so allowing up to 5
  // survivors leaves room for chance without depending on exact hash values.
  EXPECT_GE(std::count(high->begin(), high->end(), true), 995);

  // One more than the largest u32 tree count, the smallest length the function refuses.
  const auto too_many =
      dart_drop_mask(boosters::DartSpec{0.5f, true}, 0, 0, std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().display(), "invalid input: DART supports at most u32::MAX trees");
}

// Builds trees with the given weights and empty ObliviousTrees; the normalization tests compare
// only weights, so no splits or leaves are needed.
std::vector<WeightedTree> weighted(std::vector<float> weights) {
  std::vector<WeightedTree> trees;
  for (const float w : weights) trees.push_back({w, ObliviousTree{}});
  return trees;
}

// Weights in tree order, for comparison with an expected vector.
std::vector<float> weights_of(const std::vector<WeightedTree>& trees) {
  std::vector<float> w;
  for (const auto& t : trees) w.push_back(t.weight);
  return w;
}

// With k trees dropped and normalization on, each dropped weight is multiplied by k/(k+1) and the
// new tree gets 1/(k+1). Two dropped: 1 becomes 2/3, 0.25 becomes 0.25 × 2/3, and the new weight
// is 1/3. One dropped: 0.8 becomes 0.4 and the new weight is 0.5. Kept trees are untouched. With
// nothing dropped, or normalization off, the new weight is 1.
TEST(DartNormalization, RescalesDroppedTreesAndWeighsTheNewOne) {
  struct Case {
    const char* name;
    std::vector<float> weights;
    std::vector<bool> mask;
    bool normalize;
    std::vector<float> expected;
    float new_weight;
  };
  const float two_thirds = 2.0f / 3.0f;
  const std::vector<Case> cases = {
      {"none dropped", {1.0f, 0.5f}, {false, false}, true, {1.0f, 0.5f}, 1.0f},
      {"two dropped", {1.0f, 0.5f, 0.25f}, {true, false, true}, true, {two_thirds, 0.5f, 0.25f * two_thirds},
       1.0f / 3.0f},
      {"one dropped", {0.8f}, {true}, true, {0.8f * 0.5f}, 0.5f},
      {"normalize off", {1.0f, 0.5f}, {true, true}, false, {1.0f, 0.5f}, 1.0f},
  };
  for (const Case& c : cases) {
    std::vector<WeightedTree> trees = weighted(c.weights);
    // Weights are rewritten in place; EXPECT_EQ on floats demands the exact products, not near
    // values.
    const auto w = apply_dart_normalization(trees, c.mask, c.normalize);
    ASSERT_TRUE(w.ok()) << c.name;
    EXPECT_EQ(*w, c.new_weight) << c.name;
    EXPECT_EQ(weights_of(trees), c.expected) << c.name;
  }
}

// A mask of the wrong length is a shape error; a rescaled weight that is not finite is an
// invalid-input error.
TEST(DartNormalization, Faults) {
  std::vector<WeightedTree> trees = weighted({1.0f, 2.0f});
  // One mask entry for two trees.
  const auto mismatch = apply_dart_normalization(trees, {true}, true);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().display(), "shape mismatch: DART normalization mask length does not match tree count");

  // The second dropped weight cannot be rescaled: the first keeps its value.
  trees = weighted({1.0f, std::numeric_limits<float>::infinity()});
  const auto not_finite = apply_dart_normalization(trees, {true, true}, true);
  ASSERT_FALSE(not_finite.ok());
  EXPECT_EQ(not_finite.error().display(), "invalid input: DART normalized alpha is not finite");
  // With two dropped, the first weight would have become 2/3, yet it is still 1: a failed
  // normalization leaves every weight as it was.
  EXPECT_EQ(trees[0].weight, 1.0f);
}

// For each row the expected score is the working score, plus leaf × weight for the dropped trees
// only (weights already rescaled), plus the new tree's leaf × new weight. The sum is taken in f64
// in tree order and rounded once to f32, and the function must match it bit for bit.
TEST(DartRound, AddsDroppedTreesThenTheNewTreeToTheWorkingScores) {
  constexpr std::size_t kRows = 40000;
  const auto c = random_case(31, kRows, 7);
  // All but the last tree of the random model form the existing ensemble; the last one serves as
  // the round's new tree.
  std::vector<WeightedTree> trees(c.model.trees.begin(), c.model.trees.end() - 1);
  const ObliviousTree& new_tree = c.model.trees.back().tree;
  // Six entries, one per existing tree: trees 0, 3 and 4 are dropped.
  const std::vector<bool> mask = {true, false, false, true, true, false};
  const auto new_weight = apply_dart_normalization(trees, mask, true);
  ASSERT_TRUE(IsOk(new_weight));
  // Random working scores in [-2, 2]; the function only adds onto them, so where they come from
  // does not matter here.
  const std::vector<float> working = random_scores(kRows, 2, -2.0f, 2.0f);
  std::vector<float> expected(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    double s = static_cast<double>(working[r]);
    for (std::size_t j = 0; j < trees.size(); ++j) {
      if (!mask[j]) continue;
      s += static_cast<double>(trees[j].tree.leaves[naive_leaf(trees[j].tree, c.matrix, r)]) *
           static_cast<double>(trees[j].weight);
    }
    s += static_cast<double>(new_tree.leaves[naive_leaf(new_tree, c.matrix, r)]) * static_cast<double>(*new_weight);
    expected[r] = static_cast<float>(s);
  }
  const auto raw = raw_plus_dart_round(working, c.matrix, trees, mask, new_tree, *new_weight);
  ASSERT_TRUE(raw.ok()) << raw.error().display();
  // Exact equality: the same f64 order and a single rounding are required.
  EXPECT_EQ(*raw, expected);
}

TEST(DartRound, Faults) {
  const auto c = random_case(3, 10, 2);
  const std::vector<WeightedTree> one(c.model.trees.begin(), c.model.trees.begin() + 1);
  // An empty mask against one existing tree.
  const auto mismatch = raw_plus_dart_round(std::vector<float>(10), c.matrix, one, {}, c.model.trees[1].tree, 1.0f);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().display(), "shape mismatch: DART drop mask length does not match tree count");

  // A copy of the second tree with every leaf set to 1, so each row adds exactly the new weight
  // 1e38.
  ObliviousTree ones = c.model.trees[1].tree;
  std::fill(ones.leaves.begin(), ones.leaves.end(), 1.0f);
  // Working scores at the f32 maximum plus 1e38 stay finite in f64 but cannot be represented as
  // f32, so the round refuses them. The one existing tree is not dropped, so only the new tree
  // adds to each row.
  const auto overflow = raw_plus_dart_round(std::vector<float>(10, std::numeric_limits<float>::max()), c.matrix, one,
                                            {false}, ones, 1e38f);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().display(), "invalid input: DART incremental raw is not finite/representable as f32");
}

}  // namespace
}  // namespace norva::engine::boost
