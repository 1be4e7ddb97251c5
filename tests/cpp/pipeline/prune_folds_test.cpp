/*
 * Tests the cross-validated fold-pruning entry points. check_fold_count, check_fold_range,
 * check_es_holdout_len and check_fold_design refuse bad fold designs with fixed messages.
 * fit_prune_reports_owned fits and prunes on each fold's training rows and returns one optional
 * report per fold id. planted_folds builds a repeatable 200-row design, and run_on runs the fold
 * routine inside a tbb arena of a chosen width, so results can be compared across pool sizes.
 */
#include "core/pipeline/prune_folds.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::pipeline {
namespace {

// Checks both the error kind and the exact displayed message.
void expect_error(const Status& st, ErrorKind kind, const std::string& display) {
  ASSERT_FALSE(st.ok()) << display;
  EXPECT_EQ(st.error().kind(), kind);
  EXPECT_EQ(st.error().display(), display);
}

// A fixed learning rate and seed make the fits repeatable. The loo flag adds a validation share, a
// combination that check_fold_design refuses.
fit::BoosterSettings settings_with(std::uint32_t n_trees, bool loo_with_validation = false) {
  fit::BoosterOptions o;
  o.n_trees = n_trees;
  o.learning_rate = 0.3f;
  o.seed = 5;
  if (loo_with_validation) {
    o.cat_leakage = "loo";
    o.validation_fraction = 0.2f;
  }
  auto s = fit::build_booster_settings(o, engine::GatedStepPolicy{});
  EXPECT_TRUE(IsOk(s));
  return *s;
}

TEST(PruneFoldChecks, RefusalsInOrder) {
  const std::vector<std::int64_t> ids = {0, 1, 2, 1};
  expect_error(check_fold_count(3, 4), ErrorKind::ShapeMismatch, "shape mismatch: fold_of len 3 != n_rows 4");
  EXPECT_TRUE(check_fold_range(ids, 3).ok());
  const std::string range =
      "invalid input: fold_of values must be in 0..k_folds ({}); an out-of-range value matches no fold id and would "
      "silently train on every fold, held out by none";
  // Id 2 is out of range once k_folds is 2, since ids must stay below k_folds. With k_folds 0,
  // even id 0 is refused.
  expect_error(check_fold_range(ids, 2), ErrorKind::InvalidInput, fmt::format(fmt::runtime(range), 2));
  expect_error(check_fold_range(std::vector<std::int64_t>{0, -1}, 2), ErrorKind::InvalidInput,
               fmt::format(fmt::runtime(range), 2));
  expect_error(check_fold_range(ids, 0), ErrorKind::InvalidInput, fmt::format(fmt::runtime(range), 0));
  expect_error(check_es_holdout_len(5, 4), ErrorKind::ShapeMismatch, "shape mismatch: es_holdout len 5 != n_rows 4");

  const fit::BoosterSettings plain = settings_with(5);
  const std::vector<std::vector<float>> x = {{1, 2, 3, 4}};
  const std::vector<std::vector<std::string>> cat = {{"a", "b", "a", "b"}};
  struct Case {
    const char* what;
    std::optional<std::vector<float>> weight, exposure;
    std::vector<std::vector<float>> columns;
    std::optional<std::vector<std::int8_t>> monotone;
    std::optional<std::vector<std::vector<std::string>>> cat_x;
    bool loo;
    std::string want;  // empty: passes
  };
  // monotone is checked against raw features, numeric plus categorical: one column of each gives
  // 2, so a length of 1 is refused.
  const std::vector<Case> cases = {
      {"all fine", std::vector<float>(4, 1.0f), std::vector<float>(4, 1.0f), x, std::nullopt, cat, false, ""},
      {"short weight", std::vector<float>(3, 1.0f), std::nullopt, x, std::nullopt, std::nullopt, false,
       "shape mismatch: weight len 3 != n_rows 4"},
      {"long exposure", std::nullopt, std::vector<float>(5, 1.0f), x, std::nullopt, std::nullopt, false,
       "shape mismatch: exposure len 5 != n_rows 4"},
      {"short x", std::nullopt, std::nullopt, {{1, 2}}, std::nullopt, std::nullopt, false,
       "shape mismatch: x len 2 != n_rows 4"},
      {"short cat column", std::nullopt, std::nullopt, x, std::nullopt,
       std::vector<std::vector<std::string>>{{"a"}}, false, "shape mismatch: cat_x column 0 len 1 != n_rows 4"},
      {"no feature", std::nullopt, std::nullopt, {}, std::nullopt, std::vector<std::vector<std::string>>{}, false,
       "invalid input: x must contain at least one feature (numeric or categorical)"},
      {"monotone per raw feature", std::nullopt, std::nullopt, x, std::vector<std::int8_t>{1}, cat, false,
       "shape mismatch: monotone len 1 != n_features 2"},
      {"loo with a validation share", std::nullopt, std::nullopt, x, std::nullopt, cat, true,
       "invalid config: validation_fraction with native categoricals is not supported under cat_leakage='loo' "
       "(own-target mean-shift pathology); use 'kfold' (default) or 'ordered', or an external validation split"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fit::BoosterSettings s = c.loo ? settings_with(5, true) : plain;
    auto got = check_fold_design(s, c.columns, 4, c.weight, c.exposure, c.monotone, c.cat_x);
    if (c.want.empty()) {
      EXPECT_TRUE(IsOk(got));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().display(), c.want);
    }
  }
}

// 200 rows of a Poisson-like count with exposure: two numeric columns, an
// interaction and one categorical column; folds 0..2 drawn round-robin, fold
// 3 carries no row.
PruneFoldsInput planted_folds() {
  // The fixed seed makes the 200-row design identical on every call.
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  PruneFoldsInput in;
  in.settings = settings_with(20);
  in.columns.assign(2, {});
  std::vector<std::string> labels;
  in.exposure.emplace();
  for (int i = 0; i < 200; ++i) {
    const float a = unit(rng), b = unit(rng);
    in.columns[0].push_back(a);
    in.columns[1].push_back(b);
    labels.push_back(i % 3 == 0 ? "x" : "y");
    // The target carries a planted interaction: 1 is added only when both columns exceed 0.5.
    in.y.push_back(a + (a > 0.5f && b > 0.5f ? 1.0f : 0.0f) + 0.2f * unit(rng));
    // Exposure lies in [0.5, 1.5), so every row passes the exposure check.
    in.exposure->push_back(0.5f + unit(rng));
    // Round-robin ids 0, 1 and 2. With k_folds set to 4 below, fold 3 holds no row.
    in.fold_of.push_back(i % 3);
  }
  in.cat_x = std::vector<std::vector<std::string>>{labels};
  in.k_folds = 4;
  // Three features: the two numeric columns and the one categorical column.
  in.monotone = *constraints::build_monotone_map(std::nullopt, 3);
  in.config.se_rule = 0.0;
  in.n_folds = 2;
  return in;
}

Result<std::vector<std::optional<prune::PruneReport>>> run_on(int threads, const PruneFoldsInput& in) {
  tbb::task_arena arena(threads);
  // Starts as an error, so a body that never assigns cannot pass as a success.
  Result<std::vector<std::optional<prune::PruneReport>>> out = NrError::internal("not run");
  arena.execute([&] { out = fit_prune_reports_owned(in); });
  return out;
}

TEST(PruneFolds, ReportsInFoldOrderAlikeForEveryPoolWidth) {
  PruneFoldsInput in = planted_folds();
  for (const bool fidelity : {false, true}) {
    SCOPED_TRACE(fidelity);
    // The second pass also supplies candidate sets, and the results must still match across
    // widths.
    if (fidelity) in.candidates = std::vector<RawIds>{{0}, {1}, {2}, {0, 1}, {1, 0, 2}};
    auto one = run_on(1, in);
    auto four = run_on(4, in);
    ASSERT_TRUE(IsOk(one));
    ASSERT_TRUE(IsOk(four));
    // One entry per fold id 0..k_folds-1, in id order.
    ASSERT_EQ(one->size(), 4u);
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE((*one)[k].has_value()) << k;
      EXPECT_FALSE((*one)[k]->table_scores.empty());
    }
    EXPECT_FALSE((*one)[3].has_value());  // no held row
    // A one-thread run and a four-thread run must give equal reports.
    EXPECT_EQ(*one, *four);
  }
}

