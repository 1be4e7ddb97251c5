/*
 * Implements the Loss facade: the factories fix an objective id (plus rho for Tweedie), and every
 * operation dispatches on that id. Squared error goes to its own routines; the other objectives
 * are handed as row rules to the shared kernels through with_rule, with Gamma kept off the fused
 * pass. Validation, link choice, metric and objective tags and the step caps are all decided from
 * the id alone. Only Poisson supports the cached-mean path, refresh_mu followed by
 * grad_hess_from_mu.
 */
#include "core/loss/loss.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/loss/link.hpp"
#include "core/loss/log_link.hpp"
#include "core/loss/logistic.hpp"
#include "core/loss/row_kernels.hpp"
#include "core/loss/squared_error.hpp"
#include "core/util/num_text.hpp"

namespace norva::loss {
namespace {

// Calls f with the row rule of a kernel-backed objective (every objective but
// squared error, whose operations are written out on their own).
template <class F>
auto with_rule(LossId id, float rho, F&& f) -> std::invoke_result_t<F&, const LogisticRule&> {
  // A fresh rule is built on each call, a Tweedie rule from the stored rho; squared error and
  // softmax fall through to the internal error.
  switch (id) {
    case LossId::Logistic: return f(LogisticRule{});
    case LossId::Poisson: return f(PoissonRule{});
    case LossId::Gamma: return f(GammaRule{});
    case LossId::Tweedie: return f(TweedieRule(rho));
    case LossId::SquaredError:
    case LossId::Softmax: break;
  }
  // The factories build no other objective.
  return NrError::internal("row kernel requested for an objective without a row rule");
}

// The first target that is not finite or lies outside the rule's domain.
template <class Rule>
Status first_bad_target(const Rule& rule, std::span<const float> y) {
  // Stops at the first offending index, testing finiteness before the domain so an infinite target
  // is reported as not finite.
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float v = y[i];
    if (!std::isfinite(v)) [[unlikely]] return detail::not_finite(Rule::kName, "y", i, v);
    if (!rule.in_domain(v)) [[unlikely]] return rule.domain_error(i, v);
  }
  return {};
}

// The plain step cap applied to Poisson, Gamma and Tweedie; Tweedie also gets the gated cap with
// threshold 0.001 and capped step 0.3.
constexpr float kLogLinkMaxDeltaStep = 0.7f;
constexpr GatedDeltaStep kTweedieGatedDeltaStep{0.001f, 0.3f};

}  // namespace

// rho is read only for Tweedie; the other factories store 0.
Loss Loss::squared_error() { return Loss(LossId::SquaredError, 0.0f); }
Loss Loss::logistic() { return Loss(LossId::Logistic, 0.0f); }
Loss Loss::poisson() { return Loss(LossId::Poisson, 0.0f); }
Loss Loss::gamma() { return Loss(LossId::Gamma, 0.0f); }

Result<Loss> Loss::tweedie(float rho) {
  // The negated form refuses NaN as well as the excluded ends 1 and 2.
  if (!(std::isfinite(rho) && rho > 1.0f && rho < 2.0f)) {
    return NrError::invalid_config(fmt::format("Tweedie rho must be in (1, 2) exclusive, got {}", util::num(rho)));
  }
  return Loss(LossId::Tweedie, rho);
}

Status Loss::grad_hess(F32s y, F32s raw, F32s weight, GradHess& out) const {
  if (id_ == LossId::SquaredError) return squared_error::grad_hess(y, raw, weight, out);
  return with_rule(id_, rho_, [&](const auto& rule) { return fill_grad_hess_parallel(rule, y, raw, weight, out); });
}

Result<double> Loss::init_score(F32s y, F32s weight, std::optional<F32s> offset) const {
  switch (id_) {
    case LossId::SquaredError: return squared_error::init_score(y, weight, offset);
    case LossId::Logistic: return logistic_init_score(y, weight, offset);
    case LossId::Poisson: return log_link_init_score(PoissonRule{}, y, weight, offset);
    case LossId::Gamma: return log_link_init_score(GammaRule{}, y, weight, offset);
    case LossId::Tweedie: return log_link_init_score(TweedieRule(rho_), y, weight, offset);
    case LossId::Softmax: break;
  }
  return NrError::internal("init_score on an unknown objective");
}

// Checks a single row: squared error needs only the shared row checks, while the rule-backed
// objectives also test the target's domain after them.
Status Loss::check_row(std::size_t row, float y, float weight, std::optional<float> offset) const {
  if (id_ == LossId::SquaredError) {
    if (auto e = detail::init_row_error(squared_error::kName, row, y, weight, offset)) return std::move(*e);
    return {};
  }
  return with_rule(id_, rho_, [&](const auto& rule) -> Status {
    if (auto e = detail::init_row_error(rule.kName, row, y, weight, offset)) return std::move(*e);
    if (!rule.in_domain(y)) return rule.domain_error(row, y);
    return {};
  });
}

Status Loss::check_targets(F32s y) const {
  if (id_ == LossId::SquaredError) {
    for (std::size_t i = 0; i < y.size(); ++i) {
      if (!std::isfinite(y[i])) [[unlikely]] return detail::not_finite(squared_error::kName, "y", i, y[i]);
    }
    return {};
  }
  return with_rule(id_, rho_, [&](const auto& rule) { return first_bad_target(rule, y); });
}

