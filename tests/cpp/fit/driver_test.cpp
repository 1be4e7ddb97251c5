/*
 * Tests the fitting driver end to end on a small planted dataset: check_fit_inputs checks the
 * inputs and yields the monotone map, then fit_inputs_ambient trains the model. The tests cover
 * the names and provenance written into the model schema and the extra named channels that
 * categorical encodings add. They also cover the order in which input checks fail, how a caller's
 * holdout mask overrides a drawn one, and whether the trained trees change with the thread count.
 */
#include "core/fit/driver.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::fit {
namespace {

// 300 rows: two numeric columns and one categorical column of 24 levels,
// with a planted effect of each.
FitInputs planted_inputs(bool with_cat) {
  // The seed is fixed, and the level is drawn even when categoricals are off, so the numeric
  // columns and the noise are the same sequence in both modes.
  std::mt19937_64 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  FitInputs in;
  in.columns.assign(2, {});
  std::vector<std::string> labels;
  for (int i = 0; i < 300; ++i) {
    const float a = normal(rng), b = normal(rng);
    const int level = static_cast<int>(rng() % 24);
    in.columns[0].push_back(a);
    in.columns[1].push_back(b);
    labels.push_back("z" + std::to_string(level));
    // The target is a, plus 0.5 when b > 0, plus 0.1 * (level % 5) only when categoricals are on,
    // plus small noise.
    in.y.push_back(a + (b > 0 ? 0.5f : 0.0f) + (with_cat ? 0.1f * static_cast<float>(level % 5) : 0.0f) +
                   0.1f * normal(rng));
  }
  if (with_cat) in.cat_x = std::vector<std::vector<std::string>>{labels};
  return in;
}

// Sets fifteen trees and seed 3, lets edit adjust them before the settings are built, and flags a
// failed build in the calling test.
BoosterSettings settings_with(const std::function<void(BoosterOptions&)>& edit = {}) {
  BoosterOptions o;
  o.n_trees = 15;
  o.seed = 3;
  if (edit) edit(o);
  auto s = build_booster_settings(o, engine::GatedStepPolicy{});
  EXPECT_TRUE(IsOk(s));
  return *s;
}

Result<engine::Model> fit(const BoosterSettings& s, FitInputs in) {
  // The checks run first and their error returns unchanged, so only checked inputs reach training.
  NR_ASSIGN_OR_RETURN(const constraints::MonotoneMap map, check_fit_inputs(s, in));
  return fit_inputs_ambient(s, in, map);
}

TEST(FitDriver, NumericPathNamesLabelsAndEmptyTrainingBins) {
  FitInputs in = planted_inputs(false);
  in.feature_names = std::vector<std::string>{"age", "power"};
  in.class_labels = std::vector<std::string>{"only"};
  auto m = fit(settings_with(), std::move(in));
  ASSERT_TRUE(IsOk(m));
  EXPECT_EQ(m->schema.feature_names, (std::vector<std::string>{"age", "power"}));
  EXPECT_EQ(m->schema.class_labels, (std::vector<std::string>{"only"}));
  // Without categorical columns the model still records categorical bins, as an empty set.
  ASSERT_TRUE(m->training_cat_bins.has_value());
  EXPECT_TRUE(m->training_cat_bins->empty());
  EXPECT_FALSE(m->trees.empty());
}

TEST(FitDriver, CategoricalChannelsExpandNames) {
  FitInputs in = planted_inputs(true);
  in.feature_names = std::vector<std::string>{"a", "b", "zip"};
  // One sign per input feature: the two numeric columns and the categorical column.
  in.monotone = std::vector<std::int8_t>{1, 0, -1};
  const BoosterSettings s = settings_with([](BoosterOptions& o) {
    o.cat_channels = std::vector<std::string>{"mean", "count"};
    o.cat_min_data_per_group = 0.0f;
  });
  auto m = fit(s, std::move(in));
  ASSERT_TRUE(IsOk(m));
  // The first channel keeps the column's name and the second adds "#count", which gives four
  // features, the last of whose provenance points at encoding 1.
  EXPECT_EQ(m->schema.feature_names, (std::vector<std::string>{"a", "b", "zip", "zip#count"}));
  ASSERT_EQ(m->provenance.size(), 4u);
  EXPECT_EQ(m->provenance[3].kind, AxisKind::categorical(TsEncodingId{1}));
  ASSERT_TRUE(m->training_cat_bins.has_value());
}

TEST(FitDriver, ChecksBeforeThePoolInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(FitInputs&)> edit;
    std::function<void(BoosterOptions&)> options;
    std::string want;
  };
  const std::string loo =
      "invalid config: validation_fraction with native categoricals is not supported under cat_leakage='loo' "
      "(own-target mean-shift pathology); use 'kfold' (default) or 'ordered' (one-honest-holdout), or set "
      "validation_fraction=None";
  const auto loo_options = [](BoosterOptions& o) {
    o.cat_leakage = "loo";
    o.validation_fraction = 0.2f;
  };
  // Each case also carries errors for later checks, so the one reported shows the order: monotone
  // length, then holdout length, then the loo validation rule.
  const Case cases[] = {
      {"monotone first",
       [](FitInputs& in) {
         in.monotone = std::vector<std::int8_t>{1};
         in.es_holdout = std::vector<bool>(3, false);
       },
       loo_options, "shape mismatch: monotone len 1 != n_features 3"},
      {"holdout before loo", [](FitInputs& in) { in.es_holdout = std::vector<bool>(3, false); }, loo_options,
       "shape mismatch: es_holdout len 3 != y len 300"},
      {"loo with a validation share", [](FitInputs&) {}, loo_options, loo},
  };
  for (const auto& c : cases) {
    FitInputs in = planted_inputs(true);
    c.edit(in);
    auto r = check_fit_inputs(settings_with(c.options), in);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().display(), c.want) << c.what;
  }
  // loo without categorical columns passes.
  FitInputs numeric = planted_inputs(false);
  EXPECT_TRUE(check_fit_inputs(settings_with(loo_options), numeric).ok());
}

