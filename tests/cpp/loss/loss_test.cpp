/*
 * Exercises each Loss objective (squared error, logistic, Poisson, gamma and Tweedie) through its
 * fixed properties, Tweedie's power check, the raw-to-prediction map, pointwise and
 * leaf-aggregated gradients, hessians and deviances, closed-form initial scores, domain and
 * zero-weight handling, hessian reuse and Poisson's cached means. The instances are built once at
 * namespace scope and shared by all tests. One test ties gradient, hessian and deviance to a
 * long-double reference through finite differences.
 */
#include "core/loss/loss.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::loss {
namespace {

using V = std::vector<float>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const Loss kSe = Loss::squared_error();
const Loss kLogistic = Loss::logistic();
const Loss kPoisson = Loss::poisson();
const Loss kGamma = Loss::gamma();
// The factory's result is dereferenced because 1.5 lies inside its accepted range.
const Loss kTweedie = *Loss::tweedie(1.5f);

// Only the log-link objectives have a max delta step, 0.7, and only Tweedie adds a gated step.
// Squared error alone has a hessian independent of the raw score, and Poisson alone supports
// incremental means. The default metric pairs the objective's numeric id with Tweedie's power, if
// any.
TEST(Loss, ConstantAnswersPerObjective) {
  struct Case {
    const Loss& loss;
    Link link;
    LossId id;
    std::optional<float> rho;
    std::optional<float> max_delta_step;
    std::optional<GatedDeltaStep> gated;
    bool hessian_depends_on_raw;
    bool incremental_mu;
  };
  const GatedDeltaStep tweedie_gate{0.001f, 0.3f};
  const Case cases[] = {
      {kSe, Link::Identity, LossId::SquaredError, std::nullopt, std::nullopt, std::nullopt, false, false},
      {kLogistic, Link::Logit, LossId::Logistic, std::nullopt, std::nullopt, std::nullopt, true, false},
      {kPoisson, Link::Log, LossId::Poisson, std::nullopt, 0.7f, std::nullopt, true, true},
      {kGamma, Link::Log, LossId::Gamma, std::nullopt, 0.7f, std::nullopt, true, false},
      {kTweedie, Link::Log, LossId::Tweedie, 1.5f, 0.7f, tweedie_gate, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.id));
    EXPECT_EQ(c.loss.link(), c.link);
    EXPECT_EQ(c.loss.objective_tag(), (ObjectiveTag{c.link, c.id, c.rho}));
    EXPECT_EQ(c.loss.default_metric(), (MetricId{static_cast<std::uint8_t>(c.id), c.rho}));
    EXPECT_EQ(c.loss.hessian_floor(), 1e-16f);
    EXPECT_EQ(c.loss.max_delta_step(), c.max_delta_step);
    EXPECT_EQ(c.loss.gated_max_delta_step(), c.gated);
    EXPECT_EQ(c.loss.hessian_depends_on_raw(), c.hessian_depends_on_raw);
    EXPECT_EQ(c.loss.supports_incremental_mu(), c.incremental_mu);
  }
  EXPECT_TRUE(IsOk(GatedDeltaStep::validate(*kTweedie.gated_max_delta_step())));
}

// Powers just inside either end pass. The end points and non-finite powers are refused, with the
// bad value printed as 1, 2, NaN or inf.
TEST(Loss, TweedieAcceptsOnlyPowersStrictlyInsideOneTwo) {
  for (float rho : {1.000001f, 1.999999f}) EXPECT_TRUE(Loss::tweedie(rho).ok()) << rho;
  struct Case {
    float rho;
    const char* text;
  };
  const Case bad[] = {
      {1.0f, "invalid config: Tweedie rho must be in (1, 2) exclusive, got 1"},
      {2.0f, "invalid config: Tweedie rho must be in (1, 2) exclusive, got 2"},
      {kNaN, "invalid config: Tweedie rho must be in (1, 2) exclusive, got NaN"},
      {std::numeric_limits<float>::infinity(), "invalid config: Tweedie rho must be in (1, 2) exclusive, got inf"},
  };
  for (const auto& c : bad) {
    auto t = Loss::tweedie(c.rho);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().display(), c.text);
  }
}

