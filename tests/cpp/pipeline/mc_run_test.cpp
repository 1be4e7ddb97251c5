/*
 * Tests the setup of a multiclass fit-and-prune run. derive_run validates a MulticlassPrunedRun in
 * a fixed check order and fills in its row count, selection mask and integer class ids. w_full,
 * prune_settings, selection_settings and fold_settings derive weights and configs from the run or
 * from booster settings. cv_table_scores merges per-fold table gains, and mc_stage times a stage
 * while profiling is on. Each validation case starts from ten_rows, a small valid run, and a
 * single edit makes it invalid.
 */
#include "core/pipeline/mc_run.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::pipeline {
namespace {

using Ensemble = boosters::EnsembleSpec;

// 10 rows of 3 classes, one numeric and one categorical column, selection
// rows [7, 2].
MulticlassPrunedRun ten_rows() {
  // Ten rows in which each of the classes 0, 1 and 2 appears. The last label is -0.0f, which
  // derive_run maps to class 0.
  MulticlassPrunedRun run;
  run.columns = {std::vector<float>(10, 1.0f)};
  run.cat_x = std::vector<std::vector<std::string>>{std::vector<std::string>(10, "a")};
  run.y = {0, 1, 2, 0, 1, 2, 0, 1, 2, -0.0f};
  run.n_classes = 3;
  run.sel_rows = {7, 2};
  return run;
}

TEST(MulticlassRun, ChecksBeforeAnyFitInOrder) {
  const std::string range =
      "invalid input: fold_of values must be in 0..k_folds (3); an out-of-range value matches no fold id and would "
      "silently train on every fold, held out by none";
  struct Case {
    const char* what;
    std::function<void(MulticlassPrunedRun&)> edit;
    std::string want;
  };
  // Each case edits one field of a valid run and gives the first error derive_run must report.
  // Where a case holds two faults, the message shows which check runs first: labels before
  // weights, the first bad weight by row, and the fold_of length before k_folds.
  const std::vector<Case> cases = {
      {"no row: before the lengths", [](auto& r) { r.y.clear(); }, "invalid input: multiclass fit-and-prune requires at least one row"},
      {"short column", [](auto& r) { r.columns.push_back({1.0f}); }, "shape mismatch: x column 1 len 1 != y len 10"},
      {"long weight", [](auto& r) { r.weight = std::vector<float>(11, 1.0f); }, "shape mismatch: weight len 11 != y len 10"},
      {"short label column", [](auto& r) { r.cat_x->front().pop_back(); },
       "shape mismatch: categorical column 0 len 9 != y len 10"},
      {"no selection row", [](auto& r) { r.sel_rows.clear(); },
       "invalid input: selection rows must be non-empty and leave training data (got 0 of 10)"},
      {"every row selected", [](auto& r) { r.sel_rows = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}; },
       "invalid input: selection rows must be non-empty and leave training data (got 10 of 10)"},
      {"selection row past the end", [](auto& r) { r.sel_rows = {1, 10}; },
       "invalid input: selection row 10 out of range for 10 rows"},
      {"repeated selection row", [](auto& r) { r.sel_rows = {3, 3}; }, "invalid input: selection row 3 appears more than once"},
      {"class 2.5", [](auto& r) { r.y[4] = 2.5f; }, "invalid input: multiclass label[4] must be an integer in 0..3, got 2.5"},
      {"class -1", [](auto& r) { r.y[1] = -1.0f; }, "invalid input: multiclass label[1] must be an integer in 0..3, got -1"},
      {"class NaN", [](auto& r) { r.y[0] = NAN; }, "invalid input: multiclass label[0] must be an integer in 0..3, got NaN"},
      {"class inf", [](auto& r) { r.y[0] = INFINITY; }, "invalid input: multiclass label[0] must be an integer in 0..3, got inf"},
      {"class 3 of 3", [](auto& r) { r.y[8] = 3.0f; }, "invalid input: multiclass label[8] must be an integer in 0..3, got 3"},
      {"huge class", [](auto& r) { r.y[8] = 1e30f; },
       "invalid input: multiclass label[8] must be an integer in 0..3, got 1000000000000000000000000000000"},
      {"no class at all", [](auto& r) { r.n_classes = 0; }, "invalid input: multiclass label[0] must be an integer in 0..0, got 0"},
      // Every weight is read by a fit, a walk or the keep-set's re-anchoring.
      {"weight NaN", [](auto& r) { r.weight = std::vector<float>(10, 1.0f); (*r.weight)[6] = NAN; },
       "invalid input: multiclass fit-and-prune: weight[6] must be finite and >= 0, got NaN"},
      {"weight -2 first", [](auto& r) { r.weight = std::vector<float>(10, 1.0f); (*r.weight)[3] = -2.0f; (*r.weight)[8] = INFINITY; },
       "invalid input: multiclass fit-and-prune: weight[3] must be finite and >= 0, got -2"},
      {"class before weight", [](auto& r) { r.weight = std::vector<float>(10, NAN); r.y[9] = 4.0f; },
       "invalid input: multiclass label[9] must be an integer in 0..3, got 4"},
      // With fold ids the selection count is not tested, the rows still are.
      {"folds: empty selection passes", [](auto& r) { r.fold_of = std::vector<std::int64_t>(10, 1); r.cv.k_folds = 3; r.sel_rows.clear(); }, ""},
      {"folds: repeated selection row", [](auto& r) { r.fold_of = std::vector<std::int64_t>(10, 1); r.cv.k_folds = 3; r.sel_rows = {5, 5}; },
       "invalid input: selection row 5 appears more than once"},
      {"folds: count", [](auto& r) { r.fold_of = std::vector<std::int64_t>(9, 0); r.cv.k_folds = 1; },
       "shape mismatch: fold_of len 9 != n_rows 10"},
      {"folds: k_folds 1", [](auto& r) { r.fold_of = std::vector<std::int64_t>(10, 0); r.cv.k_folds = 1; },
       "invalid input: k_folds must be >= 2 for CV selection, got 1"},
      {"folds: id = k_folds", [](auto& r) { r.fold_of = std::vector<std::int64_t>(10, 0); r.fold_of->back() = 3; r.cv.k_folds = 3; }, range},
      {"folds: id -1", [](auto& r) { r.fold_of = std::vector<std::int64_t>(10, -1); r.cv.k_folds = 3; }, range},
      {"folds: holdout length", [](auto& r) { r.fold_of = std::vector<std::int64_t>(10, 0); r.cv.k_folds = 3; r.fold_es_holdout = std::vector<bool>(4); },
       "shape mismatch: fold_es_holdout len 4 != n_rows 10"},
  };
  // Every case starts from a fresh run, so one case's edit cannot reach the next. An empty want
  // means the run must pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MulticlassPrunedRun run = ten_rows();
    c.edit(run);
    Status st = derive_run(run);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().display();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().display(), c.want);
    }
  }
}

