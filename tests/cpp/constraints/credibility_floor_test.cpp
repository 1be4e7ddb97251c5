/*
 * Checks CredibilityFloor::validate against a table of floors. Zero, negative zero, the largest
 * count and small positive floats all pass. Each bad floor expects the message for its first
 * failing float field, in the order min_sum_hessian_in_leaf, min_weight_sum_in_leaf, path_smooth,
 * with the bad value printed as -1, NaN, inf or -0.1.
 */
#include "core/constraints/credibility_floor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/cpp/support/settings_case.hpp"

namespace norva::constraints {
namespace {

TEST(CredibilityFloor, FirstBadFieldWins) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Both failing rows hold two bad fields. {-1, NaN} reports only the -1, and {NaN, -1} reports
  // only the NaN, which pins the check order.
  const struct {
    CredibilityFloor floor;
    std::string want;  // empty: passes
  } cases[] = {
      {{7, 0.0f, 0.0f, 0.0f}, ""},
      {{std::numeric_limits<std::uint32_t>::max(), -0.0f, -0.0f, -0.0f}, ""},
      {{0, 1e-3f, 2.5f, 10.0f}, ""},
      {{0, -1.0f, kNaN, 0.0f}, "CredibilityFloor.min_sum_hessian_in_leaf must be finite and >= 0, got -1"},
      {{0, 0.0f, kNaN, -1.0f}, "CredibilityFloor.min_weight_sum_in_leaf must be finite and >= 0, got NaN"},
      {{0, 0.0f, 0.0f, kInf}, "CredibilityFloor.path_smooth must be finite and >= 0, got inf"},
      {{0, 0.0f, 0.0f, -0.1f}, "CredibilityFloor.path_smooth must be finite and >= 0, got -0.1"},
  };
  for (const auto& c : cases) test_support::expect_settings_status(c.want, c.floor.validate(), c.want);
}

}  // namespace
}  // namespace norva::constraints