// Log and logit links clamp the raw score to [-30, 30] before exponentiating. Poisson and Tweedie
// at 100 give e^30, Poisson at -100 gives e^-30, and logistic at -100 also lands at e^-30 rather
// than a far smaller value. The identity link applies no clamp, so -1e30 passes through.
TEST(Loss, PredFromRawClampsAndKeepsNaN) {
  const float e30 = std::exp(30.0f), em30 = std::exp(-30.0f);
  struct Case {
    const Loss& loss;
    float raw;
    float want;
  };
  const Case cases[] = {
      {kSe, 1e6f, 1e6f},          {kSe, -1e30f, -1e30f},
      {kPoisson, 100.0f, e30},    {kPoisson, -100.0f, em30},
      {kGamma, 0.0f, 1.0f},       {kTweedie, 100.0f, e30},  // the clamp is on r here, not on (1 - rho)·r
      {kLogistic, 0.0f, 0.5f},    {kLogistic, -100.0f, em30},  // 1 + e^-30 rounds to 1 in f32
      {kLogistic, 100.0f, 1.0f},
  };
  // Exact equality: the clamped exponential must come out as the same float as std::exp(±30.0f).
  for (const auto& c : cases) EXPECT_EQ(c.loss.pred_from_raw(c.raw), c.want) << c.raw;
  for (const Loss* l : {&kSe, &kLogistic, &kPoisson, &kGamma, &kTweedie}) EXPECT_TRUE(std::isnan(l->pred_from_raw(kNaN)));
}

