/*
 * Tests retain_tables, which filters a bank's tables and factored effects down to a keep-set while
 * keeping f0, merged grids and w and dropping joint_total. Also tests table_variances, which adds
 * up each support's variance over tables, factored effects and several banks into a map ordered by
 * FeatureSet.
 */
#include "core/prune/retain.hpp"

#include <gtest/gtest.h>

#include "core/prune/table_variances.hpp"
#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::prune {
namespace {

using explain::FeatureSet;
using table_model::testing::FixtureOptions;
using table_model::testing::random_fixture;

TEST(RetainTables, KeepsMatchingEffectsInBankOrder) {
  explain::TableBank bank = random_fixture(FixtureOptions{}).model.bank;
  // Set here so that its absence in the result is observable.
  bank.joint_total = 2.5;
  ASSERT_GE(bank.tables.size(), 4u);
  ASSERT_GE(bank.factored.size(), 1u);
  // Keep-set in reverse order, with a repeat and a support the bank lacks.
  const std::vector<FeatureSet> keep = {bank.factored[0].u, bank.tables[3].u, bank.tables[1].u, bank.tables[1].u,
                                        FeatureSet{FeatureId{40}}};
  const explain::TableBank kept = retain_tables(bank, keep);
  EXPECT_EQ(kept.f0, bank.f0);
  ASSERT_EQ(kept.merged_grids.size(), bank.merged_grids.size());
  for (std::size_t i = 0; i < bank.merged_grids.size(); ++i) {
    EXPECT_EQ(kept.merged_grids[i].borders, bank.merged_grids[i].borders);
    EXPECT_EQ(kept.merged_grids[i].n_bins, bank.merged_grids[i].n_bins);
  }
  EXPECT_TRUE(kept.w == bank.w);
  EXPECT_FALSE(kept.joint_total.has_value());
  // Expected tables follow bank order, not keep order, and appear once despite the repeated keep
  // entry; the support the bank lacks adds nothing.
  std::vector<explain::EffectTable> want;
  for (const auto& t : bank.tables) {
    if (t.u == bank.tables[1].u || t.u == bank.tables[3].u) want.push_back(t);
  }
  EXPECT_EQ(kept.tables, want);
  ASSERT_FALSE(kept.factored.empty());
  // Every kept factored effect carries factored[0]'s support.
  for (const auto& e : kept.factored) EXPECT_EQ(e.u, bank.factored[0].u);

  // An empty keep-set strips all effects but keeps the intercept and the grids.
  const explain::TableBank none = retain_tables(bank, {});
  EXPECT_TRUE(none.tables.empty());
  EXPECT_TRUE(none.factored.empty());
  EXPECT_EQ(none.f0, bank.f0);
  EXPECT_EQ(none.merged_grids.size(), bank.merged_grids.size());
}

TEST(TableVariances, SumsOverTablesFactoredAndBanks) {
  explain::TableBank a;
  explain::TableBank b;
  explain::EffectTable t1;
  t1.u = FeatureSet{FeatureId{1}};
  t1.variance = 0.5;
  a.tables.push_back(t1);
  // push_back copied t1 into a, so changing it here only affects the copy going into b.
  t1.variance = 0.25;
  b.tables.push_back(t1);
  explain::EffectTable t3;
  t3.u = FeatureSet{FeatureId{1}, FeatureId{2}, FeatureId{3}};
  t3.variance = 0.125;
  a.tables.push_back(t3);
  explain::FactoredEffect f3;
  f3.u = t3.u;
  f3.variance = 1.0;
  b.factored.push_back(f3);
  explain::EffectTable t0;
  t0.u = FeatureSet{FeatureId{0}, FeatureId{4}};
  t0.variance = 2.0;
  b.tables.push_back(t0);

  const explain::TableBank* one[] = {&a};
  // A single bank: each support maps to its own variance.
  EXPECT_EQ(table_variances(one), (VarianceMap{{t1.u, 0.5}, {t3.u, 0.125}}));
  const explain::TableBank* both[] = {&a, &b};
  const VarianceMap v = table_variances(both);
  // {1} sums 0.5+0.25, {1,2,3} sums the table's 0.125 and the factored 1.0, and {0,4} comes only
  // from b.
  EXPECT_EQ(v, (VarianceMap{{t0.u, 2.0}, {t1.u, 0.75}, {t3.u, 1.125}}));
  EXPECT_EQ(v.begin()->first, t0.u);  // FeatureSet order: {0,4} < {1} < {1,2,3}
}

}  // namespace
}  // namespace norva::prune
