// The factored decomposition against the all-dense one. Under a product
// measure the functional-ANOVA decomposition is unique, so explaining the
// same model with every interaction as a dense table and with interactions of
// order three and more as factored boxes must give the same intercept, the
// same order-1 and order-2 tables, and factored effects equal, cell tuple by
// cell tuple, to the dense table of the same support.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "core/explain/cell_budget.hpp"
#include "core/explain/driver.hpp"
#include "tests/cpp/explain/explain_fixtures.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::explain {
namespace {

// Both budgets carry the same limits and differ only in overflow policy, so any gap between the
// two explanations comes from factoring.
TableCellBudget all_dense() { return {OverflowPolicy::error(), 2'000'000, 32'000'000}; }
TableCellBudget factored() { return {OverflowPolicy::factored(), 2'000'000, 32'000'000}; }

// Holds a model, its binned rows and an optional per-row mass; the random cases carry no mass.
struct Case {
  engine::Model model;
  data::BinnedMatrix rows;
  std::optional<std::vector<float>> mass;
};

// Up to seven numeric features, trees of depth 3..6.
Case random_case(std::uint64_t seed, unsigned max_depth, std::size_t n_trees) {
  test_support::RandomModelOptions o;
  o.seed = seed;
  o.n_axes = 7;
  o.n_rows = 400;
  o.n_trees = n_trees;
  o.min_depth = 3;
  o.max_depth = max_depth;
  o.max_bins = 5;
  // With categorical pairs off, every axis of the random model is numeric.
  o.categorical_pair = false;
  test_support::RandomModelCase c = test_support::make_random_model(o);
  return {std::move(c.model), std::move(c.matrix), std::nullopt};
}

// Four features (one a two-channel categorical) with a correction bank.
Case ensemble_case(std::uint64_t seed) {
  testing::EnsembleOptions o;
  o.seed = seed;
  o.max_depth = 4;
  o.n_trees = 16;
  o.correction = true;
  testing::Ensemble e = testing::make_ensemble(o);
  return {std::move(e.model), std::move(e.rows), std::move(e.mass)};
}

// Adds |f0| and, for each tree, the largest |leaf| times the tree weight. The result scales the
// comparison tolerance to the size of the model's output.
double max_abs_leaf_sum(const engine::Model& m) {
  double s = std::fabs(m.f0);
  for (const engine::WeightedTree& wt : m.trees) {
    float top = 0.0f;
    for (float v : wt.tree.leaves) top = std::max(top, std::fabs(v));
    s += static_cast<double>(top) * wt.weight;
  }
  return s;
}

// Calls visit(x_cells) for every tuple of the cells of `u` (others 0).
void for_each_cell_tuple(const EffectTable& t, std::size_t n_raw,
                         const std::function<void(const std::vector<std::uint32_t>&, std::uint64_t)>& visit) {
  // Features outside u stay at cell 0 throughout; only the entries named by u's ids are rewritten
  // for each tuple.
  std::vector<std::uint32_t> x(n_raw, 0);
  const std::uint64_t cells = t.values.len();
  const std::vector<std::size_t> shape = t.values.shape();
  std::vector<std::size_t> c(shape.size(), 0);
  // The counter c steps like an odometer with the last axis fastest. For shape {2, 3} it visits
  // (0,0), (0,1), (0,2), (1,0), … while flat runs from 0 to 5, which matches the order of
  // dense_values.
  for (std::uint64_t flat = 0; flat < cells; ++flat) {
    for (std::size_t j = 0; j < c.size(); ++j) x[t.u.ids()[j].value] = static_cast<std::uint32_t>(c[j]);
    visit(x, flat);
    for (std::size_t j = c.size(); j-- > 0;) {
      if (++c[j] < shape[j]) break;
      c[j] = 0;
    }
  }
}

void expect_same_decomposition(const Case& c, const RefMeasure& measure, const char* name) {
  SCOPED_TRACE(name);
  const TableBank dense = explain_bank_with_mass(c.model, c.rows, measure, all_dense(), false, c.mass).value();
  auto fact = explain_bank_with_mass(c.model, c.rows, measure, factored(), true, c.mass);
  ASSERT_TRUE(fact.ok()) << fact.error().display();
  // The absolute tolerance is 1e-10 times one plus the leaf-sum bound, so models with larger
  // outputs get a proportionally looser check.
  const double tol = 1e-10 * (1.0 + max_abs_leaf_sum(c.model));
  EXPECT_NEAR(dense.f0, fact->f0, tol);

  std::map<FeatureSet, const EffectTable*> dense_by_u;
  for (const EffectTable& t : dense.tables) dense_by_u[t.u] = &t;
  std::size_t low_orders = 0;
  for (const EffectTable& t : fact->tables) {
    // Every dense table in the factored bank must be of order two or less and must have a twin in
    // the all-dense bank.
    ASSERT_LE(t.u.order(), 2u);
    const auto it = dense_by_u.find(t.u);
    ASSERT_NE(it, dense_by_u.end()) << fmt::format("{}", t.u);
    const std::vector<double> want = it->second->values.dense_values().value();
    const std::vector<double> got = t.values.dense_values().value();
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], tol) << fmt::format("{} cell {}", t.u, k);
    EXPECT_NEAR(t.variance, it->second->variance, tol);
    EXPECT_EQ(t.support, it->second->support);
    ++low_orders;
  }
  std::map<FeatureSet, const FactoredEffect*> fact_by_u;
  // A support listed twice among the factored effects makes emplace return false here.
  for (const FactoredEffect& e : fact->factored) {
    EXPECT_TRUE(fact_by_u.emplace(e.u, &e).second) << "one effect per support";
  }
  const std::size_t n_raw = dense.merged_grids.size();
  std::size_t dense_high = 0;
  for (const EffectTable& t : dense.tables) {
    if (t.u.order() <= 2) continue;
    ++dense_high;
    const auto it = fact_by_u.find(t.u);
    const std::vector<double> want = t.values.dense_values().value();
    // A high-order dense support that has no factored effect must be zero in every cell.
    if (it == fact_by_u.end()) {
      for (double v : want) EXPECT_NEAR(v, 0.0, tol) << fmt::format("{} has no factored effect", t.u);
      continue;
    }
    EXPECT_NEAR(it->second->variance, t.variance, tol) << fmt::format("{}", t.u);
    // Each cell tuple is passed to the factored effect's eval and compared with the dense value at
    // the same flat index.
    for_each_cell_tuple(t, n_raw, [&](const std::vector<std::uint32_t>& x, std::uint64_t flat) {
      EXPECT_NEAR(it->second->eval(x).value(), want[flat], tol) << fmt::format("{} cell {}", t.u, flat);
    });
  }
  // Every factored support is a dense support too.
  for (const auto& [u, e] : fact_by_u) EXPECT_EQ(dense_by_u.count(u), 1u) << fmt::format("{}", u);
  // These guard against a vacuous pass: the case must have produced interactions above order two
  // as well as tables of order two or less.
  EXPECT_GT(dense_high, 0u);
  EXPECT_GT(low_orders, 0u);
  // The factored list runs by order descending, then FeatureSet.
  for (std::size_t i = 1; i < fact->factored.size(); ++i) {
    const FeatureSet& a = fact->factored[i - 1].u;
    const FeatureSet& b = fact->factored[i].u;
    EXPECT_TRUE(a.order() > b.order() || (a.order() == b.order() && a < b));
  }
}

