// Every message of the objectives, byte for byte, with its kind's prefix.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

#include "core/loss/loss.hpp"

namespace norva::loss {
namespace {

using V = std::vector<float>;
// Non-finite inputs are placed one row at a time, and the messages print them as NaN, inf and
// -inf.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Renders any result that has ok() and error() as the literal ok or as its display text, so
// results of different types compare as one string per case.
template <class R>
std::string text(const R& r) {
  return r.ok() ? std::string("ok") : r.error().display();
}

TEST(LossErrors, MessagesAreExact) {
  // One instance per objective. The Tweedie factory returns a checked result, dereferenced here
  // because the power 1.5 is accepted.
  const Loss se = Loss::squared_error(), lg = Loss::logistic(), po = Loss::poisson(), ga = Loss::gamma();
  const Loss tw = *Loss::tweedie(1.5f);
  // Input vectors of one, two and three ones. Mixing their lengths triggers each shape check, and
  // a value of one is inside every objective's target domain, so only the length is at fault.
  const V one{1}, two{1, 1}, three{1, 1, 1};
  GradHess gh;
  std::vector<double> mu1(1), mu2(2);
  // A single listed row 5 sent to leaf 0. It lies past the end of any three-element array, which
  // the aggregate bound checks report, while six-element arrays contain it.
  const std::vector<std::uint32_t> row5{5};
  const std::vector<std::uint8_t> leaf0{0};
  // Each case hides its call behind a function that returns the rendered text, so calls with
  // different signatures and result types share one table.
  struct Case {
    std::function<std::string()> run;
    // The full display text, starting with its kind: shape mismatch, invalid input or internal
    // bug.
    const char* want;
  };
  // Numbers in messages print in plain decimal with no exponent, so 2^129 appears as its whole
  // digit string. check_row takes the caller's row index, y, the weight and an optional offset.
  // When a row holds several faults, such as Poisson with y NaN and weight -1, or Tweedie with y
  // -1 and offset inf, only the earliest in that order is named. Squared error has no target
  // domain, so y = -5 with weight 0 passes.
  const Case cases[] = {
      // Lengths: squared error has its own templates, the others share one.
      {[&] { return text(se.grad_hess(two, one, two, gh)); }, "shape mismatch: grad_hess: y=2, raw=1, weight=2"},
      {[&] { return text(se.fill_grad_reusing_hessian(two, two, one, gh)); },
       "shape mismatch: grad(reuse-h): y=2, raw=2, weight=1"},
      {[&] { return text(se.deviance(two, three, two)); }, "shape mismatch: deviance: y=2, raw=3, weight=2"},
      {[&] { return text(se.init_score(two, one, std::nullopt)); }, "shape mismatch: init_score: y=2, weight=1"},
      {[&] { return text(se.init_score(two, two, std::span<const float>(three))); },
       "shape mismatch: init_score: y=2, offset=3"},
      {[&] { return text(po.deviance(V(10, 1.0f), V(9, 0.0f), V(10, 1.0f))); },
       "shape mismatch: poisson deviance: y=10, raw=9"},
      {[&] { return text(lg.grad_hess(two, two, one, gh)); }, "shape mismatch: logistic grad_hess: y=2, weight=1"},
      {[&] { return text(tw.grad_hess_and_deviance(two, one, two, gh)); },
       "shape mismatch: tweedie grad_hess_and_deviance: y=2, raw=1"},
      {[&] { return text(po.grad_hess_from_mu(two, mu1, two, gh)); },
       "shape mismatch: poisson grad_hess_from_mu: y=2, mu=1"},
      {[&] { return text(po.refresh_mu(one, mu2)); }, "shape mismatch: poisson refresh_mu: y=1, mu=2"},
      {[&] { return text(lg.init_score(two, one, std::nullopt)); },
       "shape mismatch: logistic init_score: y=2, weight=1"},
      {[&] { return text(ga.init_score(two, two, std::span<const float>(one))); },
       "shape mismatch: gamma init_score: y=2, offset=1"},
      // Row checks: y, then raw (or mu), then the weight.
      {[&] { return text(se.grad_hess(V{1, kNaN}, V{0, kInf}, two, gh)); },
       "invalid input: squared-error y[1] must be finite, got NaN"},
      {[&] { return text(se.deviance(two, V{0, -kInf}, V{1, -1})); },
       "invalid input: squared-error raw[1] must be finite, got -inf"},
      {[&] { return text(se.init_score(one, V{-1}, std::nullopt)); },
       "invalid input: squared-error weight[0] must be finite and >= 0, got -1"},
      {[&] { return text(se.init_score(one, one, std::span<const float>(V{kNaN}))); },
       "invalid input: squared-error offset[0] must be finite, got NaN"},
      {[&] { return text(ga.grad_hess(two, V{0, -kInf}, two, gh)); },
       "invalid input: gamma raw[1] must be finite, got -inf"},
      {[&] { return text(tw.deviance(one, one, V{kNaN})); },
       "invalid input: tweedie weight[0] must be finite and >= 0, got NaN"},
      {[&] { return text(po.grad_hess_from_mu(one, std::vector<double>{INFINITY}, one, gh)); },
       "invalid input: poisson mu[0] must be finite, got inf"},
      {[&] { return text(tw.init_score(one, one, std::span<const float>(V{kInf}))); },
       "invalid input: tweedie offset[0] must be finite, got inf"},
      {[&] { return text(lg.init_score(two, two, std::span<const float>(V{0, kNaN}))); },
       "invalid input: logistic offset[1] must be finite, got NaN"},
      // One row checked on its own, named by the caller's index: y, the weight, the offset, then the domain.
      {[&] { return text(se.check_row(2005, 1, kNaN, std::nullopt)); },
       "invalid input: squared-error weight[2005] must be finite and >= 0, got NaN"},
      {[&] { return text(po.check_row(210, kNaN, -1, std::nullopt)); },
       "invalid input: poisson y[210] must be finite, got NaN"},
      {[&] { return text(tw.check_row(3, -1, 1, kInf)); }, "invalid input: tweedie offset[3] must be finite, got inf"},
      {[&] { return text(lg.check_row(7, 2, 1, 0.0f)); }, "invalid input: logistic: y[7] must be in [0, 1], got 2"},
      {[&] { return text(ga.check_row(8, 0, 1, std::nullopt)); }, "invalid input: gamma: y[8] must be > 0, got 0"},
      {[&] { return text(se.check_row(9, -5, 0, 0.0f)); }, "ok"},
      // Non-finite gradients.
      {[&] { return text(se.grad_hess(V{-3e38f}, V{3e38f}, one, gh)); },
       "invalid input: squared-error grad_hess row 0 produced non-finite g/h: g=inf, h=1"},
      {[&] {
         // The kept hessian has length one, matching the row count, so only g is recomputed. r - y
         // = 3e38 - (-3e38) = 6e38 exceeds the f32 maximum of about 3.4e38 and becomes inf.
         GradHess kept{{}, {1}};
         return text(se.fill_grad_reusing_hessian(V{-3e38f}, V{3e38f}, one, kept));
       },
       "invalid input: squared-error grad row 0 produced non-finite g: g=inf"},
      {[&] { return text(po.grad_hess(one, V{30}, V{3e38f}, gh)); },
       "invalid input: poisson grad_hess row 0 produced non-finite g/h: g=inf, h=inf"},
      // q = y·E(-r) overflows and meets a zero weight: g is NaN, and the floor max(NaN, 1e-16) ignores the NaN.
      {[&] { return text(ga.grad_hess(V{3e38f}, V{-30}, V{0}, gh)); },
       "invalid input: gamma grad_hess row 0 produced non-finite g/h: g=NaN, h=0.0000000000000001"},
      // Totals.
      {[&] { return text(se.init_score(two, V{0, 0}, std::nullopt)); },
       "invalid input: squared-error init_score: all-zero (or non-positive) weights"},
      {[&] { return text(se.deviance(V{0}, V{36893488147419103232.0f}, one)); },  // 0.5·2^130 = 2^129
       "invalid input: squared-error deviance is not finite/representable as f32: "
       "680564733841877000000000000000000000000"},
      {[&] { return text(lg.init_score(two, V{0, 0}, std::nullopt)); },
       "invalid input: logistic init_score: all-zero weights"},
      {[&] { return text(lg.init_score(two, two, std::nullopt)); },
       "invalid input: logistic: no positive (or no negative) class under w"},
      {[&] { return text(lg.init_score(V{0, 0}, two, std::nullopt)); },
       "invalid input: logistic: no positive (or no negative) class under w"},
      {[&] { return text(po.init_score(two, V{0, 0}, std::nullopt)); },
       "invalid input: poisson init_score: non-positive \u03a3 w\u00b7e (all-zero weights or non-positive exposure)"},
      {[&] { return text(ga.init_score(V{0}, one, std::nullopt)); }, "invalid input: gamma: y[0] must be > 0, got 0"},
      // Operations an objective does not have, and bounds of the leaf sums.
      {[&] { return text(ga.refresh_mu(V{}, std::span<double>())); },
       "internal bug: refresh_mu called on a loss without incremental-mu support"},
      {[&] { return text(lg.grad_hess_from_mu(V{}, std::vector<double>{}, V{}, gh)); },
       "internal bug: grad_hess_from_mu called on a loss without incremental-mu support"},
      {[&] { return text(se.grad_hess_aggregate(three, three, three, row5, leaf0, gh)); },
       "internal bug: se grad_hess_aggregate y row escaped"},
      {[&] { return text(se.grad_hess_aggregate(V(6, 1.0f), three, V(6, 1.0f), row5, leaf0, gh)); },
       "internal bug: se grad_hess_aggregate raw row escaped"},
      {[&] { return text(se.grad_hess_aggregate(V(6, 1.0f), V(6, 1.0f), three, row5, leaf0, gh)); },
       "internal bug: se grad_hess_aggregate weight row escaped"},
      {[&] { return text(lg.grad_hess_aggregate(three, three, three, row5, leaf0, gh)); },
       "internal bug: grad_hess_aggregate gradient row escaped"},
  };
  // Exact string comparison pins wording, digits and prefixes. EXPECT_EQ keeps going after a
  // mismatch, so every failing case is reported.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want);
}

// Negative zero compares equal to zero and passes the weight >= 0 check for both logistic and
// squared error. The smallest negative denormal, about -1.4e-45, is refused.
TEST(LossErrors, NegativeZeroWeightPassesTheSmallestNegativeDoesNot) {
  const Loss lg = Loss::logistic();
  GradHess gh;
  EXPECT_TRUE(IsOk(lg.grad_hess(V{1}, V{0}, V{-0.0f}, gh)));
  EXPECT_TRUE(IsOk(Loss::squared_error().grad_hess(V{1}, V{0}, V{-0.0f}, gh)));
  const float tiny = -std::numeric_limits<float>::denorm_min();
  auto bad = lg.grad_hess(V{1}, V{0}, V{tiny}, gh);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
  // message() omits the kind prefix that display() adds. Only the leading -0.0000 is pinned: the
  // tiny value is not printed as a bare -0, and its remaining digits are left free.
  EXPECT_TRUE(bad.error().message().starts_with("logistic weight[0] must be finite and >= 0, got -0.0000"));
}

// With mu = e^-30, the term (y - mu)/mu is about 3e38·1.07e13 ≈ 3.2e51, and doubling it gives the
// quoted figure. The log term is negligible beside it.
TEST(LossErrors, DevianceBeyondTheF32RangeIsRefused) {
  // Finite in f64, about 6.4e51 as a sum, far above the f32 range.
  auto dev = Loss::gamma().deviance(V{3e38f}, V{-30}, V{1});
  ASSERT_FALSE(dev.ok());
  // Only the kind, the wording and the leading digit 6 are fixed. The plain-decimal digits after
  // it depend on the double sum.
  EXPECT_TRUE(dev.error().display().starts_with("invalid input: gamma deviance is not finite/representable as f32: 6"))
      << dev.error().display();
}

}  // namespace
}  // namespace norva::loss
