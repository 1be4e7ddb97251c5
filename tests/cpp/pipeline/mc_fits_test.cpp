/*
 * Tests the multiclass fit entry points on a seeded three-class run: the deploy fit, the held-out
 * fit on rows outside the selection, the fold split and the fold fit. The held-out trees must not
 * change with the TBB pool width. Wrongly sized holdout and bag-group vectors must fail with exact
 * messages.
 */
#include "core/pipeline/mc_fits.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <random>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::pipeline {
namespace {

// 150 rows of three classes from two numeric columns and one categorical
// column; every third row is a selection row.
MulticlassPrunedRun planted_run() {
  // A fixed seed makes the rows, and so every fitted tree, repeatable across runs.
  std::mt19937_64 rng(23);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  MulticlassPrunedRun run;
  fit::BoosterOptions o;
  o.n_trees = 10;
  o.learning_rate = 0.3f;
  o.seed = 2;
  run.settings = *fit::build_booster_settings(o, engine::GatedStepPolicy{});
  run.columns.assign(2, {});
  run.cat_x.emplace(1);
  for (int i = 0; i < 150; ++i) {
    const float a = normal(rng), b = normal(rng);
    run.columns[0].push_back(a);
    run.columns[1].push_back(b);
    run.cat_x->front().push_back(i % 2 ? "odd" : "even");
    // The label counts how many of a > 0 and b > 0.5 hold, which gives classes 0 to 2.
    run.y.push_back(static_cast<float>((a > 0.0f ? 1 : 0) + (b > 0.5f ? 1 : 0)));
    // Rows 0, 3, 6 and so on make 50 selection rows, which leaves 100 complement rows.
    if (i % 3 == 0) run.sel_rows.push_back(static_cast<std::size_t>(i));
  }
  run.n_classes = 3;
  run.class_labels = {"low", "mid", "high"};
  // derive_run must run before any fit. The fits take its derived state from the run.
  EXPECT_TRUE(derive_run(run).ok());
  return run;
}

// Runs f inside a TBB arena capped at threads workers and returns f's result.
template <class F>
auto on_pool(int threads, F&& f) {
  tbb::task_arena arena(threads);
  return arena.execute(f);
}

TEST(MulticlassFits, DeployAndHeldOutFitsBinTheWholeDesign) {
  const MulticlassPrunedRun run = planted_run();
  auto deploy = deploy_fit(run);
  ASSERT_TRUE(IsOk(deploy));
  EXPECT_EQ(deploy->model.classes.size(), 3u);
  EXPECT_EQ(deploy->model.class_labels, run.class_labels);

  auto one = on_pool(1, [&] { return heldout_fit(run); });
  auto three = on_pool(3, [&] { return heldout_fit(run); });
  ASSERT_TRUE(IsOk(one));
  ASSERT_TRUE(IsOk(three));
  EXPECT_EQ(one->design.n_rows, 150u);
  ASSERT_EQ(one->model.classes.size(), 3u);
  // Each class's trees must be identical with 1 and with 3 threads.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(one->model.classes[k].trees, three->model.classes[k].trees);
  // Fitted on the 100 rows outside the selection: not the deploy model.
  EXPECT_NE(one->model.classes[0].trees, deploy->model.classes[0].trees);
}

TEST(MulticlassFits, HeldOutFitRefusals) {
  MulticlassPrunedRun run = planted_run();
  // The holdout mask covers only the 100 complement rows, so 150 entries are rejected.
  run.es_holdout = std::vector<bool>(150, false);
  auto holdout = heldout_fit(run);
  ASSERT_FALSE(holdout.ok());
  EXPECT_EQ(holdout.error().display(),
            "shape mismatch: es_holdout len 150 != complement rows 100 (mask is over the complement of sel_rows, in "
            "ascending original-row order)");
  run.es_holdout = std::vector<bool>(100, false);
  // 120 group entries stop short of the 150 rows. The message names index 120, the first row
  // without a group, as "row 121".
  run.bag_groups = std::vector<std::uint32_t>(120, 0);
  auto groups = heldout_fit(run);
  ASSERT_FALSE(groups.ok());
  EXPECT_EQ(groups.error().display(), "shape mismatch: bag_groups len 120 has no row 121");
}

TEST(MulticlassFits, FoldSplitAndFoldFit) {
  MulticlassPrunedRun run = planted_run();
  std::vector<std::int64_t> ids(150);
  // Fold ids cycle 0, 1, 2. Fold 1 holds rows 1, 4, 7 and so on (50 rows), and the train rows
  // start 0, 2, 3.
  for (int i = 0; i < 150; ++i) ids[i] = i % 3;
  auto split = fold_split(ids, 1);
  ASSERT_TRUE(IsOk(split));
  EXPECT_EQ(split->held.size(), 50u);
  EXPECT_EQ(split->held.front(), 1u);
  EXPECT_EQ(split->train.size(), 100u);
  EXPECT_EQ(split->train[1], 2u);
  // A fold id that no row carries holds nothing.
  EXPECT_TRUE(fold_split(ids, 3)->held.empty());

  // The fold fit's holdout mask spans all 150 rows, not the complement.
  run.fold_es_holdout = std::vector<bool>(150, false);
  const fit::BoosterSettings settings = fold_settings(run.settings, 1, 10, std::nullopt);
  auto fitted = fold_fit(run, settings, split->train);
  ASSERT_TRUE(IsOk(fitted));
  EXPECT_EQ(fitted->design.n_rows, 150u);
  EXPECT_EQ(fitted->model.classes.size(), 3u);
}

}  // namespace
}  // namespace norva::pipeline
