/*
 * Tests build_booster_settings, which checks user-facing BoosterOptions together with a gated step
 * policy and fills a BoosterSettings. The build helper applies an optional edit to default options
 * and uses the default policy. The tests pin the defaults, map each option to the field it sets,
 * pin the order in which invalid options are refused, check that an explicit gated step policy is
 * validated, and check that clone copies the settings while sharing the observer pointer.
 */
#include "core/fit/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <variant>

#include "tests/cpp/support/matchers.hpp"

namespace norva::fit {
namespace {

// The edit runs on default-constructed options, so each test names only the options it changes.
Result<BoosterSettings> build(const std::function<void(BoosterOptions&)>& edit = {}) {
  BoosterOptions o;
  if (edit) edit(o);
  return build_booster_settings(o, engine::GatedStepPolicy{});
}

TEST(BoosterSettings, DefaultsAreAPlainSquaredErrorFit) {
  auto s = build();
  ASSERT_TRUE(IsOk(s));
  EXPECT_EQ(s->objective, (loss::Objective{loss::Objective::Kind::SquaredError, 0.0f}));
  EXPECT_EQ(s->config.n_trees, 1000u);
  EXPECT_EQ(s->config.learning_rate, 0.05f);
  // No subsample rate and no validation fraction are set by default, and the ensemble is off.
  EXPECT_FALSE(s->config.subsample.has_value());
  EXPECT_FALSE(s->config.validation_fraction.has_value());
  EXPECT_TRUE(s->config.booster.ensemble.is_off());
  EXPECT_FALSE(s->n_jobs.has_value());
  EXPECT_FALSE(s->fit_pool_width.has_value());
  EXPECT_EQ(s->bin_config.subsample_for_binning, 200000u);
  EXPECT_EQ(s->bin_config.max_bin, 254);
  // The default leakage scheme is kfold with 5 folds, with automatic smoothing.
  EXPECT_EQ(s->cat_ts.leakage, cat::LeakageScheme::kfold(5));
  EXPECT_EQ(s->cat_ts.smooth, cat::Smooth::automatic());
  EXPECT_EQ(s->cat_ts.target_borders, 16u);
  EXPECT_EQ(s->cat_ts.one_hot_max_size, 16u);
  // With the default channels, neither the count nor the class-frequency target statistics are
  // configured, as the next two checks show.
  EXPECT_EQ(s->cat_channels, (cat::ChannelFlags{true, false, false}));
  EXPECT_FALSE(s->cat_count_ts.has_value());
  EXPECT_FALSE(s->cat_class_freq_ts.has_value());
  EXPECT_EQ(s->interaction.table_budget_beta, 0.5f);
}

TEST(BoosterSettings, OptionsReachTheirFields) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Rates of 1, 2 and NaN all leave subsample unset, so sampling turns on only for a rate below 1.
  for (const float rate : {1.0f, 2.0f, nan}) {  // sampling on only below 1
    EXPECT_FALSE(build([&](BoosterOptions& o) { o.subsample = rate; })->config.subsample.has_value());
  }
  auto s = build([](BoosterOptions& o) {
    o.subsample = 0.5f;
    // A value of 0 reads back as 1 below, so the minimum row count is raised to 1.
    o.mvs_min_rows = 0;
    // Setting n_bags to 3 makes the ensemble an OuterBag, which carries bag_subsample and the cell
    // refit settings.
    o.n_bags = 3;
    o.bag_subsample = 0.7f;
    o.cell_refit_base = 2.0;
    o.cell_refit_gamma = 1.5;
    o.ridge_refit_l2 = 0.25f;
    o.ridge_refit_max_iter = 9;
    // Any dart drop rate turns on dart, with normalize set.
    o.dart_drop_rate = 0.1f;
    o.cat_smooth = 4.0f;
    // Turning on both extra channels builds both extra statistic configs. The count config reuses
    // the mean config's leakage, and the class-frequency config equals cat_ts as a whole.
    o.cat_channels = std::vector<std::string>{"count", "class"};
    o.cat_leakage = "ordered";
    o.cat_n_perms = 3;
    // "Tweedie" maps to Kind::Tweedie, carrying tweedie_rho as the objective's parameter.
    o.objective = "Tweedie";
    o.tweedie_rho = 1.25f;
    o.n_jobs = 4;
    o.fit_pool_width = 2;
    o.seed = 99;
    // max_depth lands in the interaction settings, not in config.
    o.max_depth = 5;
  });
  ASSERT_TRUE(IsOk(s));
  EXPECT_EQ(s->config.subsample, 0.5f);
  EXPECT_EQ(s->config.mvs_min_rows, 1u);
  const auto& bag = std::get<boosters::EnsembleSpec::OuterBag>(s->config.booster.ensemble.kind);
  EXPECT_EQ(bag.n_bags, 3);
  EXPECT_EQ(bag.bag_subsample, 0.7f);
  ASSERT_TRUE(bag.cell_refit.has_value());
  EXPECT_EQ(bag.cell_refit->base, 2.0);
  EXPECT_EQ(bag.cell_refit->gamma, 1.5);
  ASSERT_TRUE(s->config.booster.refit.has_value());
  EXPECT_EQ(s->config.booster.refit->l2, 0.25f);
  EXPECT_EQ(s->config.booster.refit->max_iter, 9);
  ASSERT_TRUE(s->config.booster.dart.has_value());
  EXPECT_TRUE(s->config.booster.dart->normalize);
  EXPECT_EQ(s->cat_ts.smooth, cat::Smooth::fixed(4.0f));
  EXPECT_EQ(s->cat_ts.leakage, cat::LeakageScheme::ordered(3));
  ASSERT_TRUE(s->cat_count_ts.has_value());
  EXPECT_EQ(s->cat_count_ts->target, cat::CatTarget::count());
  EXPECT_EQ(s->cat_count_ts->leakage, s->cat_ts.leakage);
  EXPECT_EQ(s->cat_class_freq_ts, s->cat_ts);
  EXPECT_EQ(s->objective, (loss::Objective{loss::Objective::Kind::Tweedie, 1.25f}));
  EXPECT_EQ(s->n_jobs, 4u);
  EXPECT_EQ(s->fit_pool_width, 2u);
  EXPECT_EQ(s->seed, 99u);
  EXPECT_EQ(s->interaction.max_depth, 5);
}

// Each case sets two bad options, and the message names the one checked first, so the case list
// reads as the check order. Every refusal has kind InvalidConfig and a display starting with
// "invalid config: ".
TEST(BoosterSettings, ChecksRunInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(BoosterOptions&)> edit;
    std::string want;
  };
  const std::string nesterov =
      "nesterov/AGBM acceleration is experimental and currently unstable (it diverges; the momentum-correction "
      "step is not yet implemented) \u2014 it is not supported in this release";
  // The first case keeps the default n_bags and gets the early cell refit message. The
  // booster-level case sets n_bags = 1 and gets the OuterBag message from inside the config check
  // instead.
  const Case cases[] = {
      {"cell refit before nesterov", [](BoosterOptions& o) { o.cell_refit_base = 1.0; o.nesterov = true; },
       "cell_refit_base requires n_bags >= 2 (OOB cell refit needs bag partitions)"},
      {"nesterov before texts", [](BoosterOptions& o) { o.nesterov = true; o.hist_precision = "x"; }, nesterov},
      {"hurdle before precision",
       [](BoosterOptions& o) { o.interaction_gain_hurdle_mode = "x"; o.hist_precision = "y"; },
       "interaction_gain_hurdle_mode must be 'fixed' or 'adaptive', got \"x\""},
      {"precision before config", [](BoosterOptions& o) { o.hist_precision = "y"; o.lambda = -1.0f; },
       "hist_precision must be 'full' or 'quantized', got \"y\""},
      {"config before binning", [](BoosterOptions& o) { o.lambda = -1.0f; o.max_bin = 1; },
       "lambda must be finite and >= 0, got -1"},
      {"booster-level check inside the config", [](BoosterOptions& o) { o.n_bags = 1; o.cell_refit_base = 1.0; },
       "OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"},
      {"binning before credibility", [](BoosterOptions& o) { o.max_bin = 1; o.path_smooth = -1.0f; },
       "max_bin must be >= 2, got 1"},
      {"credibility before encoding", [](BoosterOptions& o) { o.path_smooth = -1.0f; o.cat_k = 1; },
       "CredibilityFloor.path_smooth must be finite and >= 0, got -1"},
      {"leakage before target", [](BoosterOptions& o) { o.cat_leakage = "x"; o.cat_target = "y"; },
       "cat_leakage must be 'kfold', 'ordered', or 'loo', got \"x\""},
      {"encoding before channels", [](BoosterOptions& o) {
         // cat_k = 1 fails the kfold rule k >= 2 before the channel names are read.
         o.cat_k = 1;
         o.cat_channels = std::vector<std::string>{"x"};
       }, "KFold target statistics require k >= 2, got 1"},
      {"channels before objective", [](BoosterOptions& o) {
         o.cat_channels = std::vector<std::string>{"x"};
         o.objective = "bogus";
       }, "cat_channels entries must be 'mean', 'count' or 'class_freq', got \"x\""},
      {"objective before pools", [](BoosterOptions& o) { o.objective = "bogus"; o.n_jobs = 0; },
       "unknown objective `bogus`"},
      {"n_jobs before fit_pool_width", [](BoosterOptions& o) { o.n_jobs = 0; o.fit_pool_width = 0; },
       "n_jobs must be >= 1 when set"},
      {"fit_pool_width", [](BoosterOptions& o) { o.fit_pool_width = 0; }, "fit_pool_width must be >= 1 when set"},
  };
  // Every case must fail, and the exact display is compared for each one.
  for (const auto& c : cases) {
    auto r = build(c.edit);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidConfig) << c.what;
    EXPECT_EQ(r.error().display(), "invalid config: " + c.want) << c.what;
  }
}