// One row through grad_hess, deviance and the one-pass operation.
TEST(Loss, PointValuesOfGradientHessianAndDeviance) {
  const double e30 = static_cast<double>(std::exp(30.0f));
  struct Case {
    const char* what;
    const Loss& loss;
    float y, raw, w;
    double g, h, dev;
  };
  // Values are the first and second derivatives of half the deviance in r. For Poisson at y = 0
  // and r = 0, mu = 1 gives g = w·(mu - y) = 1, h = w·mu = 1 and deviance 2·(mu - y) = 2. At r =
  // 100 the mean is clamped to e^30, so g = h = e^30 and the deviance is 2e^30.
  const Case cases[] = {
      {"se", kSe, 1.0f, 3.0f, 2.0f, 4.0, 2.0, 4.0},  // half of w·(r - y)^2
      {"logistic y=1 r=0", kLogistic, 1.0f, 0.0f, 1.0f, -0.5, 0.25, 2.0 * std::log(2.0)},
      {"logistic saturated", kLogistic, 0.0f, 50.0f, 1.0f, 1.0, 1e-16f, 55.262086},
      {"logistic fractional", kLogistic, 0.5f, 0.0f, 4.0f, 0.0, 1.0, 0.0},
      {"poisson at the mean", kPoisson, 2.0f, std::log(2.0f), 1.0f, 0.0, 2.0, 0.0},
      {"poisson y=0", kPoisson, 0.0f, 0.0f, 1.0f, 1.0, 1.0, 2.0},
      {"poisson clamped", kPoisson, 0.0f, 100.0f, 1.0f, e30, e30, 2.0 * e30},
      {"gamma at the mean", kGamma, 1.0f, 0.0f, 3.0f, 0.0, 3.0, 0.0},
      {"tweedie at the mean", kTweedie, 1.0f, 0.0f, 1.0f, 0.0, 1.0, 0.0},
      {"tweedie clamped", kTweedie, 0.0f, 100.0f, 1.0f, e30, 0.5 * e30, 4.0 * e30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const V y{c.y}, raw{c.raw}, w{c.w};
    GradHess gh;
    ASSERT_TRUE(IsOk(c.loss.grad_hess(y, raw, w, gh)));
    // A relative tolerance of 1e-6 with an absolute floor lets both the zero values at the mean
    // and the e^30-sized values compare meaningfully.
    const auto near = [](double got, double want) { return std::fabs(got - want) <= 1e-6 * (1.0 + std::fabs(want)); };
    EXPECT_PRED2(near, gh.g[0], c.g);
    EXPECT_PRED2(near, gh.h[0], c.h);
    auto dev = c.loss.deviance(y, raw, w);
    ASSERT_TRUE(dev.ok()) << dev.error().display();
    EXPECT_PRED2(near, *dev, c.dev);
    GradHess gh2;
    auto both = c.loss.grad_hess_and_deviance(y, raw, w, gh2);
    ASSERT_TRUE(IsOk(both));
    // The one-pass operation must agree bit for bit with the separate calls, in the deviance and
    // in both arrays.
    EXPECT_EQ(*both, *dev);
    EXPECT_EQ(gh2.g, gh.g);
    EXPECT_EQ(gh2.h, gh.h);
  }
}

// Textbook unit deviances in long double: the gradient and hessian must be the
// first and second derivatives of half the weighted deviance, and the
// deviance must match the textbook sum.
long double half_deviance(LossId id, long double rho, long double y, long double r, long double w) {
  switch (id) {
    case LossId::SquaredError: return 0.5L * w * (r - y) * (r - y);
    case LossId::Logistic: {
      const long double p = 1.0L / (1.0L + std::exp(-r));
      // The y·log terms are taken as their limit 0 at y = 0 and y = 1, so the reference stays
      // finite at the class labels.
      const long double a = y > 0 ? y * std::log(y / p) : 0.0L;
      const long double b = y < 1 ? (1 - y) * std::log((1 - y) / (1 - p)) : 0.0L;
      return w * (a + b);
    }
    case LossId::Poisson: {
      const long double mu = std::exp(r);
      return w * ((y > 0 ? y * std::log(y / mu) : 0.0L) - (y - mu));
    }
    case LossId::Gamma: {
      const long double mu = std::exp(r);
      return w * ((y - mu) / mu - std::log(y / mu));
    }
    case LossId::Tweedie: {
      const long double mu = std::exp(r);
      return w * (std::pow(y, 2 - rho) / ((1 - rho) * (2 - rho)) - y * std::pow(mu, 1 - rho) / (1 - rho) +
                  std::pow(mu, 2 - rho) / (2 - rho));
    }
    // Softmax has no single-score reference and returns 0. It is not among the objectives tested
    // here.
    case LossId::Softmax: break;
  }
  return 0;
}

// For each objective, 200 random rows are checked. The gradient and hessian must match central
// first and second differences of the reference, and the deviance sum must match the reference
// total. The Tweedie power 1.3 is added to cover a second power.
TEST(Loss, GradientsAreDerivativesOfHalfTheDeviance) {
  const Loss tweedie13 = *Loss::tweedie(1.3f);
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> ur(-3.0f, 3.0f), uw(0.25f, 3.0f), uy(0.05f, 6.0f), u01(0.0f, 1.0f);
  for (const Loss* loss : {&kSe, &kLogistic, &kPoisson, &kGamma, &kTweedie, &tweedie13}) {
    const ObjectiveTag tag = loss->objective_tag();
    const long double rho = tag.tweedie_rho.value_or(0.0f);
    SCOPED_TRACE(static_cast<int>(tag.loss));
    V y, raw, w;
    for (int i = 0; i < 200; ++i) {
      float yi = tag.loss == LossId::Logistic ? u01(gen) : uy(gen);
      // Every tenth row gets a boundary target: 0 for most objectives, or a negated value for
      // squared error, which has no domain. Gamma stays positive because its reference needs y >
      // 0.
      if (i % 10 == 0 && tag.loss != LossId::Gamma) yi = tag.loss == LossId::SquaredError ? -yi : 0.0f;
      // For logistic, rows 5, 15 and so on get the other label, 1, which exercises the other
      // zero-term branch.
      if (i % 10 == 5 && tag.loss == LossId::Logistic) yi = 1.0f;
      y.push_back(yi);
      raw.push_back(ur(gen));
      w.push_back(uw(gen));
    }
    GradHess gh;
    ASSERT_TRUE(IsOk(loss->grad_hess(y, raw, w, gh)));
    long double total = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      const long double step = 1e-4L, r = raw[i];
      auto f = [&](long double x) { return half_deviance(tag.loss, rho, y[i], x, w[i]); };
      const long double d1 = (f(r + step) - f(r - step)) / (2 * step);
      const long double d2 = (f(r + step) - 2 * f(r) + f(r - step)) / (step * step);
      // Log-link derivatives grow like e^r, so the tolerances scale with e^|r| as well as with |y|
      // and the weight.
      const long double scale = 1 + std::fabs(y[i]) + std::exp(std::fabs(r));
      EXPECT_NEAR(gh.g[i], static_cast<double>(d1), static_cast<double>(2e-6L * w[i] * scale)) << i;
      EXPECT_NEAR(gh.h[i], static_cast<double>(d2), static_cast<double>(2e-5L * w[i] * scale)) << i;
      total += f(r);
    }
    // The squared-error reference already equals the deviance the objective returns, half of w·(r
    // - y)^2. Every other reference is half the deviance, so it is doubled.
    const long double want = tag.loss == LossId::SquaredError ? total : 2 * total;
    auto dev = loss->deviance(y, raw, w);
    ASSERT_TRUE(dev.ok()) << dev.error().display();
    EXPECT_NEAR(*dev, static_cast<double>(want), static_cast<double>(1e-5L * want));
  }
}