TEST(MulticlassRun, DerivesMaskClassIdsAndWeights) {
  MulticlassPrunedRun run = ten_rows();
  ASSERT_TRUE(derive_run(run).ok());
  EXPECT_EQ(run.n_rows, 10u);
  // Rows 2 and 7 are flagged in the mask, whatever order sel_rows lists them in.
  EXPECT_EQ(run.selection_mask, (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(run.sel_rows, (std::vector<std::size_t>{7, 2}));  // the caller's order stays
  EXPECT_EQ(run.class_ids, (std::vector<std::uint32_t>{0, 1, 2, 0, 1, 2, 0, 1, 2, 0}));
  // With no weight given every row weighs 1; a given weight vector is returned as it is.
  EXPECT_EQ(*w_full(run), std::vector<float>(10, 1.0f));
  run.weight = std::vector<float>(10, 2.5f);
  EXPECT_EQ(*w_full(run), std::vector<float>(10, 2.5f));

  // Only the first five values are checked against the prune config below.
  run.selection = {0.5, 0.25, 0.125, 2, true, 4, 1};
  const prune::PruneConfig c = prune_settings(run);
  EXPECT_EQ(c.se_rule, 0.5);
  EXPECT_EQ(c.lambda_boxes, 0.25);
  EXPECT_EQ(c.lambda_tables, 0.125);
  EXPECT_EQ(c.table_min_arity, 2);
  EXPECT_TRUE(c.prune_main_effects);
}

// Builds settings from 500-tree options after applying the edit; the test fails if the settings
// are refused.
fit::BoosterSettings booster(const std::function<void(fit::BoosterOptions&)>& edit) {
  fit::BoosterOptions o;
  o.n_trees = 500;
  edit(o);
  auto s = fit::build_booster_settings(o, engine::GatedStepPolicy{});
  EXPECT_TRUE(IsOk(s));
  return *s;
}

TEST(MulticlassRun, SelectionAndFoldBoosterSettings) {
  const fit::BoosterSettings bagged = booster([](auto& o) {
    o.n_bags = 2;
    o.bag_subsample = 0.7f;
    o.cell_refit_base = 1.0;
  });
  // The single base keeps the default options, with no bags.
  const fit::BoosterSettings single = booster([](auto&) {});
  struct Case {
    const fit::BoosterSettings* base;
    std::uint16_t sel_bags;
    bool want_bags;
    float want_subsample;
  };
  // Asking for 0 or 1 selection bags turns the ensemble off. Asking for 3 bags keeps the base's
  // subsample of 0.7, or 1.0 when the base had no bags, and the result carries no cell_refit.
  for (const Case& c : {Case{&bagged, 0, false, 0}, Case{&bagged, 1, false, 0}, Case{&bagged, 3, true, 0.7f},
                        Case{&single, 3, true, 1.0f}}) {
    const fit::BoosterSettings s = selection_settings(*c.base, c.sel_bags);
    const auto* bags = std::get_if<Ensemble::OuterBag>(&s.config.booster.ensemble.kind);
    ASSERT_EQ(bags != nullptr, c.want_bags) << c.sel_bags;
    if (!bags) {
      EXPECT_TRUE(s.config.booster.ensemble.is_off());
      continue;
    }
    EXPECT_EQ(bags->n_bags, c.sel_bags);
    EXPECT_EQ(bags->bag_subsample, c.want_subsample);
    EXPECT_FALSE(bags->cell_refit.has_value());
  }
  // 10 trees per class over 2 bags: q = 5, cap min(max(10, 64), 500).
  EXPECT_EQ(fold_settings(bagged, 1, 10, std::nullopt).config.n_trees, 64u);
  // With no bags the same rule gives max(2 × 100, 64) = 200. For 400 it gives 800, which is capped
  // at the base's 500, and 0 is raised to the floor of 64.
  EXPECT_EQ(fold_settings(single, 1, 100, std::nullopt).config.n_trees, 200u);
  EXPECT_EQ(fold_settings(single, 1, 400, std::nullopt).config.n_trees, 500u);
  EXPECT_EQ(fold_settings(single, 1, 0, std::nullopt).config.n_trees, 64u);
  // A given early-stopping count replaces the base's; with none, the base's count is kept.
  EXPECT_EQ(fold_settings(single, 1, 10, 7u).config.early_stopping_rounds, 7u);
  EXPECT_EQ(fold_settings(single, 1, 10, std::nullopt).config.early_stopping_rounds,
            single.config.early_stopping_rounds);
}

TEST(MulticlassRun, CrossValidatedTableScores) {
  const auto fs = [](std::vector<std::uint32_t> ids) { return explain::feature_set_from_raw_ids(std::move(ids)); };
  const auto report = [&](std::vector<std::pair<std::vector<std::uint32_t>, double>> gains) {
    prune::PruneReport r;
    for (auto& [u, g] : gains) {
      prune::PruneTableScore s;
      s.u = fs(u);
      s.mean_gain = g;
      r.table_scores.push_back(s);
    }
    return std::optional<prune::PruneReport>(r);
  };
  // The realized gains fix the output: one score per realized set, in this order. So {2}, which
  // only the third fold scores, is left out.
  const std::vector<std::pair<explain::FeatureSet, double>> realized = {
      {fs({0}), 1.5}, {fs({0, 1}), 0.5}, {fs({1}), 0.25}};
  // The middle fold is absent. {0} is scored by both present folds (1.0 and 3.0, mean 2.0), while
  // {0,1} is scored by the first fold only.
  const std::vector<std::optional<prune::PruneReport>> folds = {
      report({{{0}, 1.0}, {{0, 1}, 0.5}}), std::nullopt, report({{{0}, 3.0}, {{2}, 9.0}})};
  const std::vector<explain::FeatureSet> kept = {fs({0}), fs({1})};
  // With the last argument false, kept main effects are sticky.
  const auto scores = cv_table_scores(realized, folds, kept, false);
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_EQ(scores[0].u, fs({0}));
  EXPECT_EQ(scores[0].mean_gain, 2.0);
  EXPECT_EQ(scores[0].se_gain, 1.0);  // sqrt((1 + 1) / 1 / 2)
  EXPECT_EQ(scores[0].variance, 1.5);
  EXPECT_TRUE(scores[0].sticky && scores[0].selected);
  EXPECT_EQ(scores[1].mean_gain, 0.5);  // one fold: no standard error
  EXPECT_TRUE(std::isnan(scores[1].se_gain));
  EXPECT_FALSE(scores[1].sticky || scores[1].selected);
  EXPECT_EQ(scores[1].order, 2);
  EXPECT_EQ(scores[2].mean_gain, 0.0);  // never scored
  EXPECT_TRUE(std::isnan(scores[2].se_gain));
  // With the last argument true, the kept main effect {0} is no longer sticky.
  EXPECT_TRUE(cv_table_scores(realized, folds, kept, true)[0].sticky == false);
}

TEST(MulticlassRun, StageTimerLinesWhileProfiling) {
  ::setenv("NORVA_PROFILE", "", 1);
  // The variable only has to exist: an empty value still turns the timer line on.
  testing::internal::CaptureStderr();
  // mc_stage passes the stage's return value through.
  const int got = mc_stage("deploy_fit", [] { return 7; });
  const std::string line = testing::internal::GetCapturedStderr();
  ::unsetenv("NORVA_PROFILE");
  EXPECT_EQ(got, 7);
  // The line is "[mc-prune] <stage> " followed by a decimal seconds value that ends in "s".
  EXPECT_EQ(line.rfind("[mc-prune] deploy_fit ", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 2), "s\n");
  EXPECT_NE(line.find('.'), std::string::npos);
  testing::internal::CaptureStderr();
  (void)mc_stage("banding", [] { return 1; });
  // Once the variable is unset, the stage prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace norva::pipeline
