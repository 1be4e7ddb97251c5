#pragma once
// The log-link objectives Poisson, Gamma and Tweedie: one family indexed by
// the power p of the variance (1, 2 and rho in (1, 2)). Raw scores already
// carry the exposure offset ln(e). Their row rules feed the shared kernels.

#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/error/error.hpp"
#include "core/loss/link.hpp"
#include "core/loss/row_kernels.hpp"

namespace norva::loss {

/// E(x) = exp(x) with x clamped to [-30, 30] in f32 (NaN stays NaN).
inline float clamped_exp(float x) { return inverse_log(x); }

/// f32 roundings of e^-30 and e^30: the range of E, and the clamp of cached means.
inline constexpr double kMuMin = 9.357622912219837e-14;
inline constexpr double kMuMax = 10686474223616.0;

/// Row rule of the Poisson objective, mean mu = E(r).
struct PoissonRule : MeanRule<PoissonRule> {
  static constexpr std::string_view kName = "poisson";

  static bool in_domain(float y) { return y >= 0.0f; }
  static NrError domain_error(std::size_t i, float y);

  static float mean(float r) { return clamped_exp(r); }
  static RowGH grad_hess_at(float y, float mu, float w) { return {(mu - y) * w, floor_hessian(w * mu)}; }
  static double deviance_at(float y, float mu, float w) {
    const double yd = static_cast<double>(y), md = static_cast<double>(mu), wd = static_cast<double>(w);
    const double a = yd > 0.0 ? yd * std::log(yd / md) : 0.0;
    return (a - (yd - md)) * (wd + wd);
  }
  /// From a cached mean: clamped in f64 to E's range, then rounded to f32.
  static RowGH grad_hess_mu(float y, double mu, float w) {
    const double m = mu < kMuMin ? kMuMin : (mu > kMuMax ? kMuMax : mu);
    return grad_hess_at(y, static_cast<float>(m), w);
  }
};

/// Row rule of the Gamma objective. The gradient uses q = y·E(-r); the
/// deviance uses mu = E(r), so the one-pass kernel does not apply.
struct GammaRule {
  static constexpr std::string_view kName = "gamma";

  static bool in_domain(float y) { return y > 0.0f; }
  static NrError domain_error(std::size_t i, float y);

  static RowGH grad_hess(float y, float r, float w) {
    const float q = y * clamped_exp(-r);
    return {(1.0f - q) * w, floor_hessian(q * w)};
  }
  static double unit_deviance(float y, float r, float w) {
    const double ratio = static_cast<double>(y) / static_cast<double>(clamped_exp(r));
    const double wd = static_cast<double>(w);
    return ((ratio - 1.0) - std::log(ratio)) * (wd + wd);
  }
};

/// Row rule of the Tweedie objective with power rho. Its "mean" is the pair
/// of powers A = mu^(1-rho) = E((1 - rho)·r) and B = mu^(2-rho) = E((2 - rho)·r):
/// the clamp applies to the products, not to r.
struct TweedieRule : MeanRule<TweedieRule> {
  static constexpr std::string_view kName = "tweedie";

  struct Powers {
    float a, b;
  };

  explicit TweedieRule(float rho)
      : one_m(1.0f - rho),
        two_m(2.0f - rho),
        one_m64(1.0 - static_cast<double>(rho)),
        two_m64(2.0 - static_cast<double>(rho)) {}

  static bool in_domain(float y) { return y >= 0.0f; }
  static NrError domain_error(std::size_t i, float y);

  Powers mean(float r) const { return {clamped_exp(one_m * r), clamped_exp(two_m * r)}; }
  RowGH grad_hess_at(float y, Powers m, float w) const {
    // Exact second derivative; 1 - rho < 0 makes both parts non-negative for y >= 0.
    return {(m.b - y * m.a) * w, floor_hessian((two_m * m.b - (one_m * y) * m.a) * w)};
  }
  double deviance_at(float y, Powers m, float w) const {
    const double yd = static_cast<double>(y), wd = static_cast<double>(w);
    const double y_pow = yd > 0.0 ? std::exp(two_m64 * std::log(yd)) : 0.0;
    return (wd + wd) * ((y_pow / (two_m64 * one_m64) - (yd * static_cast<double>(m.a)) / one_m64) +
                        static_cast<double>(m.b) / two_m64);
  }

  float one_m, two_m;       // 1 - rho, 2 - rho in f32 for gradients and means
  double one_m64, two_m64;  // the same in f64 for the deviance's divisors
};

/// Maximum-likelihood intercept of the family under the offsets:
/// ln(max(N / D, 1e-12)) with N = Σ exp((1-p)·o)·y·w and D = Σ exp((2-p)·o)·w.
Result<double> log_link_init_score(const PoissonRule& rule, F32s y, F32s weight, std::optional<F32s> offset);
Result<double> log_link_init_score(const GammaRule& rule, F32s y, F32s weight, std::optional<F32s> offset);
Result<double> log_link_init_score(const TweedieRule& rule, F32s y, F32s weight, std::optional<F32s> offset);

/// mu[i] = E(raw[i]) widened, on the calling thread; no value is tested.
Status poisson_refresh_mu(F32s raw, std::span<double> mu);

}  // namespace norva::loss
