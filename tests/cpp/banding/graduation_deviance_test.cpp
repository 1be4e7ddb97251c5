/*
 * Tests graduation_deviance_term, the deviance of one row for each loss, and
 * graduation_weighted_deviance, the sum over rows with an optional exposure. Each term is computed
 * from mu = exposure × prediction, scaled by weight. Log-based losses floor tiny or negative
 * means. Unequal lengths are refused with all four lengths named.
 */
#include "core/banding/graduation_deviance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <optional>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::banding {
namespace {

using loss::LossId;
using loss::ObjectiveTag;

// Every tag uses the identity link. rho is left unset unless a case passes one.
ObjectiveTag tag(LossId id, std::optional<float> rho = std::nullopt) {
  return ObjectiveTag{loss::Link::Identity, id, rho};
}

TEST(GraduationDeviance, TermPerLoss) {
  struct Case {
    ObjectiveTag tag;
    float y, pred, w, e;
    double want;
  };
  const double p = 0.25;
  // Squared error: w·(y − mu)², for example 2·(3 − 1)² = 8. Logistic: −2·log of the probability of
  // the observed class. Poisson: 2·(y·log(y/mu) − (y − mu)), which is 2·w·mu when y = 0, here
  // 2·2·1.5. A prediction of 0 or −1 is floored to 1e-12. Gamma at y = 0 gives 0. Tweedie uses the
  // standard unit deviance.
  const std::vector<Case> cases = {
      {tag(LossId::SquaredError), 3.0f, 1.0f, 2.0f, 1.0f, 8.0},
      // Squared error compares negative means as they are.
      {tag(LossId::SquaredError), -5.0f, -5.0f, 1.0f, 1.0f, 0.0},
      {tag(LossId::SquaredError), -5.0f, -4.0f, 1.0f, 1.0f, 1.0},
      {tag(LossId::SquaredError), 2.0f, 1.0f, 1.0f, 3.0f, 1.0},  // mu = exposure x prediction
      {tag(LossId::Softmax), 1.0f, 0.5f, 1.0f, 1.0f, 0.25},
      {tag(LossId::Logistic), 1.0f, 0.25f, 1.0f, 1.0f, 2.0 * std::log(1.0 / p)},
      {tag(LossId::Logistic), 0.0f, 0.25f, 1.0f, 1.0f, 2.0 * std::log(1.0 / 0.75)},
      {tag(LossId::Logistic), 1.0f, 0.0f, 1.0f, 1.0f, 2.0 * std::log(1e12)},  // floored, then clamped
      {tag(LossId::Poisson), 2.0f, 1.0f, 1.0f, 1.0f, 2.0 * (2.0 * std::log(2.0) - 1.0)},
      {tag(LossId::Poisson), 0.0f, 1.5f, 2.0f, 1.0f, 2.0 * 2.0 * 1.5},
      {tag(LossId::Poisson), 1.0f, -1.0f, 1.0f, 1.0f, 2.0 * (std::log(1e12) - (1.0 - 1e-12))},
      {tag(LossId::Gamma), 2.0f, 1.0f, 1.0f, 1.0f, 2.0 * (1.0 - std::log(2.0))},
      {tag(LossId::Gamma), 0.0f, 4.0f, 1.0f, 1.0f, 0.0},
      {tag(LossId::Tweedie), 0.0f, 1.0f, 1.0f, 1.0f, 2.0 * (1.0 / 0.5)},  // rho 1.5 by default
      {tag(LossId::Tweedie, 1.25f), 2.0f, 1.0f, 1.0f, 1.0f,
       2.0 * (std::pow(2.0, 0.75) / (-0.25 * 0.75) - 2.0 / -0.25 + 1.0 / 0.75)},
  };
  for (const Case& c : cases) {
    const double got = graduation_deviance_term(c.tag, c.y, c.pred, c.w, c.e);
    // The tolerance is relative for large expected values and absolute 1e-9 below 1.
    EXPECT_NEAR(got, c.want, 1e-9 * std::max(1.0, std::abs(c.want)))
        << static_cast<int>(c.tag.loss) << " y " << c.y << " pred " << c.pred;
  }
}

TEST(GraduationDeviance, WeightedSumAndLengths) {
  const std::vector<float> y = {1, 2, 3}, pred = {1, 1, 1}, w = {1, 1, 2}, e = {1, 2, 1};
  const ObjectiveTag se = tag(LossId::SquaredError);
  // Residuals (0, 1, 2) with weights (1, 1, 2) give 0 + 1 + 8.
  EXPECT_EQ(graduation_weighted_deviance(se, y, pred, w, std::nullopt).value(), 0.0 + 1.0 + 8.0);
  // Exposure (1, 2, 1) makes mu = (1, 2, 1), so only row 2's residual of 2 remains: 2·2² = 8.
  EXPECT_EQ(graduation_weighted_deviance(se, y, pred, w, std::span<const float>(e)).value(), 0.0 + 0.0 + 8.0);
  const std::vector<float> short_w = {1, 1};
  EXPECT_TRUE(IsNrError(graduation_weighted_deviance(se, y, pred, short_w, std::nullopt), ErrorKind::ShapeMismatch,
                        "shape mismatch: graduation deviance lengths y=3, pred=3, weight=2, exposure=3"));
  EXPECT_TRUE(IsNrError(graduation_weighted_deviance(se, y, pred, w, std::span<const float>(short_w)),
                        ErrorKind::ShapeMismatch,
                        "shape mismatch: graduation deviance lengths y=3, pred=3, weight=3, exposure=2"));
}

}  // namespace
}  // namespace norva::banding