// Squared error gives (0·1 + 4·3)/4 = 3, or 2 after subtracting offsets of 1. Logistic gives the
// log-odds of weight 3 against 1, log 3, unmoved by offsets. Gamma gives (1·2 + 4·1)/3 = 2 and
// Tweedie (1 + 3)/2 = 2, both log 2. In each exposure case the mean target 2 equals e^offset, so
// the score is 0. All-zero targets floor the mean at 1e-12.
TEST(Loss, InitialScoresInClosedForm) {
  const float ln2 = std::log(2.0f);
  struct Case {
    const char* what;
    const Loss& loss;
    V y, w;
    std::optional<V> offset;
    double want;
  };
  const Case cases[] = {
      {"se weighted mean", kSe, {0, 4}, {1, 3}, std::nullopt, 3.0},
      {"se minus offsets", kSe, {0, 4}, {1, 3}, V{1, 1}, 2.0},
      {"logistic log-odds", kLogistic, {0, 1}, {1, 3}, std::nullopt, std::log(3.0)},
      {"logistic ignores offsets", kLogistic, {0, 1}, {1, 3}, V{5, -7}, std::log(3.0)},
      {"logistic fractional", kLogistic, {0.5f, 0.5f}, {1, 2}, std::nullopt, 0.0},
      {"poisson exposure", kPoisson, {2, 2, 2}, {1, 1, 1}, V{ln2, ln2, ln2}, 0.0},
      {"poisson all zero", kPoisson, {0, 0}, {1, 1}, std::nullopt, std::log(1e-12)},
      {"gamma exposure", kGamma, {2, 2, 2}, {1, 1, 1}, V{ln2, ln2, ln2}, 0.0},
      {"gamma weighted", kGamma, {1, 4}, {2, 1}, std::nullopt, std::log(2.0)},
      {"tweedie mean", kTweedie, {1, 3}, {1, 1}, std::nullopt, std::log(2.0)},
      {"tweedie exposure", kTweedie, {0, 4}, {1, 1}, V{ln2, ln2}, std::log(2.0 * std::pow(2.0, -0.5) / std::pow(2.0, 0.5))},
      {"tweedie all zero", kTweedie, {0}, {1}, std::nullopt, std::log(1e-12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::span<const float>> off;
    if (c.offset) off = std::span<const float>(*c.offset);
    auto s = c.loss.init_score(c.y, c.w, off);
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_NEAR(*s, c.want, 1e-6);
  }
}

// Gradients never check the target's domain; deviances and initial scores do.
TEST(Loss, TargetOutsideTheDomainPassesGradientsOnly) {
  struct Case {
    const Loss& loss;
    float y;
    const char* text;
  };
  const Case cases[] = {
      {kLogistic, 1.5f, "invalid input: logistic: y[0] must be in [0, 1], got 1.5"},
      {kLogistic, -0.5f, "invalid input: logistic: y[0] must be in [0, 1], got -0.5"},
      {kPoisson, -1.0f, "invalid input: poisson: y[0] must be >= 0, got -1"},
      {kGamma, 0.0f, "invalid input: gamma: y[0] must be > 0, got 0"},
      {kTweedie, -2.0f, "invalid input: tweedie: y[0] must be >= 0, got -2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const V y{c.y}, raw{0.0f}, w{3.0f};
    GradHess gh;
    // The same row that fails all three checked calls below still yields a finite gradient here.
    ASSERT_TRUE(IsOk(c.loss.grad_hess(y, raw, w, gh)));
    EXPECT_TRUE(std::isfinite(gh.g[0]));
    auto dev = c.loss.deviance(y, raw, w);
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().display(), c.text);
    auto both = c.loss.grad_hess_and_deviance(y, raw, w, gh);
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(both.error().display(), c.text);
    auto init = c.loss.init_score(y, w, std::nullopt);
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error().display(), c.text);
  }
  // Gamma at y = 0: q = 0 gives g = w and the floored hessian.
  GradHess gh;
  ASSERT_TRUE(IsOk(kGamma.grad_hess(V{0.0f}, V{0.0f}, V{3.0f}, gh)));
  EXPECT_EQ(gh.g[0], 3.0f);
  EXPECT_EQ(gh.h[0], 1e-16f);
}

// With weights 0 and -0, grad_hess resizes stale outputs to two rows, with g = 0 and the floored
// hessian. Deviance refuses a zero total weight, as it does for empty input. Only the
// squared-error message mentions non-positive weights.
TEST(Loss, ZeroWeightsFillButHaveNoDeviance) {
  struct Case {
    const Loss& loss;
    const char* text;
  };
  const Case cases[] = {
      {kSe, "invalid input: squared-error deviance: all-zero (or non-positive) weights"},
      {kLogistic, "invalid input: logistic deviance: all-zero weights"},
      {kPoisson, "invalid input: poisson deviance: all-zero weights"},
      {kGamma, "invalid input: gamma deviance: all-zero weights"},
      {kTweedie, "invalid input: tweedie deviance: all-zero weights"},
  };
  const V y{1.0f, 0.5f}, raw{0.3f, -2.0f}, w{0.0f, -0.0f};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GradHess gh{{9, 9, 9}, {9}};  // stale lists of other lengths
    ASSERT_TRUE(IsOk(c.loss.grad_hess(y, raw, w, gh)));
    EXPECT_EQ(gh.g, (V{0.0f, 0.0f}));
    EXPECT_EQ(gh.h, (V{1e-16f, 1e-16f}));
    EXPECT_EQ(c.loss.deviance(y, raw, w).error().display(), c.text);
    EXPECT_EQ(c.loss.deviance(V{}, V{}, V{}).error().display(), c.text);
    GradHess empty{{1}, {1}};
    ASSERT_TRUE(IsOk(c.loss.grad_hess(V{}, V{}, V{}, empty)));
    EXPECT_TRUE(empty.g.empty() && empty.h.empty());
  }
}

