/*
 * Computes intercept corrections after trees change. The first is a scalar shift that makes the
 * weighted predicted total match the weighted observed total; the second is a penalised affine
 * recalibration of holdout scores. reanchor_delta sums the totals in f64, then uses the closed
 * form for the identity and log links or a fixed-length bisection for logit. fit_affine_reanchor
 * copies the holdout rows and centres their scores. It then runs damped Newton steps on the
 * deviance plus a ridge pull towards the identity map. The map is returned only when it beats the
 * starting deviance and moves the scores noticeably.
 */
#include "core/engine/boost/leaf/reanchor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/util/checked.hpp"
#include "core/util/num_text.hpp"

namespace norva::engine::boost {
namespace {

// Clamp that keeps NaN, so a NaN score poisons the total instead of vanishing.
double clamp_keep_nan(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Logistic function in f64 in the form that cannot overflow; NaN takes the
// second branch and stays NaN.
double sigmoid(double x) {
  // Beyond x = 30 the exponent is floored, so the value holds at 1/(1 + e^-30).
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(clamp_keep_nan(-x, -30.0, 30.0)));
  // Below −30 the value holds at e^-30/(1 + e^-30); NaN fails both comparisons and reaches exp
  // unchanged.
  const double e = std::exp(x < -30.0 ? -30.0 : x);
  return e / (1.0 + e);
}

}  // namespace

Result<double> reanchor_delta(loss::Link link, std::span<const float> y, std::span<const float> w,
                              std::span<const float> raw, std::optional<std::span<const float>> offset) {
  double total_w = 0.0;
  for (const float wi : w) total_w += static_cast<double>(wi);
  // The negated comparison rejects a NaN total weight along with zero and negative totals.
  if (!(total_w > 0.0) || !std::isfinite(total_w)) {
    return NrError::invalid_input("reanchor requires positive finite total weight");
  }
  const std::size_t n_obs = std::min(w.size(), y.size());
  double observed = 0.0;
  for (std::size_t i = 0; i < n_obs; ++i) observed += static_cast<double>(y[i]) * static_cast<double>(w[i]);
  if (!std::isfinite(observed)) return NrError::invalid_input("reanchor observed total is not finite");

  const std::size_t n_pred = std::min(w.size(), raw.size());
  // The offset only has to cover the prediction rows, and any extra offset entries are ignored.
  if (offset && offset->size() < n_pred) {
    return NrError::shape_mismatch(
        fmt::format("reanchor offset len {} does not cover {} rows", offset->size(), n_pred));
  }
  auto eta = [&](std::size_t i) {
    const double r = static_cast<double>(raw[i]);
    return offset ? r + static_cast<double>((*offset)[i]) : r;
  };

  switch (link) {
    case loss::Link::Identity: {
      double predicted = 0.0;
      for (std::size_t i = 0; i < n_pred; ++i) predicted += eta(i) * static_cast<double>(w[i]);
      // Example: observed 10, predicted 8 and total weight 4 give a shift of 0.5, which raises the
      // weighted predicted total by exactly 2.
      return (observed - predicted) / total_w;
    }
    case loss::Link::Log: {
      if (!(observed > 0.0)) return NrError::invalid_input("log-link reanchor requires positive observed total");
      double predicted = 0.0;
      for (std::size_t i = 0; i < n_pred; ++i) {
        // Each exponent is clamped to ±30, so no single row can overflow the predicted total.
        predicted += std::exp(clamp_keep_nan(eta(i), -30.0, 30.0)) * static_cast<double>(w[i]);
      }
      if (!(predicted > 0.0) || !std::isfinite(predicted)) {
        return NrError::invalid_input("log-link reanchor predicted total must be positive and finite");
      }
      // Adding δ to every score multiplies each exponential by e^δ, so δ = ln(Y/P); observed 12
      // and predicted 6 give ln 2 ≈ 0.693.
      return std::log(observed / predicted);
    }
    case loss::Link::Logit: {
      // For any finite shift the predicted total lies strictly between 0 and W, so only an
      // observed total in that open range has a root.
      if (!(observed > 0.0 && observed < total_w)) {
        return NrError::invalid_input(
            "logit-link reanchor requires observed positives strictly inside (0, total_weight)");
      }
      // Fixed 96 halvings, no tolerance test: the bracket ends 120 × 2^-96 wide,
      // and the answer does not depend on how fast the totals converge.
      double lo = -60.0;
      double hi = 60.0;
      for (int iter = 0; iter < 96; ++iter) {
        const double mid = (hi + lo) * 0.5;
        double predicted = 0.0;
        for (std::size_t i = 0; i < n_pred; ++i) predicted += sigmoid(eta(i) + mid) * static_cast<double>(w[i]);
        // The predicted total rises with the shift, so an observed total above it means the root
        // lies higher.
        if (observed > predicted) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      // A root beyond ±60 is not reached; the result then ends at the nearer bracket end.
      return (hi + lo) * 0.5;
    }
  }
  return NrError::internal("reanchor link out of range");
}

Result<std::optional<AffineMap>> fit_affine_reanchor(const loss::Loss& loss, std::span<const float> y,
                                                     std::span<const float> raw, std::span<const float> w,
                                                     std::optional<std::span<const float>> offset,
                                                     std::span<const std::uint32_t> rows) {
  using None = std::optional<AffineMap>;
  if (rows.empty()) return None{};

  // Ridge weight 1 / 0.1², evaluated in f64 as written: 99.99999999999999.
  const double lambda = 1.0 / (0.1 * 0.1);
  const double two_lambda = 2.0 * lambda;

  const std::size_t n = rows.size();
  std::vector<float> yh;
  std::vector<float> wh;
  std::vector<double> sh;  // link-scale score without the offset
  std::vector<double> oh;
  NR_TRY(util::try_reserve(yh, n, "affine reanchor y"));
  NR_TRY(util::try_reserve(wh, n, "affine reanchor weight"));
  NR_TRY(util::try_reserve(sh, n, "affine reanchor score"));
  NR_TRY(util::try_reserve(oh, n, "affine reanchor offset"));
  std::vector<float> p;  // working predictions on the holdout rows
  NR_TRY(util::try_reserve(p, n, "affine reanchor score"));
  for (const std::uint32_t r : rows) {
    // Every holdout row index is checked against each list before anything is copied.
    if (r >= y.size() || r >= raw.size() || r >= w.size() || (offset && r >= offset->size())) {
      return NrError::internal(fmt::format("affine reanchor row {} escaped its lists", r));
    }
    const double o = offset ? static_cast<double>((*offset)[r]) : 0.0;
    yh.push_back(y[r]);
    wh.push_back(w[r]);
    oh.push_back(o);
    // sh holds raw minus offset, so the map scales only the model part and the offset is added
    // back unchanged.
    sh.push_back(static_cast<double>(raw[r]) - o);
    p.push_back(raw[r]);
  }

  // The starting deviance is that of the unchanged scores (a = 1, b = 0, penalty 0), and it is the
  // bar the final map must beat.
  NR_ASSIGN_OR_RETURN(const float d0_f32, loss.deviance(yh, p, wh));
  const double d0 = static_cast<double>(d0_f32);
  double objective = d0;

  loss::GradHess gh;
  NR_TRY(loss.grad_hess(yh, p, wh, gh));
  double h_total = 0.0;
  for (const float h : gh.h) h_total += static_cast<double>(h);
  // Without positive finite curvature there is no centring weight, so no map is fitted.
  if (!(h_total > 0.0) || !std::isfinite(h_total)) return None{};
  // Centre the scores on their hessian-weighted mean so that a and b are
  // nearly uncorrelated in the Newton system.
  double hs = 0.0;
  for (std::size_t k = 0; k < n; ++k) hs += static_cast<double>(gh.h[k]) * sh[k];
  const double m = hs / h_total;
  std::vector<double> c;
  NR_TRY(util::try_reserve(c, n, "affine reanchor score"));
  for (std::size_t k = 0; k < n; ++k) c.push_back(sh[k] - m);

  auto predict = [&](double a, double b) {
    // With centred scores the prediction is a·c + m + b + offset, which is the map written around
    // m; predictions are stored as f32.
    for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<float>(c[k] * a + ((oh[k] + m) + b));
  };
  // The penalty pulls a towards 1 and b towards 0. With λ ≈ 100, moving a by 0.1 costs about 1
  // unit of deviance.
  auto penalty = [&](double a, double b) { return lambda * (b * b) + lambda * ((a - 1.0) * (a - 1.0)); };

  double a = 1.0;
  double b = 0.0;
  for (int iter = 0; iter < 25; ++iter) {
    NR_TRY(loss.grad_hess(yh, p, wh, gh));
    double s_h = 0.0, s_hc = 0.0, s_hcc = 0.0, s_g = 0.0, s_gc = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double g = static_cast<double>(gh.g[k]);
      const double h = static_cast<double>(gh.h[k]);
      s_h += h;
      s_hc += h * c[k];
      s_hcc += h * c[k] * c[k];
      s_g += g;
      s_gc += g * c[k];
    }
    // Hessian of the penalised objective in (a, b): the score derivatives are c for a and 1 for b,
    // and the penalty adds 2λ to each diagonal entry.
    const double h_bb = s_h + two_lambda;
    const double h_aa = s_hcc + two_lambda;
    const double h_ab = s_hc;
    const double g_b = s_g + two_lambda * b;
    const double g_a = s_gc + two_lambda * (a - 1.0);
    const double det = h_aa * h_bb - h_ab * h_ab;
    // A near-singular 2×2 system ends the iterations with the current a and b.
    if (!std::isfinite(det) || det <= 1e-12 * std::max(h_bb, 1.0)) break;
    // This is the Newton step −H⁻¹g, written out for the 2×2 case through the determinant.
    double step_a = (h_ab * g_b - h_bb * g_a) / det;
    double step_b = (h_ab * g_a - h_aa * g_b) / det;
    if (!std::isfinite(step_a) || !std::isfinite(step_b)) break;

    bool accepted = false;
    double trial_objective = 0.0;
    // Up to eight halvings are tried, and the first trial that does not raise the penalised
    // objective is taken.
    for (int trial = 0; trial < 8; ++trial) {
      const double a_try = a + step_a;
      const double b_try = b + step_b;
      predict(a_try, b_try);
      NR_ASSIGN_OR_RETURN(const float d_try, loss.deviance(yh, p, wh));
      trial_objective = penalty(a_try, b_try) + static_cast<double>(d_try);
      if (std::isfinite(trial_objective) && trial_objective <= objective) {
        a = a_try;
        b = b_try;
        accepted = true;
        break;
      }
      step_a *= 0.5;
      step_b *= 0.5;
    }
    // If no trial is acceptable, a and b stay as they are.
    if (!accepted) break;
    // The size test uses the step actually taken, which has already been applied.
    if (std::fabs(step_a) + std::fabs(step_b) < 1e-9) break;
    objective = trial_objective;
  }

  // a is clamped to [0.25, 4] while b is kept, so the clamped map still passes through m + b at
  // the centre.
  const double a_f = std::clamp(a, 0.25, 4.0);
  // Converts to uncentred form: a·(s − m) + m + b = a·s + ((1 − a)·m + b). Example: a = 2, m = 1,
  // b = 0.5 give b_f = −0.5.
  const double b_f = (1.0 - a_f) * m + b;
  if (std::fabs(b_f) > 20.0 || !std::isfinite(a_f) || !std::isfinite(b_f)) return None{};

  predict(a_f, b);
  NR_ASSIGN_OR_RETURN(const float d_final, loss.deviance(yh, p, wh));
  const double j_final = penalty(a_f, b) + static_cast<double>(d_final);
  // The final map, clamped a included, must not do worse than the untouched scores.
  if (j_final > d0) return None{};
  // Maps this close to the identity are dropped as not worth applying.
  if (std::fabs(a_f - 1.0) < 0.001 && std::fabs(b_f) < 1e-4) return None{};
  return None{AffineMap{a_f, b_f}};
}

}  // namespace norva::engine::boost
