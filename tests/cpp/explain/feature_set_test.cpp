/*
 * Tests FeatureSet. It sorts lexicographically with a prefix first, works as a map key, keeps ids
 * in the order given, formats a debug text, still compares once it holds more than eight ids, and
 * reports the highest order. feature_set_from_raw_ids sorts its ids and drops repeats.
 */
#include "core/explain/feature_set.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace norva::explain {
namespace {

FeatureSet fs(std::initializer_list<std::uint32_t> ids) {
  std::vector<FeatureId> v;
  for (auto i : ids) v.push_back(FeatureId{i});
  return FeatureSet(v);
}

TEST(FeatureSet, OrdersLexicographicallyWithPrefixFirst) {
  // Each set sorts strictly before the next.
  const std::vector<FeatureSet> ascending = {
      fs({}), fs({1}), fs({1, 2}), fs({1, 3}), fs({1, 9, 10}), fs({2}), fs({2, 5, 9}), fs({7}), fs({4294967295u}),
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // Every pair is checked, so < and == must agree with list position, for example {1} < {1, 2}
      // < {1, 3} < {2}.
      EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " " << j;
      EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " " << j;
    }
  }
  std::map<FeatureSet, int> keyed;
  // Inserting in reverse still iterates in ascending order, so the map relies on operator< alone.
  for (int i = static_cast<int>(ascending.size()) - 1; i >= 0; --i) keyed[ascending[i]] = i;
  int expect = 0;
  for (const auto& [k, v] : keyed) EXPECT_EQ(v, expect++);
}

TEST(FeatureSet, KeepsIdsAsGivenAndPrintsDebugForm) {
  // {3, 1} stays unsorted, which both printed forms show.
  const FeatureSet s = fs({3, 1});
  EXPECT_EQ(s.order(), 2u);
  EXPECT_EQ(fmt::format("{}", s), "FeatureSet([FeatureId(3), FeatureId(1)])");
  EXPECT_EQ(id_list_text(s), "[FeatureId(3), FeatureId(1)]");
  EXPECT_EQ(fmt::format("{}", FeatureSet()), "FeatureSet([])");
  EXPECT_TRUE(s.contains(FeatureId{1}));
  EXPECT_FALSE(s.contains(FeatureId{2}));

  // Past eight ids the set spills and still compares by its ids.
  const FeatureSet nine = fs({0, 1, 2, 3, 4, 5, 6, 7, 8});
  const FeatureSet copy = nine;
  EXPECT_EQ(copy, nine);
  EXPECT_EQ(copy.order(), 9u);
  EXPECT_LT(fs({0, 1, 2, 3, 4, 5, 6, 7}), nine);

  const std::vector<FeatureSet> sets = {fs({1}), fs({2, 3, 4}), fs({5, 6})};
  EXPECT_EQ(highest_order(sets), 3u);
  EXPECT_EQ(highest_order({}), std::nullopt);
}

}  // namespace
}  // namespace norva::explain

namespace norva::explain {
namespace {

TEST(FeatureSet, FromRawIdsSortsAndDropsRepeats) {
  EXPECT_EQ(feature_set_from_raw_ids({5, 2, 5, 0}), (FeatureSet{FeatureId{0}, FeatureId{2}, FeatureId{5}}));
  EXPECT_EQ(feature_set_from_raw_ids({}).order(), 0u);
  // Neither the count nor the values are limited.
  std::vector<std::uint32_t> many;
  // Ids descend from 12,000,000 to 1,000,000, so the smallest must come out first.
  for (std::uint32_t i = 12; i > 0; --i) many.push_back(i * 1000000u);
  EXPECT_EQ(feature_set_from_raw_ids(many).order(), 12u);
  EXPECT_EQ(feature_set_from_raw_ids(many).ids().front(), FeatureId{1000000u});
}

}  // namespace
}  // namespace norva::explain
