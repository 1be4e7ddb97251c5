/*
 * Tests the oblivious-tree rules of the model module from the outside. try_new checks splits
 * against provenance before it checks the leaf count. lookup turns each level's comparison into
 * one bit of the leaf index. finish_oblivious_tree keeps only the structural checks a decoder
 * needs. required_schema_version derives a version from tree depth and distinct raw features, and
 * copying a Model duplicates every nested container. The helpers build numeric provenance where
 * axis a maps to raw feature a, and splits on listed axes at bin_le 1 with the missing bin sent
 * right.
 */
#include "core/engine/mod/model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::engine {
namespace {

// Each axis keeps its default kind and gets its own raw feature, so under this provenance distinct
// axes mean distinct raw features.
std::vector<AxisProvenance> numeric_axes(std::size_t n) {
  std::vector<AxisProvenance> p(n);
  for (std::size_t a = 0; a < n; ++a) p[a].raw = FeatureId{static_cast<std::uint32_t>(a)};
  return p;
}

// The fields are axis, bin_le and missing_left in that order, as the lookup test's comment on {0,
// 2, true} shows.
std::vector<Split> splits_on(std::initializer_list<std::uint32_t> axes) {
  std::vector<Split> s;
  for (std::uint32_t a : axes) s.push_back({a, 1, false});
  return s;
}

TEST(ObliviousTreeTryNew, ChecksInOrder) {
  const auto prov = numeric_axes(10);
  struct Case {
    std::string name;
    std::vector<Split> splits;
    std::size_t n_leaves;
    ErrorKind kind;
    std::string message;
  };
  // The cases follow the check order. Depth 0 and depth 9 both fail as the FeatureBudget invariant
  // with an empty message. Depth 2 still needs 8 slots and depth 4 exactly 16, so neither fewer
  // nor more slots pass.
  const std::vector<Case> cases = {
      {"no splits", {}, 8, ErrorKind::Invariant, ""},
      {"nine levels", splits_on({0, 0, 0, 0, 0, 0, 0, 0, 0}), 512, ErrorKind::Invariant, ""},
      // The axis check comes before the leaf count.
      {"axis beyond provenance", splits_on({0, 10}), 3, ErrorKind::Internal, "split axis 10 absent from provenance"},
      {"depth-4 with 8 slots", splits_on({0, 1, 2, 3}), 8, ErrorKind::ShapeMismatch,
       "tree at depth 4 needs 16 leaf slots, got 8"},
      {"depth-4 with 32 slots", splits_on({0, 1, 2, 3}), 32, ErrorKind::ShapeMismatch,
       "tree at depth 4 needs 16 leaf slots, got 32"},
      {"depth-2 with 4 slots", splits_on({0, 1}), 4, ErrorKind::ShapeMismatch,
       "tree at depth 2 needs 8 leaf slots, got 4"},
  };
  for (const Case& c : cases) {
    // Leaves are zero-filled to the case's count, so only the count matters to the shape check.
    auto t = ObliviousTree::try_new(c.splits, std::vector<float>(c.n_leaves, 0.0f), prov);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().kind(), c.kind) << c.name;
    EXPECT_EQ(t.error().message(), c.message) << c.name;
    // Invariant errors are also compared by their invariant value, since their message is empty.
    if (c.kind == ErrorKind::Invariant) {
      EXPECT_EQ(t.error().invariant_value(), Invariant::FeatureBudget) << c.name;
    }
  }
  // Repeated axes and two channels of one raw feature count once.
  auto prov_cat = numeric_axes(3);
  prov_cat[2].raw = FeatureId{1};
  prov_cat[1].kind = AxisKind::categorical(TsEncodingId{0});
  prov_cat[2].kind = AxisKind::categorical(TsEncodingId{1});
  // Axis 1 appears twice with different thresholds and missing sides. Depth 3 with 8 leaves and a
  // single raw feature passes every check.
  auto ok = ObliviousTree::try_new({{1, 1, false}, {2, 1, false}, {1, 2, true}}, std::vector<float>(8, 1.0f), prov_cat);
  ASSERT_TRUE(IsOk(ok));
  EXPECT_EQ(ok->depth, 3);
  EXPECT_EQ(distinct_raw_count(ok->splits, prov_cat), 1u);
}

