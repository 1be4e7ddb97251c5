/*
 * Tests the delta-step gate through its life. resolve_delta_step_gate decides from the config, the
 * loss and an optional step cap whether the gate is armed, and with which log threshold and capped
 * step. observe is then fed each round's raw scores and training rows. It tracks the lowest log
 * rate ratio, which is raw minus offset minus the initial score, until that falls below the
 * threshold and the gate engages. report summarises an armed gate and is empty for an unarmed one.
 */
#include "core/engine/boost/loop/step_gate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace norva::engine::boost {
namespace {

using loss::Loss;

// The starting minimum of every state, and what stays there when no training row is seen.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a policy that names its own gated step; the threshold's log becomes log_threshold, and
// the capped value is limited by any step cap, as the arming cases show.
GatedStepPolicy explicit_step(float threshold, float capped) {
  GatedStepPolicy p;
  p.kind = GatedStepPolicy::Kind::Explicit;
  p.step = loss::GatedDeltaStep{threshold, capped};
  return p;
}

TEST(DeltaStepGate, ArmingFromConfigAndLoss) {
  const Loss tweedie = *Loss::tweedie(1.5f);
  const Loss poisson = Loss::poisson();
  // The cap is the widened f32 value, so the exact comparisons below match what the gate stores.
  const double cap = static_cast<double>(0.7f);
  struct Case {
    const char* name;
    const Loss* loss;
    std::optional<float> max_delta_step;
    GatedStepPolicy policy;
    std::optional<double> step_cap;
    bool armed;
    double log_threshold;
    double capped_step;
  };
  GatedStepPolicy off;
  off.kind = GatedStepPolicy::Kind::Off;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In these cases an explicit max_delta_step or an Off policy disarms, and Poisson arms only
  // under an explicit policy. With a cap the capped step is the smaller of cap and gated value
  // (tweedie 0.3 under 0.7 stays 0.3, explicit 0.9 under 0.7 becomes 0.7), and a NaN gated value
  // yields the cap.
  const std::vector<Case> cases = {
      // The loss's own cap 0.7 is above its gated 0.3.
      {"tweedie defaults", &tweedie, std::nullopt, {}, cap, true, std::log(static_cast<double>(0.001f)),
       static_cast<double>(0.3f)},
      {"explicit cap disarms", &tweedie, 0.5f, {}, 0.5, false, 0.0, 0.0},
      {"off", &tweedie, std::nullopt, off, cap, false, 0.0, 0.0},
      {"poisson has no gated step", &poisson, std::nullopt, {}, cap, false, 0.0, 0.0},
      {"explicit above the cap", &poisson, std::nullopt, explicit_step(0.01f, 0.9f), cap, true,
       std::log(static_cast<double>(0.01f)), cap},
      {"explicit without a cap", &poisson, std::nullopt, explicit_step(0.01f, 0.9f), std::nullopt, true,
       std::log(static_cast<double>(0.01f)), static_cast<double>(0.9f)},
      {"nan step takes the cap", &poisson, std::nullopt, explicit_step(0.01f, nan), cap, true,
       std::log(static_cast<double>(0.01f)), cap},
  };
  for (const Case& c : cases) {
    Config config;
    config.max_delta_step = c.max_delta_step;
    config.max_delta_step_gated = c.policy;
    // Resolution alone never observes: armed or not, the state comes back unengaged, with no
    // rounds checked and an infinite minimum.
    const DeltaStepGateState g = resolve_delta_step_gate(config, *c.loss, c.step_cap);
    EXPECT_EQ(g.armed, c.armed) << c.name;
    EXPECT_FALSE(g.engaged) << c.name;
    EXPECT_EQ(g.rounds_checked, 0u) << c.name;
    EXPECT_EQ(g.min_log_rate_ratio, kInf) << c.name;
    // Threshold and step are compared only for armed cases, since the cases give zeros there for
    // unarmed gates.
    if (c.armed) {
      EXPECT_EQ(g.log_threshold, c.log_threshold) << c.name;
      EXPECT_EQ(g.capped_step, c.capped_step) << c.name;
    }
  }
}

// Builds an armed state directly, without resolve; capped_step 0.3 only comes back through report
// here.
DeltaStepGateState armed(double log_threshold) {
  DeltaStepGateState g;
  g.armed = true;
  g.log_threshold = log_threshold;
  g.capped_step = 0.3;
  return g;
}

TEST(DeltaStepGate, EngagesOnceSomeTrainingRowCollapses) {
  DeltaStepGateState g = armed(std::log(0.001));
  const double init = 1.0;
  const std::vector<std::uint32_t> train = {0, 1, 2};
  // Row 3 is not a training row: its collapse is not seen.
  std::vector<float> raw = {1.0f, 1.5f, 0.5f, -20.0f};
  // With init 1.0 the training rows give ratios 0, 0.5 and -0.5, so the minimum is -0.5, far above
  // ln 0.001 ≈ -6.9; row 3 at -21 is never looked at.
  EXPECT_FALSE(g.observe(0, raw, std::nullopt, init, train));
  EXPECT_EQ(g.rounds_checked, 1u);
  EXPECT_EQ(g.min_log_rate_ratio, -0.5);
  raw[1] = -6.0f;  // ln ratio -7 < ln 0.001
  // observe returns true only on the round the gate engages, and that round is recorded.
  EXPECT_TRUE(g.observe(1, raw, std::nullopt, init, train));
  EXPECT_TRUE(g.engaged);
  EXPECT_EQ(g.engaged_round, 1u);
  EXPECT_EQ(g.min_log_rate_ratio, -7.0);
  raw[1] = -60.0f;
  // Once engaged the gate stops looking: the -61 ratio neither lowers the minimum nor counts as a
  // checked round, and observe returns false.
  EXPECT_FALSE(g.observe(2, raw, std::nullopt, init, train));
  EXPECT_EQ(g.rounds_checked, 2u);
  EXPECT_EQ(g.min_log_rate_ratio, -7.0);

  // A single gate reports one bag engaged out of one, with its engaged round, minimum, threshold,
  // step and the two checked rounds.
  const auto report = g.report();
  ASSERT_TRUE(report.has_value());
  DeltaStepGateReport expected;
  expected.engaged = true;
  expected.engaged_round = 1;
  expected.bags_engaged = 1;
  expected.bags_total = 1;
  expected.min_log_rate_ratio = -7.0;
  expected.log_threshold = std::log(0.001);
  expected.capped_step = 0.3;
  expected.rounds_checked = 2;
  EXPECT_EQ(*report, expected);
}

TEST(DeltaStepGate, RatiosSkipMissingRowsOffsetsAndNaN) {
  struct Case {
    const char* name;
    std::vector<float> raw;
    std::optional<std::vector<float>> offsets;
    std::vector<std::uint32_t> train;
    double expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Worked ratios with init 1.0: in the first case row 0 gives 4 - 3 - 1 = 0 and row 1 gives 2 - 0
  // - 1 = 1. A training row past the offsets gets no offset, a row past the scores is skipped, a
  // NaN score is ignored, and no rows leave the minimum at infinity.
  const std::vector<Case> cases = {
      {"offset subtracted", {4.0f, 2.0f}, std::vector<float>{3.0f, 0.0f}, {0, 1}, 0.0},
      {"row past the offsets", {4.0f, 0.5f}, std::vector<float>{3.0f}, {0, 1}, -0.5},
      {"row past the scores", {4.0f}, std::nullopt, {0, 7}, 3.0},
      {"nan never lowers", {nan, 2.0f}, std::nullopt, {0, 1}, 1.0},
      {"no rows", {1.0f}, std::nullopt, {}, kInf},
  };
  for (const Case& c : cases) {
    // A threshold of -100 keeps every case from engaging, so observe returns false while the round
    // still counts.
    DeltaStepGateState g = armed(-100.0);
    std::optional<std::span<const float>> off;
    if (c.offsets) off = *c.offsets;
    EXPECT_FALSE(g.observe(0, c.raw, off, 1.0, c.train)) << c.name;
    EXPECT_EQ(g.min_log_rate_ratio, c.expected) << c.name;
    EXPECT_EQ(g.rounds_checked, 1u) << c.name;
  }
}

TEST(DeltaStepGate, ChunkedMinimumKeepsTheFirstOfEqualValues) {
  // +0 and -0 compare equal; over many rows the first one seen is kept, as a
  // single pass in row order keeps it.
  constexpr std::size_t kRows = 50000;
  // Both orders of +0 and -0 are tried, so the sign bit shows which of the two the minimum kept.
  for (const bool negative_first : {false, true}) {
    std::vector<float> raw(kRows, 1.0f);
    raw[100] = negative_first ? -0.0f : 0.0f;
    raw[40000] = negative_first ? 0.0f : -0.0f;
    std::vector<std::uint32_t> train(kRows);
    for (std::uint32_t r = 0; r < kRows; ++r) train[r] = r;
    DeltaStepGateState g = armed(-100.0);
    // Init 0.0 makes each ratio equal its raw score: 1 everywhere except the two zeros at rows 100
    // and 40000.
    g.observe(0, raw, std::nullopt, 0.0, train);
    EXPECT_EQ(g.min_log_rate_ratio, 0.0);
    EXPECT_EQ(std::signbit(g.min_log_rate_ratio), negative_first);
  }
}

// A default state is unarmed: observe ignores even a -50 score, counts no round and report yields
// nothing.
TEST(DeltaStepGate, UnarmedGateSeesNothing) {
  DeltaStepGateState g;
  const std::vector<float> raw = {-50.0f};
  const std::vector<std::uint32_t> train = {0};
  EXPECT_FALSE(g.observe(0, raw, std::nullopt, 0.0, train));
  EXPECT_EQ(g.rounds_checked, 0u);
  EXPECT_FALSE(g.report().has_value());
}

}  // namespace
}  // namespace norva::engine::boost