TEST(FitDriver, NamesAreCheckedAfterTheFit) {
  FitInputs numeric = planted_inputs(false);
  numeric.feature_names = std::vector<std::string>{"a"};
  auto r = fit(settings_with(), std::move(numeric));
  ASSERT_FALSE(r.ok());
  // With two numeric inputs, one name is refused; with a categorical column the message counts
  // input features, here 2 numeric plus 1 categorical.
  EXPECT_EQ(r.error().display(), "shape mismatch: feature_names len 1 != n_features 2");
  FitInputs cat = planted_inputs(true);
  cat.feature_names = std::vector<std::string>{"a", "b"};
  auto c = fit(settings_with(), std::move(cat));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().display(),
            "shape mismatch: feature_names len 2 != n_input_features 3 (2 numeric + 1 categorical)");
}

TEST(FitDriver, OrderedPathFixesAStratifiedHoldoutAndCallerMasksWin) {
  // A caller's mask is used unchanged: all-false means no validation rows.
  FitInputs masked = planted_inputs(true);
  masked.es_holdout = std::vector<bool>(300, false);
  const BoosterSettings ordered = settings_with([](BoosterOptions& o) {
    o.cat_leakage = "ordered";
    o.validation_fraction = 0.2f;
    o.early_stopping_rounds = 1000;
  });
  auto with_mask = fit(ordered, std::move(masked));
  ASSERT_TRUE(IsOk(with_mask));
  ASSERT_TRUE(with_mask->fit_reports.has_value());
  EXPECT_TRUE(with_mask->fit_reports->front().eval_deviance_history.empty());
  // The drawn holdout under a 0.2 share gives one eval deviance for each of the 15 trees, because
  // 1000 early-stopping rounds never stop them.
  auto drawn = fit(ordered, planted_inputs(true));
  ASSERT_TRUE(IsOk(drawn));
  ASSERT_TRUE(drawn->fit_reports.has_value());
  EXPECT_EQ(drawn->fit_reports->front().eval_deviance_history.size(), 15u);
}

TEST(FitDriver, ModelDoesNotDependOnThePool) {
  for (const bool with_cat : {false, true}) {
    const BoosterSettings s = settings_with([](BoosterOptions& o) { o.n_bags = 3; });
    // Runs a full fit inside a task arena of the given thread count; out starts as an internal
    // error, so a body that never ran cannot pass.
    auto run = [&](int threads) {
      tbb::task_arena arena(threads);
      Result<engine::Model> out = NrError::internal("not run");
      arena.execute([&] { out = fit(s, planted_inputs(with_cat)); });
      return out;
    };
    // With three bags, the trees and f0 must be identical for one and four threads, both with and
    // without categoricals.
    auto one = run(1), four = run(4);
    ASSERT_TRUE(one.ok() && four.ok());
    EXPECT_EQ(one->trees, four->trees);
    EXPECT_EQ(one->f0, four->f0);
  }
}

}  // namespace
}  // namespace norva::fit
