#include "core/engine/split/budget.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::split {
namespace {

// Axes 0..3 stand for raw features 0..3; axis 4 is a second channel of raw 0.
std::vector<AxisProvenance> provenance() {
  std::vector<AxisProvenance> p;
  for (std::uint32_t r : {0u, 1u, 2u, 3u}) p.push_back({FeatureId{r}, AxisKind::numeric()});
  p.push_back({FeatureId{0}, AxisKind::categorical(TsEncodingId{1})});
  return p;
}

std::vector<data::BorderGrid> grids() {
  std::vector<data::BorderGrid> g(5);
  const std::uint16_t bins[] = {10, 20, 5, 4, 7};
  for (std::size_t i = 0; i < 5; ++i) g[i].n_bins = bins[i];
  return g;
}

TEST(TableBudgetPenalty, MultiplierPairs) {
  const auto prov = provenance();
  const auto grid = grids();
  RealizedExtent extent(5);
  const Split used[] = {{0, 3, false}, {4, 7, false}};  // raw 0 has cuts {3, 7}: 4 cells
  ASSERT_TRUE(IsOk(extent.record_tree(used, prov)));

  struct Case {
    const char* name;
    std::uint64_t cells;
    std::uint32_t axis;
    std::vector<std::uint32_t> split_axes;
    bool with_extent;
    bool deep;
    double m1, m2;
  };
  const Case cases[] = {
      // Grid cells: 20 fits in 100 whatever beta; 10 × 20 = 200 does not.
      {"within budget", 100, 1, {}, false, true, 1.0, 1.0},
      {"over budget, shallow", 100, 1, {0}, false, false, 0.5, 0.5},
      // Deep: one more cell on raw 1 gives 10 × 21.
      {"over budget, deep", 100, 1, {0}, false, true, 0.5, 100.0 / 210.0},
      // Another channel of a raw feature already in the tree adds no factor.
      {"same raw feature", 100, 4, {0}, false, true, 1.0, 1.0},
      // Order 4 divides the budget by the shrink once: 50 / (10·20·5·4).
      {"order four", 100, 3, {0, 1, 2}, false, false, 50.0 / 4000.0, 50.0 / 4000.0},
      // Realized cells: raw 0 holds 2 + 2, raw 1 none (2): 8 cells fit in 10,
      // a new cut on raw 1 would make 4 × 3 = 12.
      {"realized, new cut", 10, 1, {0}, true, true, 1.0, 10.0 / 12.0},
      {"realized, shallow", 10, 1, {0}, true, false, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TableBudgetPenalty penalty{1.0, c.cells, 2.0};
    auto mp = penalty.multiplier_pair(c.axis, c.split_axes, prov, grid, c.with_extent ? &extent : nullptr, c.deep);
    ASSERT_TRUE(mp.ok()) << mp.error().message();
    EXPECT_DOUBLE_EQ(mp->m1, c.m1);
    EXPECT_DOUBLE_EQ(mp->m2, c.m2);
  }
  // beta is the exponent of the shortfall.
  const TableBudgetPenalty squared{2.0, 100, 2.0};
  EXPECT_DOUBLE_EQ(squared.multiplier_pair(1, std::vector<std::uint32_t>{0}, prov, grid, nullptr, false)->m1, 0.25);

  auto bad = TableBudgetPenalty{1.0, 10, 1.0}.multiplier_pair(9, {}, prov, grid, nullptr, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "budget-prior candidate axis provenance");
}

TEST(RealizedExtent, RecordsPerRawFeatureAndKeepsEarlierSplitsOnFailure) {
  const auto prov = provenance();
  RealizedExtent extent(4);
  const Split splits[] = {{1, 3, false}, {1, 3, true}, {9, 1, false}, {2, 5, false}};
  auto st = extent.record_tree(splits, prov);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "realized-extent split axis provenance");
  EXPECT_EQ(extent.bins(1).count(), 1u);
  EXPECT_TRUE(extent.bins(1).test(3));
  EXPECT_EQ(extent.bins(2).count(), 0u);

  auto set = realized_bin_set(1, prov, extent);
  ASSERT_TRUE(IsOk(set));
  EXPECT_TRUE(set->test(3));
  EXPECT_EQ(realized_bin_set(7, prov, extent).error().message(), "realized-bin axis provenance");
  RealizedExtent small(1);
  const Split beyond[] = {{2, 1, false}};
  EXPECT_EQ(small.record_tree(beyond, prov).error().message(), "realized-extent raw feature index");
}

}  // namespace
}  // namespace norva::engine::split