TEST(Loss, ReusingHessiansRefreshesOnlyGradientsForSquaredError) {
  const V y{1, 2, 3}, raw{0.5f, 4, -1}, w{2, 0, 1.5f};
  GradHess fresh;
  ASSERT_TRUE(IsOk(kSe.grad_hess(y, raw, w, fresh)));

  GradHess kept{{}, {7, 7, 7}};  // hessians of the right length are neither read nor written
  ASSERT_TRUE(IsOk(kSe.fill_grad_reusing_hessian(y, raw, w, kept)));
  EXPECT_EQ(kept.g, fresh.g);
  EXPECT_EQ(kept.h, (V{7, 7, 7}));

  GradHess resized{{}, {7}};  // another length: exactly grad_hess
  ASSERT_TRUE(IsOk(kSe.fill_grad_reusing_hessian(y, raw, w, resized)));
  EXPECT_EQ(resized.g, fresh.g);
  EXPECT_EQ(resized.h, fresh.h);

  // The other objectives recompute their hessians.
  GradHess logistic_fresh, logistic_stale{{}, {7, 7, 7}};
  // Logistic targets 0 and 1 keep these rows in its domain. Its reuse call overwrites the stale 7s
  // with the same hessians a fresh call produces.
  ASSERT_TRUE(IsOk(kLogistic.grad_hess(V{1, 0, 1}, raw, w, logistic_fresh)));
  ASSERT_TRUE(IsOk(kLogistic.fill_grad_reusing_hessian(V{1, 0, 1}, raw, w, logistic_stale)));
  EXPECT_EQ(logistic_stale.h, logistic_fresh.h);
}