Link Loss::link() const {
  switch (id_) {
    case LossId::Logistic: return Link::Logit;
    case LossId::Poisson:
    case LossId::Gamma:
    case LossId::Tweedie: return Link::Log;
    case LossId::SquaredError:
    case LossId::Softmax: break;  // softmax class models carry the identity link
  }
  return Link::Identity;
}

float Loss::pred_from_raw(float raw) const { return inverse_link(link(), raw); }

Result<float> Loss::deviance(F32s y, F32s raw, F32s weight) const {
  if (id_ == LossId::SquaredError) return squared_error::deviance(y, raw, weight);
  return with_rule(id_, rho_, [&](const auto& rule) { return parallel_deviance_fold(rule, y, raw, weight); });
}

// Objectives whose gradient and deviance share one mean get the fused single pass; squared error
// also takes the two-call path below.
Result<float> Loss::grad_hess_and_deviance(F32s y, F32s raw, F32s weight, GradHess& out) const {
  switch (id_) {
    case LossId::Logistic: return fill_grad_hess_and_fold_deviance(LogisticRule{}, y, raw, weight, out);
    case LossId::Poisson: return fill_grad_hess_and_fold_deviance(PoissonRule{}, y, raw, weight, out);
    case LossId::Tweedie: return fill_grad_hess_and_fold_deviance(TweedieRule(rho_), y, raw, weight, out);
    case LossId::SquaredError:
    case LossId::Gamma:
    case LossId::Softmax: break;
  }
  // Two passes: Gamma's gradient and deviance use different forms of the mean.
  NR_TRY(grad_hess(y, raw, weight, out));
  return deviance(y, raw, weight);
}

Result<LeafGradHessSums> Loss::grad_hess_aggregate(F32s y, F32s raw, F32s weight,
                                                   std::span<const std::uint32_t> rows,
                                                   std::span<const std::uint8_t> leaf, GradHess& scratch) const {
  if (id_ == LossId::SquaredError) return squared_error::grad_hess_aggregate(y, raw, weight, rows, leaf);
  NR_TRY(grad_hess(y, raw, weight, scratch));
  LeafGradHessSums sums;
  // Only indices present in both rows and leaf are summed; the surplus of the longer list is
  // ignored.
  const std::size_t k_end = std::min(rows.size(), leaf.size());
  for (std::size_t k = 0; k < k_end; ++k) {
    const std::size_t r = rows[k];
    const std::uint8_t l = leaf[k];
    // Each row index is checked against the arrays grad_hess just filled, so a stray index becomes
    // an internal error rather than an out-of-range read.
    if (r >= scratch.g.size()) return NrError::internal("grad_hess_aggregate gradient row escaped");
    sums.g_sum[l] += static_cast<double>(scratch.g[r]);
    if (r >= scratch.h.size()) return NrError::internal("grad_hess_aggregate hessian row escaped");
    sums.h_sum[l] += static_cast<double>(scratch.h[r]);
  }
  return sums;
}

bool Loss::hessian_depends_on_raw() const { return id_ != LossId::SquaredError; }

// Squared error has a routine of its own here; every other objective recomputes both gradient and
// hessian, matching hessian_depends_on_raw.
Status Loss::fill_grad_reusing_hessian(F32s y, F32s raw, F32s weight, GradHess& out) const {
  if (id_ == LossId::SquaredError) return squared_error::fill_grad_reusing_hessian(y, raw, weight, out);
  return grad_hess(y, raw, weight, out);
}

// Only Poisson keeps a per-row mean cache: refresh_mu fills it from raw scores and
// grad_hess_from_mu reads it, and both refuse any other objective with an internal error.
bool Loss::supports_incremental_mu() const { return id_ == LossId::Poisson; }

Status Loss::refresh_mu(F32s raw, std::span<double> mu) const {
  if (id_ != LossId::Poisson) return NrError::internal("refresh_mu called on a loss without incremental-mu support");
  return poisson_refresh_mu(raw, mu);
}

Status Loss::grad_hess_from_mu(F32s y, std::span<const double> mu, F32s weight, GradHess& out) const {
  if (id_ != LossId::Poisson) {
    return NrError::internal("grad_hess_from_mu called on a loss without incremental-mu support");
  }
  return fill_grad_hess_from_mu_parallel(PoissonRule{}, y, mu, weight, out);
}

MetricId Loss::default_metric() const {
  // The metric id reuses the loss id's numeric value, so the two enumerations must stay aligned;
  // Tweedie also records its rho.
  MetricId m{static_cast<std::uint8_t>(id_), std::nullopt};
  if (id_ == LossId::Tweedie) m.tweedie_rho = rho_;
  return m;
}

ObjectiveTag Loss::objective_tag() const {
  ObjectiveTag tag{link(), id_, std::nullopt};
  if (id_ == LossId::Tweedie) tag.tweedie_rho = rho_;
  return tag;
}

float Loss::hessian_floor() const { return kHessianFloor; }

// Squared error and logistic are uncapped; every log-link objective gets the 0.7 cap.
std::optional<float> Loss::max_delta_step() const {
  if (id_ == LossId::SquaredError || id_ == LossId::Logistic) return std::nullopt;
  return kLogLinkMaxDeltaStep;
}

std::optional<GatedDeltaStep> Loss::gated_max_delta_step() const {
  if (id_ == LossId::Tweedie) return kTweedieGatedDeltaStep;
  return std::nullopt;
}

}  // namespace norva::loss
