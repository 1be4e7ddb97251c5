#include "core/banding/graduation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/banding/mc_graduation.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::banding {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(GraduationGuard, AdoptsOnlyWithoutHarm) {
  struct Case {
    double old_dev, new_dev, ratio;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {100.0, 100.0, 1.01, true},
      {100.0, 100.0 * 1.01, 1.01, true},                             // exactly the ratio
      {100.0, std::nextafter(100.0 * 1.01, kInf), 1.01, false},      // just above it
      {100.0, 100.0 * 1.001, 1.001, true},
      {100.0, 100.5, 1.001, false},                                  // fine at 1.01, not at 1.001
      {100.0, 50.0, 1.01, true},
      {100.0, kNaN, 1.01, false},
      {100.0, kInf, 1.01, false},
      {kNaN, 1.0, 1.01, false},   // a NaN old deviance lets nothing pass
      {kNaN, kNaN, 1.01, false},
      {kInf, 1e300, 1.01, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(graduation_adopts(c.old_dev, c.new_dev, c.ratio), c.adopted) << c.old_dev << " " << c.new_dev;
  }
}

TEST(MultinomialDeviance, LogSumExpPerRow) {
  const std::vector<std::vector<double>> logits = {{0.0, 1000.0}, {0.0, 1000.0}, {std::log(2.0), 0.0}};
  const std::vector<std::uint32_t> y = {2, 1};
  const std::vector<float> w = {1.0f, 0.5f};
  // Row 0: softmax of (0, 0, ln 2) is (1/4, 1/4, 1/2): -ln(1/2). Row 1: large
  // logits stay finite: the two top classes share the mass, -ln(1/2).
  NR_ASSERT_OK_AND_ASSIGN(const double d, multinomial_deviance(logits, y, w));
  EXPECT_NEAR(d, 2.0 * std::log(2.0) + 2.0 * 0.5 * std::log(2.0), 1e-12);

  // Rows past the shorter of y and w are not read.
  EXPECT_EQ(multinomial_deviance(logits, y, std::vector<float>{}).value(), 0.0);
  EXPECT_TRUE(IsNrError(multinomial_deviance(logits, std::vector<std::uint32_t>{3}, std::vector<float>{1.0f}),
                        ErrorKind::InvalidInput, "invalid input: multinomial deviance: label 3 has no class"));
  EXPECT_TRUE(IsNrError(multinomial_deviance({}, std::vector<std::uint32_t>{0}, std::vector<float>{1.0f}),
                        ErrorKind::InvalidInput, "invalid input: multinomial deviance: label 0 has no class"));
  const std::vector<std::vector<double>> short_class = {{0.0, 0.0}, {0.0}};
  EXPECT_TRUE(IsNrError(multinomial_deviance(short_class, std::vector<std::uint32_t>{1, 1}, w), ErrorKind::ShapeMismatch,
                        "shape mismatch: multinomial deviance: a class has no logit for row 1"));
  // A NaN logit makes the deviance NaN, which the guard refuses.
  const std::vector<std::vector<double>> nan_logit = {{kNaN}, {0.0}};
  EXPECT_TRUE(std::isnan(multinomial_deviance(nan_logit, std::vector<std::uint32_t>{1}, std::vector<float>{1.0f}).value()));
}

}  // namespace
}  // namespace norva::banding