TEST(PruneFolds, SkippedFoldsAndTheLowestFailingFold) {
  PruneFoldsInput in = planted_folds();
  in.fold_of.assign(in.y.size(), 0);
  // With one fold holding every row, fold 0 has no training rows and yields an empty slot rather
  // than an error.
  in.k_folds = 1;
  auto single = run_on(2, in);
  ASSERT_TRUE(IsOk(single));
  ASSERT_EQ(single->size(), 1u);
  EXPECT_FALSE(single->front().has_value());  // no training row

  // The routine itself trusts the lengths: a short weight trips the gathers
  // of folds 1 and 2, a shorter exposure that of fold 0, which wins.
  in = planted_folds();
  // Row 199 goes to fold 0 and row 198 to fold 1. The weight has 199 entries, so row 199, a
  // training row of folds 1 and 2, is out of range there. The exposure has 198 entries, so row
  // 198, a training row of folds 0 and 2, is out of range there. Fold 0's error is the one
  // reported at both widths.
  in.k_folds = 3;
  in.fold_of[199] = 0;
  in.fold_of[198] = 1;
  in.weight = std::vector<float>(199, 1.0f);
  in.exposure->resize(198);
  for (const int threads : {1, 3}) {
    auto got = run_on(threads, in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), "internal bug: fold gather row 198 out of range (len 198)");
  }
}

TEST(PruneFolds, ExposureIsRefusedByRowBeforeAnyFold) {
  const PruneFoldsInput planted = planted_folds();
  const std::vector<std::pair<float, std::string>> cases = {
      {0.0f, "0"}, {-1.5f, "-1.5"}, {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"}};
  for (const auto& [bad, shown] : cases) {
    PruneFoldsInput in = planted;
    (*in.exposure)[7] = bad;
    (*in.exposure)[150] = 0.0f;
    // Row 7 is bad and row 150 is zero, yet the error always names row 7, the first bad row, for
    // each kind of bad value.
    auto got = run_on(2, in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), "invalid input: exposure[7] must be finite and > 0, got " + shown);
  }
}

}  // namespace
}  // namespace norva::pipeline
