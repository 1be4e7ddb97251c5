/*
 * Computes the maximum-likelihood intercept shared by the Poisson, Gamma and Tweedie objectives,
 * their domain error messages, and the Poisson mean refresh. One template walks the rows once,
 * checking each row's lengths, values and target domain before adding its share of the
 * offset-scaled numerator and denominator, so the first bad row returns its error and nothing past
 * it is summed. The three public overloads differ only in the two exponent factors they pass for
 * the offsets.
 */
#include "core/loss/log_link.hpp"

#include <fmt/format.h>

#include "core/util/num_text.hpp"

namespace norva::loss {
namespace {

// The offsets enter through the factors 1 - p (of N) and 2 - p (of D): for
// Poisson N is Σ y·w and D the exposure-weighted Σ w; for Gamma N is divided
// by the exposure and D is Σ w.
template <class Rule>
Result<double> family_init_score(const Rule& rule, double n_factor, double d_factor, F32s y, F32s weight,
                                 std::optional<F32s> offset) {
  constexpr std::string_view name = Rule::kName;
  const std::size_t n = y.size();
  NR_TRY(detail::check_init_lengths(name, n, weight.size(), offset));
  double num = 0.0;
  double den = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const float y_i = y[i], w_i = weight[i];
    const std::optional<float> o = offset ? std::optional<float>((*offset)[i]) : std::nullopt;
    if (auto e = detail::init_row_error(name, i, y_i, w_i, o)) return std::move(*e);
    if (!rule.in_domain(y_i)) return rule.domain_error(i, y_i);
    const double yw = static_cast<double>(y_i) * static_cast<double>(w_i);
    // With an offset o, each term is scaled by exp(factor·o); Poisson passes 0 and 1, so num stays
    // Σ y·w while den becomes Σ w·e^o: for one row with o = ln 2, y = 3, w = 1 the ratio is 3/2.
    if (o) {
      const double od = static_cast<double>(*o);
      num += std::exp(n_factor * od) * yw;
      den += std::exp(d_factor * od) * static_cast<double>(w_i);
    } else {
      num += yw;
      den += static_cast<double>(w_i);
    }
  }
  // The negated test also refuses NaN sums, and a zero den (all-zero weights) would make the ratio
  // undefined.
  if (!(std::isfinite(num) && std::isfinite(den) && den > 0.0)) {
    return NrError::invalid_input(
        fmt::format("{} init_score: non-positive Σ w·e (all-zero weights or non-positive exposure)", name));
  }
  const double ratio = num / den;
  // All-zero targets (num = 0) are lifted to 1e-12, so the intercept stays finite at about -27.6
  // instead of minus infinity.
  return std::log(ratio < 1e-12 ? 1e-12 : ratio);
}

NrError domain(std::string_view name, std::string_view bound, std::size_t i, float y) {
  return NrError::invalid_input(fmt::format("{}: y[{}] must be {}, got {}", name, i, bound, util::num(y)));
}

}  // namespace

NrError PoissonRule::domain_error(std::size_t i, float y) { return domain(kName, ">= 0", i, y); }
NrError GammaRule::domain_error(std::size_t i, float y) { return domain(kName, "> 0", i, y); }
NrError TweedieRule::domain_error(std::size_t i, float y) { return domain(kName, ">= 0", i, y); }

Result<double> log_link_init_score(const PoissonRule& rule, F32s y, F32s weight, std::optional<F32s> offset) {
  return family_init_score(rule, 0.0, 1.0, y, weight, offset);
}
Result<double> log_link_init_score(const GammaRule& rule, F32s y, F32s weight, std::optional<F32s> offset) {
  return family_init_score(rule, -1.0, 0.0, y, weight, offset);
}
Result<double> log_link_init_score(const TweedieRule& rule, F32s y, F32s weight, std::optional<F32s> offset) {
  return family_init_score(rule, rule.one_m64, rule.two_m64, y, weight, offset);
}

Status poisson_refresh_mu(F32s raw, std::span<double> mu) {
  if (mu.size() != raw.size()) {
    return detail::length_mismatch(PoissonRule::kName, "refresh_mu", raw.size(), "mu", mu.size());
  }
  for (std::size_t i = 0; i < raw.size(); ++i) mu[i] = static_cast<double>(clamped_exp(raw[i]));
  return {};
}

}  // namespace norva::loss
