/*
 * Tests table_allocation_plan, which turns tree supports and correction-table axes into the set of
 * decomposition tables to build, ordered by FeatureSet and paired with a per-table sparse flag. A
 * table's cell count is the product of its merged axes' cell counts. Plans are checked against a
 * per-table limit and a whole-bank limit, and the overflow policy decides whether a breach fails
 * or turns tables sparse. Missing grids, bad provenance indices and u64 overflow come back as
 * internal errors.
 */
#include "core/explain/allocation_plan.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/explain/merged_grids.hpp"

namespace norva::explain {
namespace {

using Tag = OverflowPolicy::Tag;

// Shorthand for a FeatureSet over the given raw feature ids.
FeatureSet fs(std::initializer_list<std::uint32_t> ids) {
  std::vector<FeatureId> v;
  for (const auto i : ids) v.push_back(FeatureId{i});
  return FeatureSet(v);
}

// Plain merged axes with the given border counts (cells = borders + 2).
std::vector<MergedAxis> axes_with_borders(std::vector<std::size_t> borders) {
  std::vector<MergedAxis> out;
  for (const std::size_t b : borders) {
    MergedAxis a;
    a.borders.assign(b, 0.0f);
    a.border_index.assign(b, 0);
    out.push_back(std::move(a));
  }
  return out;
}

// One numeric provenance entry per raw feature 0..n-1, so provenance index and raw id coincide.
engine::Model model_with_raws(std::size_t n) {
  engine::Model m;
  for (std::uint32_t r = 0; r < n; ++r) m.provenance.push_back({FeatureId{r}, AxisKind::numeric()});
  return m;
}

// Argument order is policy, per-table cell limit, then whole-bank cell limit.
TableCellBudget budget(OverflowPolicy p, std::uint64_t table, std::uint64_t bank) { return {p, table, bank}; }

// The plan iterates as (support, sparse flag) pairs, and only the supports are kept here.
std::vector<FeatureSet> keys(const AllocationPlan& plan) {
  std::vector<FeatureSet> out;
  for (const auto& [u, sparse] : plan) out.push_back(u);
  return out;
}

TEST(AllocationPlan, SubsetsOfEverySupportInFeatureSetOrder) {
  const engine::Model m = model_with_raws(8);
  const auto axes = axes_with_borders({1, 1, 1, 1, 1, 1, 1, 1});
  const std::vector<FeatureSet> one_tree = {fs({2, 5, 7})};
  // These are all seven non-empty subsets of {2,5,7}, in the order the plan yields them.
  const std::vector<FeatureSet> all = {fs({2}), fs({2, 5}), fs({2, 5, 7}), fs({2, 7}), fs({5}), fs({5, 7}), fs({7})};
  for (const OverflowPolicy p : {OverflowPolicy::error(), OverflowPolicy::sparse_fallback(0.05)}) {
    EXPECT_EQ(keys(table_allocation_plan(m, axes, budget(p, 100, 1000), one_tree).value()), all);
  }
  std::vector<FeatureSet> factored = all;
  // Under Factored, the full three-feature support {2,5,7} drops out of the plan while its
  // lower-order subsets stay.
  factored.erase(factored.begin() + 2);
  EXPECT_EQ(keys(table_allocation_plan(m, axes, budget(OverflowPolicy::factored(), 100, 1000), one_tree).value()),
            factored);
  // Repeats collapse; no trees give an empty plan.
  const std::vector<FeatureSet> twice = {fs({2, 5, 7}), fs({2, 5, 7})};
  EXPECT_EQ(keys(table_allocation_plan(m, axes, budget(OverflowPolicy::error(), 100, 1000), twice).value()), all);
  // Zero limits do not fail an empty tree list, since no table is counted.
  EXPECT_TRUE(table_allocation_plan(m, axes, budget(OverflowPolicy::error(), 0, 0), {}).value().empty());
}

TEST(AllocationPlan, LimitsAreStrictAndNameTheFirstTable) {
  const engine::Model m = model_with_raws(3);
  const auto axes = axes_with_borders({3, 5, 6});  // 5, 7 and 8 cells
  const std::vector<FeatureSet> trees = {fs({0, 1}), fs({0, 2}), fs({1})};
  // Tables {0} 5, {0,1} 35, {0,2} 40, {1} 7, {2} 8: total 95.
  EXPECT_TRUE(table_allocation_plan(m, axes, budget(OverflowPolicy::error(), 40, 95), trees).ok());
  // With limit 34, both {0,1} (35) and {0,2} (40) exceed it. The error names {0,1}, the first in
  // plan order, and Factored does not excuse an order-2 table.
  auto too_big = table_allocation_plan(m, axes, budget(OverflowPolicy::factored(), 34, 1000), trees);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().display(),
            "table budget exceeded: decomposition table FeatureSet([FeatureId(0), FeatureId(1)]) would materialize 35 "
            "cells (budget 34)");
  // The per-table limit of 40 holds, but the 95-cell total exceeds 94, so the bank-level message
  // is reported.
  auto bank = table_allocation_plan(m, axes, budget(OverflowPolicy::error(), 40, 94), trees);
  ASSERT_FALSE(bank.ok());
  EXPECT_EQ(bank.error().display(),
            "table budget exceeded: complete decomposition bank would materialize 95 cells (budget 94)");

