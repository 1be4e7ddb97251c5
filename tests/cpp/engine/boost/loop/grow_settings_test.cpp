/*
 * Checks two parts of per-fit setup: round_learning_rate, which scales the configured rate by
 * round, and fit_grow_params, which turns a FitSpec's interaction table budget and weights into
 * split::GrowParams. With decay 1 the rate at round 3 is a quarter of the base rate 0.3. With
 * decay 0 it stays at the base rate even at round 1000.
 */
#include "core/engine/boost/loop/grow_settings.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace norva::engine::boost {
namespace {

TEST(GrowSettings, LearningRateDecaysByRound) {
  Config config;
  config.learning_rate = 0.3f;
  config.learning_rate_decay = 1.0f;
  EXPECT_EQ(round_learning_rate(config, 0), static_cast<double>(0.3f));
  EXPECT_EQ(round_learning_rate(config, 3), static_cast<double>(0.3f) / 4.0);
  config.learning_rate_decay = 0.0f;
  EXPECT_EQ(round_learning_rate(config, 1000), static_cast<double>(0.3f));
}

TEST(GrowSettings, TableBudgetShrinkAndWeightFlag) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The order shrink counts only when finite and at least 1.
  const struct {
    float beta, shrink;
    bool active;
    double used_shrink;
  } cases[] = {
      {0.5f, 2.0f, true, 2.0}, {0.5f, 1.0f, true, 1.0}, {0.5f, 0.5f, true, 1.0},
      {0.5f, kNaN, true, 1.0}, {0.5f, kInf, true, 1.0}, {0.0f, 3.0f, false, 1.0},
  };
  // Each case starts from a default Config and a fresh squared-error spec. Beta 0 switches the
  // budget off. A shrink below 1, NaN or infinity is reported as 1.
  for (const auto& c : cases) {
    FitSpec spec(loss::Loss::squared_error());
    spec.interaction.table_budget_beta = c.beta;
    spec.interaction.table_budget_order_shrink = c.shrink;
    const split::GrowParams p = fit_grow_params(Config{}, spec, std::nullopt, false);
    EXPECT_EQ(p.table_budget_active, c.active) << c.beta << " " << c.shrink;
    EXPECT_EQ(p.table_budget_order_shrink, c.used_shrink) << c.beta << " " << c.shrink;
  }
  const std::vector<float> w = {1.0f};
  FitSpec weighted(loss::Loss::squared_error());
  weighted.weights = w;
  // A weights vector, even a single weight of 1, clears the unweighted flag; the spec without
  // weights leaves it set.
  EXPECT_FALSE(fit_grow_params(Config{}, weighted, std::nullopt, false).unweighted);
  EXPECT_TRUE(fit_grow_params(Config{}, FitSpec(loss::Loss::squared_error()), std::nullopt, false).unweighted);
}

}  // namespace
}  // namespace norva::engine::boost
