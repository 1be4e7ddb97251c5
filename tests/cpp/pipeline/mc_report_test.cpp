/*
 * Checks how per-fold prune reports are merged into one cross-validated selection outcome, and how
 * an outcome is written as report JSON. The helpers fs and fold build feature sets and fold
 * reports that hold only kept sets and per-set mean gains. cv_selection_outcome merges these
 * against the realized gains. pipeline_report_text then serializes the outcome, together with the
 * deploy model's fit reports, an optional cell-refit report and optional budget extras, into one
 * JSON string whose keys are sorted.
 */
#include "core/pipeline/mc_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/serialize/json_value.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::pipeline {
namespace {

explain::FeatureSet fs(std::vector<std::uint32_t> ids) { return explain::feature_set_from_raw_ids(std::move(ids)); }

// Builds a fold report from kept id lists and per-set mean gains. Each score's order is taken from
// its feature set, and every other field keeps its default.
std::optional<prune::PruneReport> fold(std::vector<std::vector<std::uint32_t>> kept,
                                       std::vector<std::pair<std::vector<std::uint32_t>, double>> gains) {
  prune::PruneReport r;
  for (auto& k : kept) r.kept.push_back(fs(k));
  for (auto& [u, g] : gains) {
    prune::PruneTableScore s;
    s.u = fs(u);
    s.order = static_cast<std::uint8_t>(s.u.order());
    s.mean_gain = g;
    r.table_scores.push_back(s);
  }
  return r;
}

TEST(MulticlassSelection, CrossValidatedOutcome) {
  const std::vector<std::pair<explain::FeatureSet, double>> realized = {
      {fs({0}), 1.5}, {fs({0, 1}), 0.25}, {fs({0, 2}), 0.125}, {fs({1}), 0.5}};
  // Three fold slots, with the middle one absent. Across the two present folds, {0,1} averages
  // (0.25 + 0.75) / 2 = 0.5 and {0,2} averages (-0.5 + 0.5) / 2 = 0. {0,2} is the one set the
  // outcome drops.
  const std::vector<std::optional<prune::PruneReport>> folds = {
      fold({{0, 1}}, {{{0}, 0.5}, {{0, 1}, 0.25}, {{0, 2}, -0.5}}), std::nullopt,
      fold({{0, 1}}, {{{0}, 1.5}, {{0, 1}, 0.75}, {{0, 2}, 0.5}})};
  MulticlassPrunedRun run;
  auto got = cv_selection_outcome(realized, folds, run);
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(got->selector, "cv_fold_vote");
  const prune::PruneReport& r = got->report;
  EXPECT_EQ(r.kept, (std::vector<explain::FeatureSet>{fs({0}), fs({0, 1}), fs({1})}));
  EXPECT_EQ(r.dropped, (std::vector<explain::FeatureSet>{fs({0, 2})}));
  EXPECT_EQ(r.effective_order, 2);
  EXPECT_TRUE(r.path.empty());
  EXPECT_TRUE(std::isnan(r.delta_vs_full));
  ASSERT_EQ(r.table_scores.size(), 4u);
  EXPECT_EQ(r.table_scores[1].u, fs({0, 1}));
  EXPECT_EQ(r.table_scores[1].mean_gain, 0.5);
  EXPECT_EQ(r.table_scores[1].variance, 0.25);
  EXPECT_TRUE(r.table_scores[1].selected);
  EXPECT_TRUE(std::isnan(r.table_scores[3].se_gain));  // {1}: never scored
  ASSERT_TRUE(got->selection.has_value());
  const serialize::JsonValue* selector = got->selection->get("selector");
  ASSERT_NE(selector, nullptr);
  EXPECT_EQ(*selector, serialize::JsonValue::string("heldout_contribution_stability"));
  // Only the two present folds are counted, not the three slots.
  EXPECT_EQ(*got->selection->get("cv_folds"), serialize::JsonValue::uint(2));
}

TEST(MulticlassReport, KeysSortedAndPresentWhenDue) {
  SelectionOutcome outcome;
  outcome.selector = "cv_fold_vote";
  outcome.report.kept = {fs({0})};
  // A NaN delta must come out as JSON null, as the expected text shows.
  outcome.report.delta_vs_full = NAN;
  outcome.selection = serialize::JsonValue::object();
  outcome.selection->set("z", serialize::JsonValue::uint(1));
  outcome.selection->set("a", serialize::JsonValue::null());

  engine::MultiClassModel deploy;
  deploy.classes.resize(2);
  engine::BagFitReport bag;
  bag.trees_kept = 3;
  bag.rounds_trained = 4;
  bag.stop_reason = engine::StopReason::EarlyStopping;
  // The infinite deviance is also written as null.
  bag.eval_deviance_history = {0.5, INFINITY};
  deploy.classes[0].fit_reports = std::vector<engine::BagFitReport>{bag};

  // This refit report has zero lambda and is serialized below as declined, with reachable_coverage
  // 1.0.
  const cell_refit::CellRefitReport declined{0.0, 0, 0, 1, 7};
  auto text = pipeline_report_text(outcome, 5, false, deploy, declined, ReportExtras{});
  ASSERT_TRUE(IsOk(text));
  // Keys come out sorted at every level, including in the caller's selection object, where "z" was
  // set before "a". The false flag passed above appears as main_effect_policy "sticky".
  EXPECT_EQ(*text,
            R"({"cell_refit":{"declined":true,"guard_rows":7,"lambda":0.0,"n_blocked":0,"n_rejected":1,)"
            R"("n_supports":0,"reachable_coverage":1.0},"cv_folds":5,"delta_vs_full":null,"dropped":[],)"
            R"("effective_order":0,"fit_report":[{"eval_deviance":[0.5,null],"reason":"early_stopping",)"
            R"("rounds_trained":4,"trees_kept":3}],"kept":[[0]],"main_effect_policy":"sticky","path":[],)"
            R"("selection":{"a":null,"z":1},"selector":"cv_fold_vote","table_scores":[]})");

  // No fit reports, no cell refit, no selection; budgets and rebalancing when given.
  deploy.classes[0].fit_reports.reset();
  // The second pass drops the fit reports and the selection and passes no refit report, so those
  // keys must vanish, while each extra given here must appear as its own key.
  outcome.selection.reset();
  ReportExtras extras;
  extras.box_budget = prune::BoxBudgetReport{};
  extras.table_budget = prune::TableBudgetReport{};
  extras.rebalance = prune::RebalanceReport{};
  auto plain = pipeline_report_text(outcome, 0, true, deploy, std::nullopt, extras);
  ASSERT_TRUE(IsOk(plain));
  for (const char* key : {"\"fit_report\"", "\"cell_refit\"", "\"selection\"", "\"banding\""}) {
    EXPECT_EQ(plain->find(key), std::string::npos) << key;
  }
  const std::size_t box = plain->find("\"box_budget\":{");
  const std::size_t rebalance = plain->find("\"rebalance\":{");
  const std::size_t table = plain->find("\"table_budget\":{");
  ASSERT_NE(box, std::string::npos);
  // Sorted key order puts box_budget before rebalance, and rebalance before table_budget.
  EXPECT_LT(box, rebalance);
  EXPECT_LT(rebalance, table);
  // Passing true instead of false flips the main-effect policy to "prunable".
  EXPECT_NE(plain->find("\"main_effect_policy\":\"prunable\""), std::string::npos);
  // A refit that corrected some supports and lost others: their share.
  const cell_refit::CellRefitReport partial{0.5, 3, 1, 0, 9};
  // Same outcome, now with a refit whose lambda is 0.5; only its declined flag and coverage are
  // checked.
  auto shared = pipeline_report_text(outcome, 0, true, deploy, partial, {});
  ASSERT_TRUE(IsOk(shared));
  EXPECT_NE(shared->find(R"("declined":false)"), std::string::npos);
  EXPECT_NE(shared->find(R"("reachable_coverage":0.75)"), std::string::npos);
}

}  // namespace
}  // namespace norva::pipeline