TEST(BoosterSettings, ExplicitGatedStepIsCheckedWithTheConfig) {
  BoosterOptions o;
  // The first policy value is the collapse threshold, which must be in the open interval (0, 1),
  // so 0 is refused. The second value is the capped step, which reads back as 0.3 below.
  auto bad = build_booster_settings(o, {engine::GatedStepPolicy::Kind::Explicit, {0.0f, 0.3f}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(),
            "invalid config: max_delta_step_gated collapse_threshold must be finite and in (0, 1), got 0");
  auto good = build_booster_settings(o, {engine::GatedStepPolicy::Kind::Explicit, {0.5f, 0.3f}});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->config.max_delta_step_gated.step.capped_step, 0.3f);
}

// Changing the clone's fields must not reach the original, while the observer is the same shared
// object in both.
TEST(BoosterSettings, CloneIsIndependentButSharesTheObserver) {
  auto s = build();
  ASSERT_TRUE(s.ok());
  // The observer is held through a shared_ptr, and clone keeps that same pointer.
  s->config.observer = std::make_shared<const engine::RoundObserver>([](const engine::RoundEvent&) { return false; });
  BoosterSettings copy = s->clone();
  copy.config.n_trees = 3;
  copy.cat_channels.count = true;
  EXPECT_EQ(s->config.n_trees, 1000u);
  EXPECT_FALSE(s->cat_channels.count);
  // The pointers are compared, not the callables, so equality means the observer object is shared.
  EXPECT_EQ(copy.config.observer, s->config.observer);
}

}  // namespace
}  // namespace norva::fit
