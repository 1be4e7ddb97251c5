/*
 * Runs the multiclass pruned pipeline end to end on a seeded 300-row, three-class run. It checks
 * which selector each setting picks (held-out walk, fold vote, or ranked path with its fallbacks),
 * that the pool width changes neither the report nor the encoded tables, and that the optional
 * budget, rebalance and banding reports show up only when asked, in key order. It also checks that
 * one failing fold fails the whole call, that profiling writes stage lines to stderr, and it calls
 * ranked_outcome directly.
 */
#include "core/pipeline/mc_pipeline.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/pipeline/mc_select.hpp"
#include "core/serialize/json_tables.hpp"
#include "core/serialize/json_write_reports.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::pipeline {
namespace {

explain::FeatureSet fs(std::vector<std::uint32_t> ids) { return explain::feature_set_from_raw_ids(std::move(ids)); }

// 300 rows of three classes from two numeric columns and a categorical one;
// every fourth row is a selection row, fold ids cycle through three folds.
MulticlassPrunedRun tiny_run(std::uint16_t n_bags = 0) {
  std::mt19937_64 rng(41);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  MulticlassPrunedRun run;
  fit::BoosterOptions o;
  o.n_trees = 20;
  o.max_depth = 3;
  o.learning_rate = 0.3f;
  o.seed = 5;
  o.n_bags = n_bags;
  run.settings = *fit::build_booster_settings(o, engine::GatedStepPolicy{});
  run.columns.assign(2, {});
  run.cat_x.emplace(1);
  for (int i = 0; i < 300; ++i) {
    const float a = normal(rng), b = normal(rng);
    run.columns[0].push_back(a);
    run.columns[1].push_back(b);
    run.cat_x->front().push_back(i % 3 == 0 ? "x" : "y");
    // a > 0 adds one class. b > 0.3 adds one only on rows not divisible by 3, which are the "y"
    // category rows.
    run.y.push_back(static_cast<float>((a > 0.0f ? 1 : 0) + (b > 0.3f && i % 3 ? 1 : 0)));
    // Every fourth row from 0 makes 75 selection rows.
    if (i % 4 == 0) run.sel_rows.push_back(static_cast<std::size_t>(i));
  }
  run.n_classes = 3;
  run.class_labels = {"a", "b", "c"};
  run.selection.n_folds = 2;
  return run;
}

// Gives each row a fold id i % 3 and asks for three CV folds.
void with_folds(MulticlassPrunedRun& run) {
  run.fold_of.emplace();
  for (std::size_t i = 0; i < run.y.size(); ++i) run.fold_of->push_back(static_cast<std::int64_t>(i % 3));
  run.cv.k_folds = 3;
}

// derive_run's failure is returned without fitting. The fit then runs inside an arena of the given
// width.
Result<MulticlassPruned> run_on(int threads, MulticlassPrunedRun run) {
  if (Status st = derive_run(run); !st.ok()) return std::move(st).error();
  tbb::task_arena arena(threads);
  return arena.execute([&] { return fit_multiclass_pruned_owned(std::move(run)); });
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(MulticlassPipeline, EachSelectorAndTheRankedFallback) {
  struct Case {
    const char* name;
    std::uint16_t bags;
    bool folds;
    bool ranked;
    std::uint64_t guard_rows;
    const char* selector;
  };
  // The ranked path needs both bags and at least guard_rows out-of-bag rows. Otherwise it falls
  // back to the fold vote when folds are set, and to the single-split walk when they are not.
  const Case cases[] = {
      {"held-out", 0, false, false, 500, "single_split_walk"},
      {"folds", 0, true, false, 500, "cv_fold_vote"},
      {"ranked", 3, false, true, 10, "ranked_path"},
      {"ranked with folds", 3, true, true, 10, "ranked_path"},
      {"ranked, no bags", 0, false, true, 10, "single_split_walk"},
      {"ranked, no bags, folds", 0, true, true, 10, "cv_fold_vote"},
      {"ranked, too few oob rows", 3, false, true, 100000, "single_split_walk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MulticlassPrunedRun run = tiny_run(c.bags);
    if (c.folds) with_folds(run);
    run.ranked.ranked_path = c.ranked;
    run.ranked.prune_guard_min_rows = c.guard_rows;
    auto got = run_on(2, std::move(run));
    ASSERT_TRUE(IsOk(got));
    EXPECT_EQ(got->first.classes.size(), 3u);
    const std::string& text = got->second;
    EXPECT_TRUE(has(text, std::string(R"("selector":")") + c.selector + "\"")) << text;
    EXPECT_TRUE(has(text, c.folds ? R"("cv_folds":3)" : R"("cv_folds":0)")) << text;
    const std::string selector = c.selector;
    // Only the single-split walk writes no "selection" object.
    EXPECT_EQ(has(text, R"("selection":)"), selector != "single_split_walk") << text;
    if (selector == "ranked_path") {
      EXPECT_TRUE(has(text, R"("delta_vs_full":0.0,"dropped":[],)")) << text;
      EXPECT_TRUE(has(text, R"("dropped_low_share":[],)")) << text;
      EXPECT_TRUE(has(text, R"("min_variance_share":0.0,)")) << text;
      EXPECT_TRUE(has(text, R"("path":[],)")) << text;
    }
    if (selector == "cv_fold_vote") {
      EXPECT_TRUE(has(text, R"("delta_vs_full":null,)")) << text;
      EXPECT_TRUE(has(text, R"("path":[],)")) << text;
    }
    // These keys appear only when budgets, rebalance or banding are requested.
    for (const char* key : {"\"banding\"", "\"box_budget\"", "\"table_budget\"", "\"rebalance\""}) {
      EXPECT_FALSE(has(text, key)) << key;
    }
  }
}

TEST(MulticlassPipeline, SameResultOnAnyPoolWidth) {
  for (const bool folds : {false, true}) {
    SCOPED_TRACE(folds ? "folds" : "held-out");
    MulticlassPrunedRun run = tiny_run();
    if (folds) with_folds(run);
    auto one = run_on(1, run);
    auto four = run_on(4, std::move(run));
    ASSERT_TRUE(IsOk(one));
    ASSERT_TRUE(IsOk(four));
    // The reports must match byte for byte across pool widths, and so must the encoded tables
    // below.
    EXPECT_EQ(one->second, four->second);
    auto one_doc = serialize::encode_multiclass_tables_json(one->first);
    auto four_doc = serialize::encode_multiclass_tables_json(four->first);
    ASSERT_TRUE(IsOk(one_doc));
    ASSERT_TRUE(IsOk(four_doc));
    EXPECT_EQ(*one_doc, *four_doc);
  }
}

TEST(MulticlassPipeline, BudgetsRebalanceAndBandingReportWhenAsked) {
  MulticlassPrunedRun run = tiny_run(3);
  run.keepset.box_budget = 40;
  run.keepset.table_budget = 1;
  run.keepset.rebalance = true;
  run.banding.band_tolerance = 1.0;
  auto got = run_on(2, std::move(run));
  ASSERT_TRUE(IsOk(got));
  const std::string& text = got->second;
  // Keys in ascending byte order at the top level.
  std::size_t last = 0;
  // Each key must be found after the previous one, which checks ascending byte order at the top
  // level.
  for (const char* key : {"\"banding\":[{", "\"box_budget\":{", "\"cv_folds\"", "\"fit_report\":[{", "\"kept\"",
                          "\"rebalance\":{", "\"selector\"", "\"table_budget\":{", "\"table_scores\""}) {
    const std::size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key << " in " << text;
    EXPECT_GT(at, last) << key;
    last = at;
  }
}

TEST(MulticlassPipeline, AFailingFoldEndsTheCall) {
  // Folds of 90, 100 and 110 rows. With every row in the early-stopping
  // holdout no fold has a row to fit on; with every row but fold 0's, only
  // fold 0 (fitted on folds 1 and 2) has none.
  for (const bool all : {true, false}) {
    SCOPED_TRACE(all ? "every fold" : "fold 0 only");
    MulticlassPrunedRun run = tiny_run();
    with_folds(run);
    run.fold_es_holdout.emplace();
    for (std::size_t i = 0; i < run.y.size(); ++i) {
      (*run.fold_of)[i] = i < 90 ? 0 : (i < 190 ? 1 : 2);
      run.fold_es_holdout->push_back(all || i >= 90);
    }
    auto one = run_on(1, run);
    auto four = run_on(4, std::move(run));
    ASSERT_FALSE(one.ok());
    ASSERT_FALSE(four.ok());
    EXPECT_EQ(one.error().display(), "invalid input: holdout mask leaves no train-proper rows");
    // The error is the same on 1 and 4 threads.
    EXPECT_EQ(four.error().display(), one.error().display());
  }
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  // The search restarts one byte past each hit, so overlapping matches are counted too.
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(MulticlassPipeline, StageLinesWhileProfiling) {
  struct Case {
    const char* name;
    bool folds;
    std::vector<std::pair<const char*, std::size_t>> lines;
  };
  const Case cases[] = {
      {"held-out first", false,
       {{"deploy_fit", 0}, {"deploy_supports", 0}, {"ranked_path", 0}, {"keepset_apply", 1}, {"folds_total", 0}}},
      {"folds", true,
       {{"deploy_fit", 1}, {"deploy_supports", 1}, {"ranked_path", 0}, {"keepset_apply", 1}, {"folds_total", 1},
        {"fold_fit", 3}, {"fold_walk", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MulticlassPrunedRun run = tiny_run();
    if (c.folds) with_folds(run);
    ::setenv("NORVA_PROFILE", "", 1);
    // The profile variable is set just before the run and removed right after, and only this run's
    // stderr is captured.
    testing::internal::CaptureStderr();
    auto got = run_on(2, std::move(run));
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("NORVA_PROFILE");
    ASSERT_TRUE(IsOk(got));
    for (const auto& [stage, n] : c.lines) {
      // Each stage must print exactly n lines that start with "[mc-prune] " and the stage name.
      EXPECT_EQ(count(err, std::string("[mc-prune] ") + stage + " "), n) << stage << " in " << err;
    }
  }
}

TEST(MulticlassSelection, RankedOutcome) {
  const std::vector<std::pair<explain::FeatureSet, double>> realized = {
      {fs({0}), 4.0}, {fs({0, 1}), 0.01}, {fs({1}), 2.0}, {fs({2}), 0.02}};
  prune::RankedPathReport path;
  path.sizes = {0, 1, 2};
  // The deviance for size 2 is NaN. best = 1 picks the second path entry.
  path.oob_deviance = {3.0, 2.0, NAN};
  path.best = 1;
  path.oob_rows = 12;
  const std::vector<explain::FeatureSet> prefix = {fs({0}), fs({1}), fs({0, 1}), fs({2})};
  // Main effects prunable: {2} carries under 1% of the variance and lies in
  // no anchor; {0, 1} lies inside no anchor either.
  auto got = ranked_outcome(prefix, path, realized, true, 0.01);
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(got->selector, "ranked_path");
  EXPECT_EQ(got->report.kept, (std::vector<explain::FeatureSet>{fs({0}), fs({1})}));
  EXPECT_EQ(got->report.effective_order, 1);
  EXPECT_EQ(got->report.delta_vs_full, 0.0);
  ASSERT_EQ(got->report.table_scores.size(), 4u);
  EXPECT_EQ(got->report.table_scores[1].mean_gain, 0.01);
  EXPECT_EQ(got->report.table_scores[1].se_gain, 0.0);
  EXPECT_FALSE(got->report.table_scores[1].selected);
  EXPECT_FALSE(got->report.table_scores[0].sticky);
  ASSERT_TRUE(got->selection.has_value());
  EXPECT_EQ(*got->selection->get("dropped_low_share"),
            serialize::json::feature_set_list_value(std::vector<explain::FeatureSet>{fs({0, 1}), fs({2})}));
  EXPECT_EQ(*got->selection->get("oob_rows"), serialize::JsonValue::uint(12));

  // Sticky main effects stay; a share that is not a number is written as null.
  auto sticky = ranked_outcome(prefix, path, realized, false, NAN);
  ASSERT_TRUE(IsOk(sticky));
  // With sticky mains the whole prefix is kept, so the effective order rises to 2.
  EXPECT_EQ(sticky->report.kept, prefix);
  EXPECT_EQ(sticky->report.effective_order, 2);
  EXPECT_TRUE(sticky->report.table_scores[0].sticky);
  EXPECT_EQ(*sticky->selection->get("min_variance_share"), serialize::JsonValue::null());
}

}  // namespace
}  // namespace norva::pipeline