TEST(ObliviousTreeLookup, FollowsBitsAndMissingSide) {
  const auto prov = numeric_axes(3);
  // depth 1, missing_left, bin_le 2: bin 0 and 1..2 go to leaf 1, bin 3 to leaf 0.
  auto d1 = ObliviousTree::try_new({{0, 2, true}}, {10, 11, 12, 13, 14, 15, 16, 17}, prov);
  ASSERT_TRUE(IsOk(d1));
  const std::vector<std::pair<std::uint8_t, float>> d1_cases = {{0, 11}, {1, 11}, {2, 11}, {3, 10}};
  for (auto [bin, leaf] : d1_cases) {
    std::vector<std::uint8_t> row = {bin, 0, 0};
    EXPECT_EQ(*d1->lookup(row), leaf) << int(bin);
  }
  // depth 2: level 0 on axis 2 is the low bit, level 1 on axis 0 the high bit;
  // the missing bin takes bit 0 at both levels. Slots 4..7 are never read.
  auto d2 = ObliviousTree::try_new({{2, 1, false}, {0, 3, false}}, {0, 1, 2, 3, 99, 99, 99, 99}, prov);
  ASSERT_TRUE(IsOk(d2));
  struct Row {
    std::vector<std::uint8_t> bins;
    float leaf;
  };
  const std::vector<Row> rows = {
      {{1, 9, 1}, 3}, {{4, 9, 1}, 1}, {{3, 9, 2}, 2}, {{0, 9, 0}, 0}, {{5, 9, 0}, 0}, {{2, 9, 1}, 3},
  };
  // In the first row, axis 2 holds bin 1 <= 1, so the low bit is 1. Axis 0 holds bin 1 <= 3, so
  // the high bit is 1, giving slot 3. Axis 1 holds 9, but no split reads it.
  for (const Row& r : rows) EXPECT_EQ(*d2->lookup(r.bins), r.leaf);

  // A row shorter than the largest split axis is refused, not read past its end.
  std::vector<std::uint8_t> short_row = {1, 1};
  // The largest split axis of d2 is 2, so a two-element row yields ShapeMismatch instead of a
  // value.
  auto bad = d2->lookup(short_row);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(bad.error().message(), "row has no axis 2 for tree lookup");
}

TEST(FinishObliviousTree, DecodeChecksInOrder) {
  struct Case {
    std::size_t n_splits;
    std::uint8_t depth;
    std::size_t n_leaves;
    std::string message;
  };
  // Depth is checked against the splits length first, then against the 1..=8 range, then against
  // leaf slots. The second and third cases have matching lengths, so they reach the range check.
  const std::vector<Case> cases = {
      {4, 3, 8, "oblivious tree depth 3 != splits len 4"},
      {0, 0, 8, "oblivious tree depth 0 outside 1..=8"},
      {9, 9, 512, "oblivious tree depth 9 outside 1..=8"},
      {5, 5, 16, "oblivious tree at depth 5 needs 32 leaf slots, got 16"},
      {1, 1, 2, "oblivious tree at depth 1 needs 8 leaf slots, got 2"},
  };
  for (const Case& c : cases) {
    // Splits are default-constructed and leaves are zero, so only the counts and the stated depth
    // are under test. Every failure has kind Serialization.
    auto t = finish_oblivious_tree(std::vector<Split>(c.n_splits), std::vector<float>(c.n_leaves), c.depth);
    ASSERT_FALSE(t.ok()) << c.message;
    EXPECT_EQ(t.error().kind(), ErrorKind::Serialization);
    EXPECT_EQ(t.error().message(), c.message);
  }
  // Axes and the raw-feature budget are left to validation.
  auto ok = finish_oblivious_tree({{900, 1, false}, {901, 1, false}}, std::vector<float>(8), 2);
  ASSERT_TRUE(IsOk(ok));
  EXPECT_EQ(ok->depth, 2);
}

