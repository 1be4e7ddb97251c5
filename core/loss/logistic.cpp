/*
 * Computes the logistic objective's starting raw score as the log-odds of the weighted target
 * mean, after checking lengths, offsets and every row.
 */
#include "core/loss/logistic.hpp"

#include <fmt/format.h>

#include "core/util/num_text.hpp"

namespace norva::loss {

NrError LogisticRule::domain_error(std::size_t i, float y) {
  return NrError::invalid_input(fmt::format("logistic: y[{}] must be in [0, 1], got {}", i, util::num(y)));
}

Result<double> logistic_init_score(F32s y, F32s weight, std::optional<F32s> offset) {
  constexpr std::string_view name = LogisticRule::kName;
  const std::size_t n = y.size();
  NR_TRY(detail::check_init_lengths(name, n, weight.size(), offset));
  // The offsets are checked in a pass of their own, before any target.
  if (offset) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite((*offset)[i])) return detail::not_finite(name, "offset", i, (*offset)[i]);
    }
  }
  double sum_w = 0.0;
  double sum_wy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const float y_i = y[i], w_i = weight[i];
    // The offsets were checked in the pass above, so the row check is given none.
    if (auto e = detail::init_row_error(name, i, y_i, w_i, std::nullopt)) return std::move(*e);
    if (!LogisticRule::in_domain(y_i)) return LogisticRule::domain_error(i, y_i);
    sum_w += static_cast<double>(w_i);
    sum_wy += static_cast<double>(y_i) * static_cast<double>(w_i);
  }
  if (sum_w <= 0.0) return NrError::invalid_input("logistic init_score: all-zero weights");
  // Both classes must carry weight; a weighted mean of exactly 0 or 1 would give an infinite
  // log-odds.
  if (sum_wy <= 0.0 || sum_wy >= sum_w) {
    return NrError::invalid_input("logistic: no positive (or no negative) class under w");
  }
  // Example: weights 1, 1, 1, 1 and targets 1, 0, 0, 0 give q = 0.25 and ln(0.25 / 0.75) ≈ -1.099;
  // the clamp only guards rounding at the ends.
  const double q = std::clamp(sum_wy / sum_w, 1e-12, 0.999999999999);
  return std::log(q / (1.0 - q));
}

}  // namespace norva::loss
