/*
 * Runs GatedDeltaStep::validate on a table of field pairs and compares each outcome with the exact
 * display text it must produce. Each failing case must have the InvalidConfig kind and the full
 * message, and each passing case must be ok.
 */
#include "core/loss/gated_delta_step.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace norva::loss {
namespace {

TEST(GatedDeltaStep, ValidateReportsTheFirstBadField) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const char* threshold = "invalid config: max_delta_step_gated collapse_threshold must be finite and in (0, 1), got ";
  const char* capped = "invalid config: max_delta_step_gated capped_step must be finite and > 0, got ";
  struct Case {
    GatedDeltaStep step;
    std::string error;  // empty: passes
  };
  // collapse_threshold must be finite and strictly inside (0, 1), and capped_step must be finite
  // and strictly above zero. Signed zero is refused and printed as -0. A pair with both fields bad
  // names only the threshold.
  const Case cases[] = {
      {{0.001f, 0.3f}, ""},
      {{0.999f, 1e30f}, ""},
      {{1.0f, 0.3f}, std::string(threshold) + "1"},
      {{0.0f, 0.3f}, std::string(threshold) + "0"},
      {{-0.0f, 0.3f}, std::string(threshold) + "-0"},
      {{nan, 0.3f}, std::string(threshold) + "NaN"},
      {{-inf, 0.3f}, std::string(threshold) + "-inf"},
      {{2.0f, -1.0f}, std::string(threshold) + "2"},  // the first field is reported alone
      {{0.5f, 0.0f}, std::string(capped) + "0"},
      {{0.5f, -0.0f}, std::string(capped) + "-0"},
      {{0.5f, inf}, std::string(capped) + "inf"},
      {{0.5f, 0.1f}, ""},
  };
  for (const auto& c : cases) {
    const Status s = GatedDeltaStep::validate(c.step);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().display();
    } else {
      ASSERT_FALSE(s.ok()) << c.error;
      EXPECT_EQ(s.error().kind(), ErrorKind::InvalidConfig);
      EXPECT_EQ(s.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace norva::loss
