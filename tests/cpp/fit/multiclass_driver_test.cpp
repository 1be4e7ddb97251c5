/*
 * Tests the multiclass fit driver. plan_multiclass_fit checks the settings and inputs and returns
 * a plan, and fit_multiclass_ambient trains one model per class from that plan. planted_inputs
 * builds a seeded 240-row dataset whose class depends on the first column and, optionally, on a
 * categorical level. settings_with builds small 8-tree settings that a test can edit. fit runs
 * planning and then fitting, returning a planning error unchanged. The tests pin the order of
 * planning refusals and the feature names and training categorical bins that each class model
 * carries.
 */
#include "core/fit/multiclass_driver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::fit {
namespace {

// 240 rows of two numeric columns and one categorical column of 9 levels;
// the class follows the first column and the level.
MulticlassFitInputs planted_inputs(bool with_cat) {
  // Fixed seeds make the data, and so every fit and message below, repeat exactly from run to run.
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  MulticlassFitInputs in;
  in.columns.assign(2, {});
  in.n_classes = 3;
  in.class_labels = {"a", "b", "c"};
  std::vector<std::string> labels;
  for (int i = 0; i < 240; ++i) {
    const float a = normal(rng);
    // The level is in 0..8 and is labelled "z0" to "z8", giving the 9 categorical levels.
    const int level = static_cast<int>(rng() % 9);
    in.columns[0].push_back(a);
    in.columns[1].push_back(normal(rng));
    labels.push_back("z" + std::to_string(level));
    // Worked case: a = 0.0 with level 5 gives 5 % 3 = 2, so s = 0.6, which is not below 0.6, so
    // the class is 2. Without the categorical column the same row gives s = 0.0 and class 1.
    const float s = a + (with_cat ? 0.3f * static_cast<float>(level % 3) : 0.0f);
    // The thresholds -0.4 and 0.6 cut s into classes 0, 1 and 2, stored as float targets.
    in.y.push_back(s < -0.4f ? 0.0f : (s < 0.6f ? 1.0f : 2.0f));
  }
  // The categorical column is attached only when with_cat is true, so the numeric inputs have 2
  // features and the categorical ones have 3.
  if (with_cat) in.cat_x = std::vector<std::vector<std::string>>{labels};
  return in;
}

// The edit runs after the test defaults (8 trees, seed 3, interaction order 2), so a case can
// override any of them.
BoosterSettings settings_with(const std::function<void(BoosterOptions&)>& edit = {}) {
  BoosterOptions o;
  o.n_trees = 8;
  o.seed = 3;
  o.max_interaction_order = 2;
  if (edit) edit(o);
  auto s = build_booster_settings(o, engine::GatedStepPolicy{});
  EXPECT_TRUE(IsOk(s));
  return *s;
}

Result<engine::boost::MulticlassFit> fit(const BoosterSettings& s, MulticlassFitInputs in) {
  // A planning refusal returns here before any fitting, so callers see planning and fitting errors
  // through the same Result.
  NR_ASSIGN_OR_RETURN(const MulticlassPlan plan, plan_multiclass_fit(s, in));
  return fit_multiclass_ambient(s, in, plan);
}

// Each case starts from valid planted data and applies a single edit. The exact display pins which
// check fires and its wording.
TEST(MulticlassFitDriver, ChecksBeforeThePoolInOrder) {
  struct Case {
    std::string name;
    std::function<void(BoosterOptions&)> options;
    std::function<void(MulticlassFitInputs&)> inputs;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"monotone", {}, [](MulticlassFitInputs& in) { in.monotone = std::vector<std::int8_t>{1}; },
       "shape mismatch: monotone len 1 != n_features 3"},
      {"es_holdout", {}, [](MulticlassFitInputs& in) { in.es_holdout = std::vector<bool>(7, false); },
       "shape mismatch: es_holdout len 7 != y len 240"},
      // The leakage refusal holds even with the caller's holdout.
      {"leakage",
       [](BoosterOptions& o) {
         // An ordered leakage scheme together with a validation fraction on native categoricals is
         // refused, even though the caller also supplies es_holdout.
         o.validation_fraction = 0.2f;
         o.cat_leakage = "ordered";
       },
       [](MulticlassFitInputs& in) { in.es_holdout = std::vector<bool>(240, false); },
       "invalid config: multiclass validation_fraction with native categoricals requires cat_leakage='kfold' (the "
       "default); the ordered one-honest-holdout path is single-output-only in v1 \u2014 use 'kfold' or an "
       "external validation split"},
      {"target index", [](BoosterOptions& o) { o.validation_fraction = 0.2f; },
       [](MulticlassFitInputs& in) { in.y[17] = 2.5f; }, "invalid input: invalid multiclass target index"},
      {"weight and holdout", {},
       [](MulticlassFitInputs& in) {
         in.es_holdout = std::vector<bool>(240, false);
         // There are 239 weights against 240 holdout flags, so the lengths differ by one.
         in.weight = std::vector<float>(239, 1.0f);
       },
       "shape mismatch: weight and holdout lengths differ"},
  };
  for (const Case& c : cases) {
    MulticlassFitInputs in = planted_inputs(true);
    c.inputs(in);
    // Only planning runs, so no model is fitted for any case.
    const auto r = plan_multiclass_fit(settings_with(c.options), in);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

TEST(MulticlassFitDriver, NumericAndCategoricalPaths) {
  // On the numeric-only path each class model keeps the caller's two names and an empty, but
  // present, set of training categorical bins.
  MulticlassFitInputs numeric = planted_inputs(false);
  numeric.feature_names = std::vector<std::string>{"age", "power"};
  const auto m = fit(settings_with(), std::move(numeric));
  ASSERT_TRUE(m.ok()) << m.error().display();
  for (const engine::Model& c : m->model.classes) {
    EXPECT_EQ(c.schema.feature_names, (std::vector<std::string>{"age", "power"}));
    ASSERT_TRUE(c.training_cat_bins.has_value());
    EXPECT_TRUE(c.training_cat_bins->empty());
  }

  // Class-frequency channels: one axis per class beside the mean channel,
  // their names expanded from the raw feature's.
  MulticlassFitInputs cat = planted_inputs(true);
  // Three names cover two numeric columns and the categorical one. The class_freq channel then
  // adds zip#cls0 to zip#cls2, one per class, after the mean channel's axis.
  cat.feature_names = std::vector<std::string>{"age", "power", "zip"};
  const auto c = fit(settings_with([](BoosterOptions& o) {
                       o.cat_channels = std::vector<std::string>{"mean", "class_freq"};
                       // This validation fraction uses the default kfold leakage, so the refusal
                       // seen in the leakage case does not apply.
                       o.validation_fraction = 0.25f;
                     }),
                     std::move(cat));
  ASSERT_TRUE(c.ok()) << c.error().display();
  for (const engine::Model& k : c->model.classes) {
    EXPECT_EQ(k.schema.feature_names,
              (std::vector<std::string>{"age", "power", "zip", "zip#cls0", "zip#cls1", "zip#cls2"}));
    // A feature binned on several channels keeps no training bins.
    ASSERT_TRUE(k.training_cat_bins.has_value());
    EXPECT_TRUE(k.training_cat_bins->empty());
  }
  // With the default mean-only channel, each class model keeps one set of training bins, on axis
  // 2: the categorical column, placed after the two numeric axes.
  const auto mean_only = fit(settings_with(), planted_inputs(true));
  ASSERT_TRUE(mean_only.ok()) << mean_only.error().display();
  for (const engine::Model& k : mean_only->model.classes) {
    ASSERT_TRUE(k.training_cat_bins.has_value());
    ASSERT_EQ(k.training_cat_bins->size(), 1u);
    EXPECT_EQ(k.training_cat_bins->front().axis, 2u);
  }

  MulticlassFitInputs wrong = planted_inputs(false);
  // One name for two features is refused when planning, before any fit.
  wrong.feature_names = std::vector<std::string>{"only"};
  const auto refused = fit(settings_with(), std::move(wrong));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "shape mismatch: feature_names len 1 != n_features 2");
}

}  // namespace
}  // namespace norva::fit
