#include "core/engine/boost/loop/early_stop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace norva::engine::boost {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(EarlyStop, ImprovementIsStrictAndRelative) {
  const struct {
    double value, best, min_delta;
    bool improves;
  } cases[] = {
      {0.9, 1.0, 0.0, true},
      {1.0, 1.0, 0.0, false},  // equal to the best
      {0.95, 1.0, 0.1, false},  // not by the margin
      {0.89, 1.0, 0.1, true},
      {kNaN, 1.0, 0.0, false},
      {0.5, kNaN, 0.0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(improves_on_best(c.value, c.best, c.min_delta), c.improves) << c.value << " vs " << c.best;
  }
}

TEST(EarlyStop, PatienceFixedOrAdaptive) {
  const struct {
    std::uint32_t rounds;
    std::optional<double> adaptive;
    std::uint64_t best_at;
    std::uint64_t patience;
  } cases[] = {
      {7, std::nullopt, 1000, 7},
      {100, 2.0, 40, 80},
      {100, 2.0, 10, 50},  // the floor of 50
      {30, 2.0, 40, 30},   // never above the fixed patience
      {100, 0.5, 101, 51},  // ceil(50.5)
      {100, 1e300, 1u << 20, 100},  // a product beyond u64 saturates
  };
  for (const auto& c : cases) {
    Config config;
    config.early_stopping_rounds = c.rounds;
    config.early_stopping_adaptive = c.adaptive;
    EXPECT_EQ(early_stopping_patience(config, c.best_at), c.patience) << c.rounds << " " << c.best_at;
  }
}

TEST(EarlyStop, TrackerStopsOncePatienceHasPassedTheBest) {
  Config config;
  config.early_stopping_rounds = 2;
  EarlyStopTracker t{1.0, 0};
  EXPECT_TRUE(t.record(0.8, 3, 0.0));
  EXPECT_EQ(t.best, 0.8);
  EXPECT_EQ(t.best_at, 3u);
  EXPECT_FALSE(t.record(0.8, 4, 0.0));
  EXPECT_FALSE(t.due(4, config));
  EXPECT_TRUE(t.due(5, config));
  EXPECT_FALSE(t.due(2, config));  // a position before the best counts as 0 rounds

  config.early_stopping_rounds = 0;  // stop at the first round that fails to improve
  EXPECT_TRUE(t.due(3, config));
}

}  // namespace
}  // namespace norva::engine::boost
