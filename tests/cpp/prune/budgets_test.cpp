/*
 * Tests two caps that prune a list of kept supports. apply_table_budget limits how many tables of
 * at least min_arity features remain, and apply_box_budget limits the summed box count of the
 * factored effects. Both rank by gain, with a missing gain read as 0, then break ties and drop the
 * supersets of a dropped support after the ranking. Each returns the output list and a report.
 * box_costs and box_variances sum a support's boxes and variance over several banks.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/prune/box_budget.hpp"
#include "core/prune/table_budget.hpp"
#include "tests/cpp/prune/prune_fixture.hpp"

namespace norva::prune {
namespace {

using testing::fs;
using Sets = std::vector<FeatureSet>;

// The cases pin down the rules. A cap of 0, or one at or above the eligible count, leaves the
// input untouched, unsorted and with duplicates. Gains, then variance, then feature-set order rank
// the eligible tables, and a cascade drop frees no slot for refilling. A min arity of 0 is
// reported as 1 and one above 8 as 8. An engaged output is sorted and deduplicated, while dropped
// keeps duplicates.
TEST(TableBudget, Examples) {
  const FeatureSet a = fs({1, 2, 3}), b = fs({1, 2, 4}), c = fs({1, 3, 4}), d = fs({1, 2, 3, 5});
  const FeatureSet m1 = fs({1}), m2 = fs({2}), p12 = fs({1, 2});
  const std::map<FeatureSet, double> no_var;
  struct Case {
    const char* name;
    Sets keep;
    std::map<FeatureSet, double> variances;
    std::size_t max_tables;
    std::uint8_t min_arity;
    GainMap rank;
    Sets want;
    bool engaged;
    std::uint8_t min_shown;
    Sets dropped, cascade;
  };
  const std::vector<Case> cases = {
      {"off at 0", {a, m1, b, a}, no_var, 0, 3, {}, {a, m1, b, a}, false, 3, {}, {}},
      {"equal to the eligible count: off", {c, a, m1}, no_var, 2, 3, {}, {c, a, m1}, false, 3, {}, {}},
      {"one fewer engages; equal gains by variance",
       {c, a, m1},
       {{c, 0.5}, {a, 0.25}},
       1,
       3,
       {},
       {m1, c},
       true,
       3,
       {a},
       {}},
      {"absent gain is 0: behind positive, ahead of negative",
       {a, b, c},
       no_var,
       2,
       3,
       {{a, -1.0}, {c, 0.5}},
       {b, c},
       true,
       3,
       {a},
       {}},
      {"ties broken by feature set", {c, b, a}, no_var, 2, 3, {}, {a, b}, true, 3, {c}, {}},
      {"cascade after the ranking", {a, b, d}, no_var, 2, 3, {{b, 3.0}, {d, 2.0}, {a, 1.0}}, {b}, true, 3, {a}, {d}},
      {"min arity 0 counts every table as 1", {m1, m2, p12}, no_var, 1, 0, {{m1, 1.0}, {m2, 2.0}}, {m2}, true, 1,
       {m1, p12}, {}},
      {"min arity above 8 reads 8", {a, b}, no_var, 1, 12, {}, {a, b}, false, 8, {}, {}},
      {"engaged output sorted and deduplicated", {b, a, a, m1, m1}, no_var, 1, 3, {{b, 1.0}}, {m1, b}, true, 3,
       {a, a}, {}},
  };
  for (const Case& k : cases) {
    // rank is the gain map; supports below min_arity bypass the cap and always remain.
    const auto [out, rep] = apply_table_budget(k.keep, k.variances, k.max_tables, k.min_arity, k.rank);
    EXPECT_EQ(out, k.want) << k.name;
    EXPECT_EQ(rep.engaged, k.engaged) << k.name;
    EXPECT_EQ(rep.min_arity, k.min_shown) << k.name;
    EXPECT_EQ(rep.dropped, k.dropped) << k.name;
    EXPECT_EQ(rep.cascade_dropped, k.cascade) << k.name;
    EXPECT_EQ(rep.max_tables, k.max_tables) << k.name;
  }
}

// Gains keep {1,2,4} and {1,2,3,5} and drop {1,2,3}. The cascade then drops {1,2,3,5} as a
// superset, leaving 1 of the 3 eligible tables.
TEST(TableBudget, CountsAndHistograms) {
  const Sets keep = {fs({1, 2, 3}), fs({1, 2, 4}), fs({1, 2, 3, 5}), fs({1}), fs({1, 2})};
  const auto [out, rep] = apply_table_budget(keep, {}, 2, 3, {{fs({1, 2, 4}), 3.0}, {fs({1, 2, 3, 5}), 2.0}});
  EXPECT_EQ(rep.tables_before, 3u);
  EXPECT_EQ(rep.tables_after, 1u);
  // Slot i counts tables of arity i + 1 over every table, eligible or not: one of arity 1, one of
  // 2, two of 3 and one of 4.
  EXPECT_EQ(rep.arity_before, (std::array<std::uint32_t, 8>{1, 1, 2, 1, 0, 0, 0, 0}));
  EXPECT_EQ(rep.arity_after, (std::array<std::uint32_t, 8>{1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(out, (Sets{fs({1}), fs({1, 2}), fs({1, 2, 4})}));
}

// The same support has 5 boxes in x and 7 in y, so its cost is 12 and its variance 0.2 + 0.3 =
// 0.5. The dense table in x has no boxes and gets no entry.
TEST(BoxBudget, CostsAndVariancesSumOverBanks) {
  explain::TableBank x, y;
  explain::FactoredEffect e;
  e.u = fs({1, 2, 3});
  e.boxes.resize(5);
  e.variance = 0.2;
  x.factored.push_back(e);
  e.boxes.resize(7);
  e.variance = 0.3;
  y.factored.push_back(e);
  explain::EffectTable t;
  t.u = fs({1, 2});
  x.tables.push_back(t);
  const explain::TableBank* banks[] = {&x, &y};
  EXPECT_EQ(box_costs(banks), (CostMap{{fs({1, 2, 3}), 12}}));
  const auto v = box_variances(banks);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_DOUBLE_EQ(v.at(fs({1, 2, 3})), 0.5);
}

TEST(BoxBudget, Examples) {
  const FeatureSet a = fs({1, 2, 3}), b = fs({2, 3, 4}), c = fs({3, 4, 5}), dense = fs({1, 2}), up = fs({2, 3, 4, 5});
  // Supports without a cost entry, such as dense, count 0 boxes and always remain.
  const CostMap costs = {{a, 10}, {b, 8}, {c, 2}, {up, 1}};
  const std::map<FeatureSet, double> no_var;
  struct Case {
    const char* name;
    Sets keep;
    CostMap costs;
    std::size_t max_boxes;
    GainMap rank;
    Sets want;
    bool engaged;
    std::uint64_t before, after;
    Sets dropped, cascade;
  };
  // In the greedy case the gains per box are a 0.5, b 0.4 and c 0.3. Taking a uses 10 of the 12
  // boxes, b would reach 18, and c fits exactly at 12. In the cascade case c takes 2 boxes,
  // neither b (8) nor up (1) still fits, and {2,3,4,6} falls as a superset of b.
  const std::vector<Case> cases = {
      {"off at 0", {c, a, dense}, costs, 0, {}, {c, a, dense}, false, 12, 12, {}, {}},
      {"equal to the cost: off", {c, a}, costs, 12, {}, {c, a}, false, 12, 12, {}, {}},
      {"no factored effect: nothing to count", {dense}, costs, 1, {}, {dense}, false, 0, 0, {}, {}},
      {"greedy by gain per box, a later cheaper one fits",
       {a, b, c, dense},
       costs,
       12,
       {{a, 5.0}, {b, 3.2}, {c, 0.6}},
       {dense, a, c},
       true,
       20,
       12,
       {b},
       {}},
      {"a dropped support cascades to its supersets, dense or factored",
       {b, c, up, fs({2, 3, 4, 6})},
       costs,
       2,
       {{c, 1.0}},
       {c},
       true,
       11,
       2,
       {b, up},
       {fs({2, 3, 4, 6})}},
  };
  for (const Case& k : cases) {
    // Variances are empty here, so ties among zero gains fall back to feature-set order.
    const auto [out, rep] = apply_box_budget(k.keep, k.costs, no_var, k.max_boxes, k.rank);
    EXPECT_EQ(out, k.want) << k.name;
    EXPECT_EQ(rep.engaged, k.engaged) << k.name;
    EXPECT_EQ(rep.boxes_before, k.before) << k.name;
    EXPECT_EQ(rep.boxes_after, k.after) << k.name;
    EXPECT_EQ(rep.dropped, k.dropped) << k.name;
    EXPECT_EQ(rep.cascade_dropped, k.cascade) << k.name;
  }
}

TEST(BoxBudget, RanksByGainPerBoxThenVariancePerBox) {
  const FeatureSet a = fs({1, 2, 3}), b = fs({2, 3, 4}), c = fs({3, 4, 5});
  // a: gain 1.0 over 2 boxes (0.5 a box) ranks after b: 0.6 over 1 box.
  {
    // With a budget of 2, b takes 1 box and a's 2 boxes would make 3, so a is dropped.
    const auto [out, rep] = apply_box_budget(Sets{a, b}, {{a, 2}, {b, 1}}, {}, 2, {{a, 1.0}, {b, 0.6}});
    EXPECT_EQ(out, (Sets{b}));
    EXPECT_EQ(rep.dropped, (Sets{a}));
  }
  // Without gains the variance per box decides among the zero-gain supports.
  {
    // All gains are zero and each cost is 1, so variance per box ranks b (0.3), then c (0.2), then
    // a (0.1), and the 2-box budget keeps b and c.
    const auto [out, rep] = apply_box_budget(Sets{a, b, c}, {{a, 1}, {b, 1}, {c, 1}}, {{a, 0.1}, {b, 0.3}, {c, 0.2}}, 2, {});
    EXPECT_EQ(out, (Sets{b, c}));
    EXPECT_EQ(rep.effects_before, 3u);
    EXPECT_EQ(rep.effects_after, 2u);
    EXPECT_LE(rep.boxes_after, 2u);
  }
}

}  // namespace
}  // namespace norva::prune
