/*
 * Tests Config: its defaults, validate() through tables of SettingsCase edits each paired with an
 * expected error text, and clone(). The tables show that validation stops at the first failing
 * field in a fixed order and checks the booster settings only after every Config field. clone()
 * copies the settings but shares the observer pointer.
 */
#include "core/engine/mod/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/settings_case.hpp"

namespace norva::engine {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Case = test_support::SettingsCase<Config>;

void run(const Case& c) { test_support::expect_settings_check(c); }

// validate() must accept the untouched defaults, and the optional settings start unset.
TEST(Config, DefaultsAreTheBoosterDefaults) {
  const Config c;
  EXPECT_EQ(c.n_trees, 1000u);
  EXPECT_EQ(c.learning_rate, 0.05f);
  EXPECT_EQ(c.lambda, 1.0f);
  EXPECT_EQ(c.early_stopping_rounds, 50u);
  EXPECT_EQ(c.leaf_refine_backtracks, 4);
  EXPECT_EQ(c.mvs_min_rows, 1u);
  EXPECT_TRUE(c.refine_closed_form_tier2);
  EXPECT_EQ(c.max_delta_step_gated.kind, GatedStepPolicy::Kind::Auto);
  EXPECT_FALSE(c.subsample || c.validation_fraction || c.max_delta_step || c.early_stopping_adaptive);
  EXPECT_TRUE(c.booster.ensemble.is_off());
  EXPECT_TRUE(IsOk(c.validate()));
}

TEST(Config, FieldChecksInOrder) {
  // An empty expected text marks an edit that passes. For example, lambda -0 passes because -0 >=
  // 0, while learning_rate -0 fails > 0 and prints as -0.
  const Case cases[] = {
      {"n_trees 0 wins",
       [](auto& c) {
         // Both fields are bad, but only the n_trees message is expected, so the first failing
         // check wins.
         c.n_trees = 0;
         c.learning_rate = -1.0f;
       },
       "n_trees must be > 0"},
      {"learning_rate 0", [](auto& c) { c.learning_rate = 0.0f; }, "learning_rate must be finite and > 0, got 0"},
      {"learning_rate -0", [](auto& c) { c.learning_rate = -0.0f; }, "learning_rate must be finite and > 0, got -0"},
      {"lambda -0", [](auto& c) { c.lambda = -0.0f; }, ""},
      {"lambda NaN", [](auto& c) { c.lambda = kNaN; }, "lambda must be finite and >= 0, got NaN"},
      {"l1_leaf", [](auto& c) { c.l1_leaf = -0.5f; }, "l1_leaf must be finite and >= 0, got -0.5"},
      {"min_split_gain", [](auto& c) { c.min_split_gain = kInf; }, "min_split_gain must be finite and >= 0, got inf"},
      {"max_delta_step -0", [](auto& c) { c.max_delta_step = -0.0f; },
       "max_delta_step must be finite and > 0 when set, got -0"},
      {"explicit gated step", [](auto& c) { c.max_delta_step_gated = {GatedStepPolicy::Kind::Explicit, {1.0f, 0.3f}}; },
       "max_delta_step_gated collapse_threshold must be finite and in (0, 1), got 1"},
      {"gated step read only when explicit",
       [](auto& c) { c.max_delta_step_gated = {GatedStepPolicy::Kind::Off, {1.0f, 0.0f}}; }, ""},
      {"subsample 1", [](auto& c) { c.subsample = 1.0f; }, ""},
      {"subsample 1.5", [](auto& c) { c.subsample = 1.5f; }, "MVS rate must be finite and in (0, 1], got 1.5"},
      {"subsample 0", [](auto& c) { c.subsample = 0.0f; }, "MVS rate must be finite and in (0, 1], got 0"},
      {"mvs_min_rows 0 with subsample",
       [](auto& c) {
         // mvs_min_rows is checked only when subsample is set, as the next case shows.
         c.subsample = 0.5f;
         c.mvs_min_rows = 0;
       },
       "MVS min_rows must be > 0"},
      {"mvs_min_rows 0 without subsample", [](auto& c) { c.mvs_min_rows = 0; }, ""},
      {"colsample 1.25", [](auto& c) { c.colsample_bytree = 1.25f; },
       "colsample_bytree must be finite and in (0, 1], got 1.25"},
      {"colsample -0", [](auto& c) { c.colsample_bytree = -0.0f; },
       "colsample_bytree must be finite and in (0, 1], got -0"},
      {"decay", [](auto& c) { c.learning_rate_decay = -1e-7f; },
       "learning_rate_decay must be finite and >= 0, got -0.0000001"},
      {"validation_fraction 1", [](auto& c) { c.validation_fraction = 1.0f; },
       "validation_fraction must be finite and in (0, 1), got 1"},
      {"patience 0 with validation_fraction",
       [](auto& c) {
         // early_stopping_rounds must be positive only when validation_fraction is set.
         c.validation_fraction = 0.5f;
         c.early_stopping_rounds = 0;
       },
       "early_stopping_rounds must be > 0 when validation_fraction is set"},
      {"patience 0 without validation_fraction", [](auto& c) { c.early_stopping_rounds = 0; }, ""},
      {"adaptive 0", [](auto& c) { c.early_stopping_adaptive = 0.0; },
       "early_stopping_adaptive must be finite and > 0 when set, got 0"},
      {"min_delta 1", [](auto& c) { c.early_stopping_min_delta = 1.0; },
       "early_stopping_min_delta must be finite and in [0.0, 1.0), got 1"},
      {"min_delta 0.999", [](auto& c) { c.early_stopping_min_delta = 0.999; }, ""},
      {"min_delta -0", [](auto& c) { c.early_stopping_min_delta = -0.0; }, ""},
      {"hurdle", [](auto& c) { c.interaction_gain_hurdle = -2.0f; },
       "interaction_gain_hurdle must be finite and >= 0, got -2"},
      {"refine steps without backtracks",
       [](auto& c) {
         // Backtracks are required only when refine steps are enabled.
         c.leaf_refine_steps = 3;
         c.leaf_refine_backtracks = 0;
       },
       "leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled"},
      {"no steps, no backtracks", [](auto& c) { c.leaf_refine_backtracks = 0; }, ""},
      {"booster check runs last",
       [](auto& c) {
         // A booster error is also present, yet the Config field error is reported, because
         // booster settings are checked last.
         c.booster.random_strength = -1.0f;
         c.leaf_refine_steps = 1;
         c.leaf_refine_backtracks = 0;
       },
       "leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled"},
      {"booster error unchanged", [](auto& c) { c.booster.random_strength = -1.0f; },
       "random_strength must be finite and >= 0, got -1"},
  };
  // The error texts print values in plain decimal, as the decay case shows with -0.0000001.
  for (const auto& c : cases) run(c);
}

// Cloning a Config with no observer keeps it null. Once an observer is attached, the clone holds
// the same shared_ptr, making the count 2 (base and bag), and setting bag_index on the clone
// leaves base at 0.
TEST(Config, CloneSharesTheObserverOnlyOnceAttached) {
  Config base;
  const Config before = base.clone();
  base.observer = std::make_shared<const RoundObserver>([](const RoundEvent& e) { return e.rounds_trained >= 2; });
  Config bag = base.clone();
  bag.bag_index = 3;

  EXPECT_EQ(before.observer, nullptr);
  EXPECT_EQ(bag.observer, base.observer);
  EXPECT_EQ(base.observer.use_count(), 2);
  EXPECT_EQ(base.bag_index, 0u);
  // Calling through the clone reaches the observer attached to base, which returns true for this
  // event.
  EXPECT_TRUE((*bag.observer)(RoundEvent{std::nullopt, 0.5, bag.bag_index, 2, bag.n_trees}));
}

}  // namespace
}  // namespace norva::engine