// Depth is 3 + i % 4, so the five seeds use depths 3, 4, 5, 6 and 3, and each is explained under
// two measures.
TEST(CrossPolicy, FactoredEffectsEqualTheDenseTablesOfTheirSupport) {
  const std::uint64_t seeds[] = {1, 2, 3, 4, 5};
  for (std::size_t i = 0; i < std::size(seeds); ++i) {
    const unsigned depth = 3 + static_cast<unsigned>(i % 4);
    const Case c = random_case(seeds[i], depth, 10);
    expect_same_decomposition(c, RefMeasure::product_marginals(1.0f), "product");
    expect_same_decomposition(c, RefMeasure::uniform(), "uniform");
  }
  // The ensemble case adds a two-channel joint axis, a correction bank and a per-row mass,
  // explained under exposure marginals.
  const Case e = ensemble_case(41);
  expect_same_decomposition(e, RefMeasure::exposure_marginals(0.5f), "joint axis, correction, exposure");
}

TEST(CrossPolicy, DeepModelsPassEveryCheckOnEveryPoolWidth) {
  // Few features and cells keep the checks' walk over every cell tuple (each
  // point evaluates every box) short.
  test_support::RandomModelOptions o;
  o.seed = 77;
  o.n_axes = 7;
  o.n_rows = 1000;
  o.n_trees = 12;
  o.min_depth = 6;
  o.max_depth = 8;
  o.max_bins = 4;
  o.categorical_pair = false;
  const test_support::RandomModelCase c = test_support::make_random_model(o);
  std::optional<TableBank> first;
  // The same explanation runs in arenas of 1, 2, 3 and 8 threads, and the first result is kept as
  // the reference.
  for (const int width : {1, 2, 3, 8}) {
    tbb::task_arena arena(width);
    auto bank = arena.execute([&] {
      return explain_bank_with_mass(c.model, c.matrix, RefMeasure::product_marginals(1.0f), factored(), true,
                                    std::nullopt);
    });
    ASSERT_TRUE(bank.ok()) << bank.error().display();
    if (!first) {
      first = std::move(*bank);
      // The first run must shed at least one support, or the width comparison of factored effects
      // would test nothing.
      EXPECT_FALSE(first->factored.empty());
      continue;
    }
    // memcmp demands bit-identical intercepts, which also tells 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(&first->f0, &bank->f0, sizeof(double)), 0) << "width " << width;
    EXPECT_TRUE(first->tables == bank->tables) << "width " << width;
    EXPECT_TRUE(first->factored == bank->factored) << "width " << width;
  }
}

TEST(CrossPolicy, BoxesBeyondTheBankBudgetAreRefused) {
  const Case c = random_case(9, 6, 10);
  // A bank limit of 2'000 cells is too small for the factored boxes of this depth-6 model, while
  // the other limit is unchanged.
  const TableCellBudget tight{OverflowPolicy::factored(), 2'000'000, 2'000};
  auto bank = explain_bank_with_mass(c.model, c.rows, RefMeasure::uniform(), tight, false, std::nullopt);
  ASSERT_FALSE(bank.ok());
  EXPECT_EQ(bank.error().kind(), ErrorKind::TableBudgetExceeded);
  EXPECT_EQ(bank.error().message(), "factored effect boxes");
  // The reported cell count is above the 2'000 limit, so it gives the boxes' demand rather than
  // the limit.
  EXPECT_GT(bank.error().budget_cells(), 2'000u);
}

}  // namespace
}  // namespace norva::explain