TEST(SchemaVersion, FollowsTheTreeRule) {
  // Axes 0..5 are distinct raw features.
  Model m;
  m.provenance = numeric_axes(6);
  // Builds a weight-1 tree straight from its fields, bypassing try_new, with leaf_slots(depth)
  // zero leaves and bin_le 0 on each axis.
  auto tree = [&](std::vector<std::uint32_t> axes) {
    std::vector<Split> s;
    for (auto a : axes) s.push_back({a, 0, false});
    ObliviousTree t;
    t.depth = static_cast<std::uint8_t>(s.size());
    t.leaves.assign(ObliviousTree::leaf_slots(t.depth), 0.0f);
    t.splits = std::move(s);
    return WeightedTree{1.0f, std::move(t)};
  };
  struct Case {
    std::string name;
    std::vector<std::vector<std::uint32_t>> trees;
    std::uint32_t version;
  };
  // The cases fix the rule point by point. With several trees, the model needs the highest version
  // any one tree needs, in either tree order, as the last two cases show.
  const std::vector<Case> cases = {
      {"no trees", {}, 2},
      {"depth 3 on 3 raws", {{0, 1, 2}}, 2},
      {"depth 5 on 2 raws", {{0, 1, 0, 1, 0}}, 3},
      {"depth 6 on 3 raws", {{0, 1, 2, 0, 1, 2}}, 3},
      {"depth 4 on 4 raws", {{0, 1, 2, 3}}, 4},
      {"depth 7 on 1 raw", {{0, 0, 0, 0, 0, 0, 0}}, 5},
      {"5 raws", {{0, 1, 2, 3, 4}}, 5},
      {"version 3 then 4", {{0, 1, 0, 1}, {0, 1, 2, 3}}, 4},
      {"version 5 first", {{0, 1, 2, 3, 4}, {0}}, 5},
  };
  for (const Case& c : cases) {
    // Clearing trees each round keeps one case's trees out of the next.
    m.trees.clear();
    for (const auto& axes : c.trees) m.trees.push_back(tree(axes));
    EXPECT_EQ(m.required_schema_version(), c.version) << c.name;
  }
  // Two channels of one raw feature count once: 4 axes, 3 raws, depth 4 gives 3.
  m.provenance[3].raw = FeatureId{2};
  m.trees = {tree({0, 1, 2, 3})};
  EXPECT_EQ(m.required_schema_version(), 3u);

  // A MultiClassModel with no classes reports 2, the same as a treeless model.
  MultiClassModel mc;
  EXPECT_EQ(mc.required_schema_version(), 2u);
  Model deep = m;
  deep.trees = {tree({0, 1, 2, 3, 4, 5})};
  // m needs 3. deep has depth 6 over five raw features, since axis 3 now maps to raw 2, and needs
  // 5. The multi-class version is their maximum.
  mc.classes = {m, deep};
  EXPECT_EQ(mc.required_schema_version(), 5u);
}

TEST(ModelCopy, IsDeepIncludingRuntimeFields) {
  auto c = test_support::make_random_model({.n_trees = 3, .n_correction_tables = 1});
  Model m = c.model;
  // The runtime fields get non-empty values, so the equality checks compare real content and the
  // mutations below have something to diverge.
  m.bag_partition = std::vector<BagRange>{{0, 2}, {2, 3}};
  m.bag_f0 = std::vector<float>{0.5f};
  m.bag_membership = std::vector<std::vector<bool>>{{true, false}};
  m.training_cat_bins = std::vector<TrainingCatBins>{{1, {0, 1, 2}}};
  BagFitReport rep;
  rep.trees_kept = 3;
  rep.eval_deviance_history = {1.0, 0.5};
  m.fit_reports = std::vector<BagFitReport>{rep};
  DeltaStepGateReport gate;
  gate.engaged_round = 4;
  m.delta_step_gate = gate;

  // Equality first shows that the copy holds the same content; the mutations then show that no
  // storage is shared.
  Model copy = m;
  ASSERT_EQ(copy.trees, m.trees);
  ASSERT_EQ(copy.correction, m.correction);
  ASSERT_EQ(copy.schema, m.schema);
  ASSERT_EQ(copy.bag_partition, m.bag_partition);
  ASSERT_EQ(copy.bag_f0, m.bag_f0);
  ASSERT_EQ(copy.bag_membership, m.bag_membership);
  ASSERT_EQ(copy.training_cat_bins, m.training_cat_bins);
  ASSERT_EQ(copy.fit_reports, m.fit_reports);
  ASSERT_EQ(copy.delta_step_gate, m.delta_step_gate);
  // Each mutation reaches a different nesting level: a tree leaf, a correction value, a vector
  // inside an optional report list, and a bin inside optional categorical bins.
  copy.trees[0].tree.leaves[0] += 1.0f;
  copy.correction->tables[0].values[0] += 1.0;
  (*copy.fit_reports)[0].eval_deviance_history.push_back(0.25);
  (*copy.training_cat_bins)[0].bins[0] = 9;
  EXPECT_NE(copy.trees[0].tree.leaves[0], m.trees[0].tree.leaves[0]);
  EXPECT_NE(copy.correction->tables[0].values[0], m.correction->tables[0].values[0]);
  // The original keeps its two history entries and its bin value 0 after the copy is changed.
  EXPECT_EQ((*m.fit_reports)[0].eval_deviance_history.size(), 2u);
  EXPECT_EQ((*m.training_cat_bins)[0].bins[0], 0);
}

}  // namespace
}  // namespace norva::engine
