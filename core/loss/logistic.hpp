#pragma once
// The logistic objective: logit link, targets in [0, 1] (fractional labels
// allowed). Its row rule feeds the shared row kernels.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/error/error.hpp"
#include "core/loss/link.hpp"
#include "core/loss/row_kernels.hpp"

namespace norva::loss {

/// Row rule of the logistic objective; the mean p is the clamped inverse logit in f32.
struct LogisticRule : MeanRule<LogisticRule> {
  static constexpr std::string_view kName = "logistic";

  static bool in_domain(float y) { return y >= 0.0f && y <= 1.0f; }
  static NrError domain_error(std::size_t i, float y);

  static float mean(float r) { return inverse_logit(r); }
  static RowGH grad_hess_at(float y, float p, float w) {
    return {(p - y) * w, floor_hessian((1.0f - p) * (w * p))};
  }
  // 2·w times the binomial deviance. p is kept off 0 and 1 in f64, so a
  // saturated mean gives a large finite term instead of infinity.
  static double deviance_at(float y, float p, float w) {
    const double pd = std::clamp(static_cast<double>(p), 1e-12, 0.999999999999);
    const double yd = static_cast<double>(y);
    const double a = yd > 0.0 ? yd * std::log(yd / pd) : 0.0;
    const double one_minus_y = 1.0 - yd;
    const double b = one_minus_y > 0.0 ? one_minus_y * std::log(one_minus_y / (1.0 - pd)) : 0.0;
    const double wd = static_cast<double>(w);
    return (wd + wd) * (a + b);
  }
};

/// Log-odds of the weighted mean of y. Offsets are checked for finiteness but
/// take no part in the result.
Result<double> logistic_init_score(F32s y, F32s weight, std::optional<F32s> offset);

}  // namespace norva::loss
