#include "core/prune/mc_tables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/engine/boost/loop/multiclass_single.hpp"
#include "core/explain/cell_budget.hpp"
#include "core/explain/driver.hpp"
#include "core/prune/mc_keepset.hpp"
#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::prune {
namespace {

struct Fitted {
  engine::MultiClassModel model;
  data::BinnedMatrix design;
  std::vector<float> w;
  std::vector<std::uint32_t> labels;
};

// A small three-class softmax fit over four numeric axes with interactions
// of order two.
Fitted fitted() {
  Fitted f;
  const std::size_t n = 600;
  test_support::TestRng rng(9);
  for (std::uint32_t a = 0; a < 4; ++a) {
    data::BorderGrid g;
    g.n_bins = 7;
    for (int b = 0; b < 5; ++b) g.borders.push_back(static_cast<float>(b));
    f.design.grids.push_back(g);
    f.design.provenance.push_back(AxisProvenance{FeatureId{a}, AxisKind::numeric()});
    f.design.columns.emplace_back(n, 0);
  }
  f.design.n_rows = n;
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t a = 0; a < 4; ++a) f.design.columns[a][i] = static_cast<std::uint8_t>(rng.between(0, 6));
    const int s = f.design.columns[0][i] + (f.design.columns[1][i] > 3 ? 2 : 0) * (f.design.columns[2][i] > 2 ? 1 : -1);
    y[i] = static_cast<float>(s <= 2 ? 0 : (s <= 5 ? 1 : 2));
    f.labels.push_back(static_cast<std::uint32_t>(y[i]));
    f.w.push_back(static_cast<float>(0.5 + rng.unit()));
  }
  engine::Config config;
  config.n_trees = 12;
  config.learning_rate = 0.3f;
  engine::FitSpec spec(loss::Loss::squared_error());
  spec.interaction.max_order = 2;
  f.model = engine::boost::fit_multiclass_single(config, f.design, y, 3, std::vector<std::string>{"a", "b", "c"},
                                                 spec, {})
                .value();
  return f;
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
    for (const auto& t : bank.tables) want[t.u] += t.variance;
    for (const auto& e : bank.factored) want[e.u] += e.variance;
  }
  EXPECT_GT(want.size(), 4u);  // interactions too
  ASSERT_EQ(got->size(), want.size());
  std::size_t i = 0;
  for (const auto& [u, v] : want) {
    EXPECT_EQ((*got)[i].first, u);
    EXPECT_EQ((*got)[i].second, v);
    ++i;
  }
  // Under the product measure the weights play no part.
  const std::vector<float> ones(f.w.size(), 1.0f);
  EXPECT_EQ(multiclass_realized_supports(f.model, f.design, measure, ones).value(), *got);
}

TEST(MulticlassTables, FullTablesAreLossless) {
  const Fitted f = fitted();
  for (const explain::RefMeasure& measure :
       {explain::RefMeasure::product_marginals(1.0f), explain::RefMeasure::exposure_marginals(0.001f)}) {
    const auto tables = multiclass_full_tables(f.model, f.design, f.w, measure);
    ASSERT_TRUE(tables.ok()) << tables.error().display();
    EXPECT_EQ(tables->class_labels, f.model.class_labels);
    ASSERT_EQ(tables->classes.size(), 3u);
    const std::vector<float> want = f.model.predict_raw(f.design).value();
    const std::vector<float> have = tables->predict_raw_with(f.design, std::nullopt).value();
    ASSERT_EQ(have.size(), want.size());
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
  const std::vector<explain::FeatureSet> keep = {ab, a, ab};
  const auto got = prune_multiclass_to_keepset(f.model, f.design, f.labels, f.w, measure, keep);
  ASSERT_TRUE(got.ok()) << got.error().display();
  for (const table_model::TableModel& c : got->classes) {
    EXPECT_TRUE(c.bank.factored.empty());
    for (const auto& t : c.bank.tables) EXPECT_TRUE(t.u == a || t.u == ab);
  }
  // The intercepts make every class's weighted predicted total its observed one.
  const std::vector<float> proba = got->predict_proba_with(f.design, std::nullopt).value();
  for (std::size_t k = 0; k < 3; ++k) {
    double pred = 0.0, obs = 0.0;
    for (std::size_t i = 0; i < f.w.size(); ++i) {
      pred += static_cast<double>(proba[i * 3 + k]) * f.w[i];
      obs += f.labels[i] == k ? f.w[i] : 0.0;
    }
    EXPECT_NEAR(pred, obs, 1e-3 * obs) << k;
  }
  const std::vector<std::uint32_t> short_labels(f.labels.begin(), f.labels.end() - 1);
  const auto refused = prune_multiclass_to_keepset(f.model, f.design, short_labels, f.w, measure, keep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "shape mismatch: keepset reanchor: labels 599 / w 600 != serve rows 600");
}

}  // namespace
}  // namespace norva::prune