  // SparseFallback never fails here: one table too large, or the bank too
  // large, turns every table sparse; within both limits none is.
  for (const auto& [table, total, sparse] : std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>>{
           {40, 95, false}, {39, 1000, true}, {1000, 94, true}}) {
    // In the first row both limits are met and no table is sparse. In the second, {0,2} at 40
    // cells is over 39 and all five tables turn sparse. In the third, the bank's 95 over 94 does
    // the same.
    const AllocationPlan plan =
        table_allocation_plan(m, axes, budget(OverflowPolicy::sparse_fallback(0.05), table, total), trees).value();
    ASSERT_EQ(plan.size(), 5u);
    for (const auto& [u, s] : plan) EXPECT_EQ(s, sparse);
  }
}

TEST(AllocationPlan, CorrectionTablesAddTheirSupports) {
  engine::Model m = model_with_raws(2);
  // Provenance entries 2 and 3 are two categorical channels of the same raw feature 2.
  m.provenance.push_back({FeatureId{2}, AxisKind::categorical(TsEncodingId{0})});
  m.provenance.push_back({FeatureId{2}, AxisKind::categorical(TsEncodingId{1})});
  m.correction = engine::CorrectionBank{};
  engine::CorrectionTable two_channels;
  // Correction axes are provenance indices, and both map to raw feature 2. So this table adds the
  // single support {2}, even with no trees at all.
  two_channels.axes = {2, 3};
  m.correction->tables.push_back(two_channels);
  const auto axes = axes_with_borders({1, 1, 1});
  EXPECT_EQ(keys(table_allocation_plan(m, axes, budget(OverflowPolicy::error(), 100, 100), {}).value()),
            (std::vector<FeatureSet>{fs({2})}));

  // Index 9 lies past the four provenance entries, which is reported as an internal error.
  m.correction->tables[0].axes = {9};
  EXPECT_EQ(table_allocation_plan(m, axes, budget(OverflowPolicy::error(), 100, 100), {}).error().display(),
            "internal bug: correction axis absent from provenance");
}

TEST(AllocationPlan, OverflowsAreInternalEvenUnderSparseFallback) {
  const engine::Model m = model_with_raws(8);
  MergedAxis wide;
  wide.borders.assign(1u << 20, 0.0f);  // 2^20 + 2 cells; eight of them overflow u64
  std::vector<MergedAxis> axes(8, wide);
  std::vector<FeatureId> ids;
  for (std::uint32_t r = 0; r < 4; ++r) ids.push_back(FeatureId{r});
  // One tree over raws 0..3 needs (2^20 + 2)^4 cells, which is more than 2^64, so the count
  // overflows.
  const std::vector<FeatureSet> trees = {FeatureSet(ids)};
  // Even with sparse_fallback and limits of 1, overflow fails as an internal error instead of
  // turning tables sparse.
  auto plan = table_allocation_plan(m, axes, budget(OverflowPolicy::sparse_fallback(0.05), 1, 1), trees);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().display(), "internal bug: merged tensor cell count overflowed u64");
  // Only the merged axes for raws 0 and 1 are passed, so the four-feature support reaches raw 2
  // with no grid.
  auto missing = table_allocation_plan(m, std::span<const MergedAxis>(axes).first(2),
                                       budget(OverflowPolicy::error(), 1, 1), trees);
  EXPECT_EQ(missing.error().display(), "internal bug: merged grid missing raw feature 2");
}

}  // namespace
}  // namespace norva::explain