TEST(Loss, LeafSumsOverListedRows) {
  const V y{1, kNaN, 2, 0.5f}, raw{0.25f, 0, -1, 2}, w{1, 1, 2, 3};
  // Positions pair a listed row with a leaf byte: rows 0 and 2 go to leaf 7, and row 2 again to
  // leaf 255, so a row may feed more than one leaf. Sums are indexed by leaf byte, and leaves with
  // no rows stay 0.
  const std::vector<std::uint32_t> rows{0, 2, 2, 3};
  const std::vector<std::uint8_t> leaf{7, 7, 255};  // shorter: position 3 is not summed

  // Squared error computes the listed rows only: the NaN in row 1 is never read.
  GradHess scratch{{42}, {42}};
  auto se = kSe.grad_hess_aggregate(y, raw, w, rows, leaf, scratch);
  ASSERT_TRUE(se.ok()) << se.error().display();
  // g = w·(r - y): row 0 gives (0.25 - 1)·1 and row 2 gives (-1 - 2)·2, for a total of -6.75. The
  // hessians are the weights, 1 + 2.
  EXPECT_EQ(se->g_sum[7], (0.25 - 1.0) * 1 + (-1.0 - 2.0) * 2);
  EXPECT_EQ(se->h_sum[7], 1.0 + 2.0);
  EXPECT_EQ(se->g_sum[255], -6.0);
  EXPECT_EQ(se->h_sum[255], 2.0);
  EXPECT_EQ(se->g_sum[3], 0.0);
  EXPECT_EQ(scratch.g, V{42});

  // The others fill the scratch over every row first, so row 1 fails.
  auto bad = kPoisson.grad_hess_aggregate(y, raw, w, rows, leaf, scratch);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "invalid input: poisson y[1] must be finite, got NaN");

  const V y_ok{1, 0, 2, 0.5f};
  auto sums = kPoisson.grad_hess_aggregate(y_ok, raw, w, rows, leaf, scratch);
  ASSERT_TRUE(IsOk(sums));
  GradHess gh;
  ASSERT_TRUE(IsOk(kPoisson.grad_hess(y_ok, raw, w, gh)));
  // The sums equal the double-widened grad_hess values exactly, so the aggregate uses the same
  // per-row numbers.
  EXPECT_EQ(sums->g_sum[7], static_cast<double>(gh.g[0]) + static_cast<double>(gh.g[2]));
  EXPECT_EQ(sums->h_sum[255], static_cast<double>(gh.h[2]));
  EXPECT_EQ(sums->g_sum[0], 0.0);
}

TEST(Loss, PoissonCachedMeansGiveTheRawScoreGradients) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> ur(-35.0f, 35.0f), uy(0.0f, 5.0f), uw(0.0f, 2.0f);
  const std::size_t n = 20000;  // several chunks, on the pool
  V y(n), raw(n), w(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = uy(gen), raw[i] = ur(gen), w[i] = uw(gen);
  std::vector<double> mu(n);
  ASSERT_TRUE(IsOk(kPoisson.refresh_mu(raw, mu)));
  GradHess from_mu, from_raw;
  ASSERT_TRUE(IsOk(kPoisson.grad_hess_from_mu(y, mu, w, from_mu)));
  ASSERT_TRUE(IsOk(kPoisson.grad_hess(y, raw, w, from_raw)));
  // Means cached in double by refresh_mu must reproduce bit for bit the gradients and hessians
  // computed from raw, including raw scores beyond the ±30 clamp.
  EXPECT_EQ(from_mu.g, from_raw.g);
  EXPECT_EQ(from_mu.h, from_raw.h);

  // No value is tested: a NaN raw score gives a NaN mean, and the next step refuses it.
  std::vector<double> nan_mu(2);
  ASSERT_TRUE(IsOk(kPoisson.refresh_mu(V{kNaN, 100.0f}, nan_mu)));
  EXPECT_TRUE(std::isnan(nan_mu[0]));
  EXPECT_EQ(nan_mu[1], 10686474223616.0);

  // Means beyond the range of the clamped exponential are clamped before use.
  GradHess gh;
  const std::vector<double> extreme{1e300, 0.0};
  ASSERT_TRUE(IsOk(kPoisson.grad_hess_from_mu(V{1, 1}, extreme, V{1, 1}, gh)));
  // 1e300 is clamped to the same e^30 bound, giving g = w·(mu - y) = e^30 - 1 and h = w·mu.
  EXPECT_EQ(gh.g[0], 10686474223616.0f - 1.0f);
  EXPECT_EQ(gh.h[0], 10686474223616.0f);
  // A zero mean is raised to the lower bound, about 9.36e-14 or e^-30, which with weight 1 is h.
  EXPECT_EQ(gh.h[1], static_cast<float>(9.357622912219837e-14));
}

}  // namespace
}  // namespace norva::loss
