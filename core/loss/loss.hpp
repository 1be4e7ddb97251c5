#pragma once
// The objective of a single-output fit. The five objectives are a closed set:
// a `Loss` holds which one it is (and the Tweedie power), and each operation
// dispatches once per call to a kernel instantiated with that objective's row
// rule, so the row loops carry no indirect calls.
//
// Row conventions: y, raw and weight have one length n, raw is the complete
// linear predictor (any offset already added), every y and raw finite, every
// weight finite and >= 0. Objects are immutable and shared between threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/error/error.hpp"
#include "core/loss/gated_delta_step.hpp"
#include "core/loss/types.hpp"

namespace norva::loss {

class Loss {
 public:
  using F32s = std::span<const float>;

  /// Identity link, any finite target.
  static Loss squared_error();
  /// Logit link, targets in [0, 1].
  static Loss logistic();
  /// Log link, targets >= 0.
  static Loss poisson();
  /// Log link, targets > 0.
  static Loss gamma();
  /// Log link, targets >= 0, power rho finite and strictly inside (1, 2).
  static Result<Loss> tweedie(float rho);

  /// out.g[i], out.h[i] = gradient and floored hessian at raw[i]; both lists sized to n.
  Status grad_hess(F32s y, F32s raw, F32s weight, GradHess& out) const;
  /// The constant starting raw score of a fit, in closed form.
  Result<double> init_score(F32s y, F32s weight, std::optional<F32s> offset) const;
  /// init_score's checks of one row, named `row` in the messages: y finite,
  /// the weight finite and >= 0, the offset finite when given, then y in the
  /// objective's domain. Lets a caller that gathers rows name them by their
  /// place in its own lists.
  Status check_row(std::size_t row, float y, float weight, std::optional<float> offset) const;
  /// Every target as init_score reads it, in row order: finite, then in the
  /// objective's domain; the first refused one is named by its index.
  Status check_targets(F32s y) const;
  /// Fixed per objective.
  Link link() const;
  /// The inverse link of one raw score (clamped for log and logit; NaN stays NaN).
  float pred_from_raw(float raw) const;
  /// Weighted sum of unit deviances (not the mean), rounded to f32.
  Result<float> deviance(F32s y, F32s raw, F32s weight) const;
  /// grad_hess into out, and the deviance of the same rows.
  Result<float> grad_hess_and_deviance(F32s y, F32s raw, F32s weight, GradHess& out) const;
  /// Gradient and hessian sums per leaf over the listed rows, in position order,
  /// for positions below the shorter of `rows` and `leaf`; `scratch` may be overwritten.
  Result<LeafGradHessSums> grad_hess_aggregate(F32s y, F32s raw, F32s weight, std::span<const std::uint32_t> rows,
                                               std::span<const std::uint8_t> leaf, GradHess& scratch) const;
  /// False when the hessian is a function of the weight alone.
  bool hessian_depends_on_raw() const;
  /// Refreshes out.g; may keep out.h, which must hold this objective's
  /// hessians for the same rows and weights, when they do not depend on raw.
  Status fill_grad_reusing_hessian(F32s y, F32s raw, F32s weight, GradHess& out) const;
  /// True when refresh_mu and grad_hess_from_mu are available.
  bool supports_incremental_mu() const;
  /// mu[i] = the mean at raw[i].
  Status refresh_mu(F32s raw, std::span<double> mu) const;
  /// Gradients and hessians from cached means instead of raw scores.
  Status grad_hess_from_mu(F32s y, std::span<const double> mu, F32s weight, GradHess& out) const;
  /// Fixed per objective.
  MetricId default_metric() const;
  /// Fixed per objective; Tweedie carries its power.
  ObjectiveTag objective_tag() const;
  /// The lower bound applied to every hessian.
  float hessian_floor() const;
  /// Default leaf-step cap when the fit sets none.
  std::optional<float> max_delta_step() const;
  /// Default gated step cap when the fit leaves it to the objective.
  std::optional<GatedDeltaStep> gated_max_delta_step() const;

 private:
  Loss(LossId id, float rho) : id_(id), rho_(rho) {}

  LossId id_;
  float rho_;  // Tweedie only
};

}  // namespace norva::loss
