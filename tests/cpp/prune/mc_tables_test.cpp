/*
 * Tests the multiclass table helpers on a softmax fit of three classes. It checks that realized
 * supports sum each support's variance over the classes, that full per-class tables reproduce the
 * model's raw predictions, and that keepset pruning keeps only the listed supports while
 * re-anchoring intercepts to observed class totals. It also checks the shape refusals when weights
 * or labels are one row short.
 */
#include "core/prune/mc_tables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/explain/cell_budget.hpp"
#include "core/explain/driver.hpp"
#include "core/prune/mc_keepset.hpp"
#include "tests/cpp/prune/mc_fixture.hpp"
#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::prune {
namespace {

using testing::fit_three_classes;
using testing::Fitted;

// A small three-class softmax fit over four numeric axes with interactions
// of order two.
Fitted fitted() {
  return fit_three_classes({.n_rows = 600, .seed = 9, .n_axes = 4, .n_bins = 7, .n_trees = 12, .max_order = 2},
                           [](const auto& c, std::size_t i, test_support::TestRng&) -> std::uint32_t {
                             // The label depends on an interaction of axes 1 and 2. For example,
                             // c0 = 2, c1 = 5 and c2 = 1 give 2 + 2 * (-1) = 0, which is class 0.
                             const int s = c[0][i] + (c[1][i] > 3 ? 2 : 0) * (c[2][i] > 2 ? 1 : -1);
                             return s <= 2 ? 0 : (s <= 5 ? 1 : 2);
                           });
}

TEST(MulticlassTables, RealizedSupportsSumTheClassVariances) {
  const Fitted f = fitted();
  const explain::RefMeasure measure = explain::RefMeasure::product_marginals(1.0f);
  const auto got = multiclass_realized_supports(f.model, f.design, measure, f.w);
  ASSERT_TRUE(got.ok()) << got.error().display();

  // Oracle: each class explained on its own, variances summed in class order.
  const explain::TableCellBudget budget = explain::parse_table_budget(std::nullopt).value();
  std::map<explain::FeatureSet, double> want;
  for (const engine::Model& c : f.model.classes) {
    const explain::TableBank bank =
        explain::explain_bank_with_mass(c, f.design, measure, budget, false, std::nullopt).value();
    // The std::map sums each support's variance in class order and iterates in FeatureSet order,
    // which is the order and the exact sums the helper must return.
    for (const auto& t : bank.tables) want[t.u] += t.variance;
    for (const auto& e : bank.factored) want[e.u] += e.variance;
  }
  EXPECT_GT(want.size(), 4u);  // interactions too
  ASSERT_EQ(got->size(), want.size());
  std::size_t i = 0;
  for (const auto& [u, v] : want) {
    EXPECT_EQ((*got)[i].first, u);
    // Exact equality, so the summation order must match too.
    EXPECT_EQ((*got)[i].second, v);
    ++i;
  }
  // Under the product measure the weights play no part.
  const std::vector<float> ones(f.w.size(), 1.0f);
  // With the product measure, all-ones weights give the same result as the fit's weights.
  EXPECT_EQ(multiclass_realized_supports(f.model, f.design, measure, ones).value(), *got);
  // Absent weights weigh every design row 1, also where they are the row mass.
  EXPECT_EQ(multiclass_realized_supports(f.model, f.design, measure, std::nullopt).value(), *got);
  const explain::RefMeasure exposure = explain::RefMeasure::exposure_marginals(0.001f);
  // Under the exposure measure weights act as row mass, and leaving them out must still equal all
  // ones.
  EXPECT_EQ(multiclass_realized_supports(f.model, f.design, exposure, std::nullopt).value(),
            multiclass_realized_supports(f.model, f.design, exposure, ones).value());
  const std::vector<float> short_w(f.w.size() - 1, 1.0f);
  // 599 weights against 600 design rows is a shape mismatch.
  EXPECT_TRUE(IsNrError(multiclass_realized_supports(f.model, f.design, measure, short_w), ErrorKind::ShapeMismatch,
                        "shape mismatch: realized supports: w 599 != serve rows 600"));
}

TEST(MulticlassTables, FullTablesAreLossless) {
  const Fitted f = fitted();
  for (const explain::RefMeasure& measure :
       {explain::RefMeasure::product_marginals(1.0f), explain::RefMeasure::exposure_marginals(0.001f)}) {
    // Checked under both the product and the exposure measure.
    const auto tables = multiclass_full_tables(f.model, f.design, f.w, measure);
    ASSERT_TRUE(tables.ok()) << tables.error().display();
    EXPECT_EQ(tables->class_labels, f.model.class_labels);
    ASSERT_EQ(tables->classes.size(), 3u);
    const std::vector<float> want = f.model.predict_raw(f.design).value();
    const std::vector<float> have = tables->predict_raw_with(f.design, std::nullopt).value();
    ASSERT_EQ(have.size(), want.size());
    // Each raw output must match the model's within 1e-5.
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(have[i], want[i], 1e-5) << i;
  }
  const std::vector<float> short_w(f.w.begin(), f.w.end() - 1);
  const auto refused =
      multiclass_full_tables(f.model, f.design, short_w, explain::RefMeasure::product_marginals(1.0f));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "shape mismatch: full tables: w 599 != serve rows 600");
}

TEST(MulticlassKeepset, SharedSupportsAndReanchoredIntercepts) {
  const Fitted f = fitted();
  const explain::RefMeasure measure = explain::RefMeasure::product_marginals(1.0f);
  const explain::FeatureSet a{FeatureId{0}}, ab{FeatureId{0}, FeatureId{1}};
  // The keep list is out of order and repeats ab.
  const std::vector<explain::FeatureSet> keep = {ab, a, ab};
  const auto got = prune_multiclass_to_keepset(f.model, f.design, f.labels, f.w, measure, keep);
  ASSERT_TRUE(got.ok()) << got.error().display();
  for (const table_model::TableModel& c : got->classes) {
    // Only plain tables of {0} or {0, 1} survive; no factored effects remain.
    EXPECT_TRUE(c.bank.factored.empty());
    for (const auto& t : c.bank.tables) EXPECT_TRUE(t.u == a || t.u == ab);
  }
  // The intercepts make every class's weighted predicted total its observed one.
  const std::vector<float> proba = got->predict_proba_with(f.design, std::nullopt).value();
  for (std::size_t k = 0; k < 3; ++k) {
    double pred = 0.0, obs = 0.0;
    for (std::size_t i = 0; i < f.w.size(); ++i) {
      // proba is row-major with three classes per row, so the entry for row i and class k is at i
      // * 3 + k.
      pred += static_cast<double>(proba[i * 3 + k]) * f.w[i];
      obs += f.labels[i] == k ? f.w[i] : 0.0;
    }
    // The weighted predicted total must be within 0.1% of the weighted observed count for each
    // class.
    EXPECT_NEAR(pred, obs, 1e-3 * obs) << k;
  }
  const std::vector<std::uint32_t> short_labels(f.labels.begin(), f.labels.end() - 1);
  const auto refused = prune_multiclass_to_keepset(f.model, f.design, short_labels, f.w, measure, keep);
  ASSERT_FALSE(refused.ok());
  // One label short of 600 rows is refused before any work.
  EXPECT_EQ(refused.error().display(), "shape mismatch: keepset reanchor: labels 599 / w 600 != serve rows 600");
}

}  // namespace
}  // namespace norva::prune
