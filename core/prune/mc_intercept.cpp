/*
 * Solves the per-class intercept shifts by damped Newton steps over the first K-1 classes, with
 * the last class's shift held at zero. Solver re-evaluates, for a trial shift vector, the weighted
 * softmax totals and their curvature over every row. The driver compares those totals with the
 * observed per-class weights, solves a Cholesky system for a step and line-searches it against the
 * scaled squared total error. When no halving lowers that error, a log-ratio correction takes the
 * step's place.
 */
#include "core/prune/mc_intercept.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/util/checked.hpp"

namespace norva::prune {
namespace {

// Iteration cap, halving cap, and the largest single component a Newton step may take.
constexpr int kMaxIterations = 4096;
constexpr int kMaxHalvings = 32;
constexpr double kMaxStep = 20.0;

// pred and the (K-1) x (K-1) curvature H (row-major) at shifts s.
struct Evaluation {
  std::vector<double> pred;
  std::vector<double> h;
};

// Holds spans over the caller's scores, labels and weights, so those must outlive the solver; the
// labels only give the row count here, and z_ is per-row scratch reused across rows.
class Solver {
 public:
  Solver(std::span<const std::vector<double>> raw, std::span<const std::uint32_t> labels, std::span<const float> w)
      : raw_(raw), labels_(labels), w_(w), k_(raw.size()), m_(k_ == 0 ? 0 : k_ - 1) {}

  // Rebuilds pred and h from zero on every call. For each row it shifts the scores and subtracts
  // the row maximum before exp, so the largest term is exp(0) = 1 and nothing overflows, then
  // normalises. H covers only the first m classes because the reference shift never moves.
  Status evaluate(std::span<const double> s, Evaluation& out) {
    NR_TRY(util::try_grow("multiclass reanchor sums", [&] {
      out.pred.assign(k_, 0.0);
      out.h.assign(m_ * m_, 0.0);
      z_.assign(k_, 0.0);
    }));
    for (std::size_t i = 0; i < labels_.size(); ++i) {
      double m = -std::numeric_limits<double>::infinity();
      for (std::size_t k = 0; k < k_; ++k) {
        z_[k] = raw_[k][i] + s[k];
        if (z_[k] > m) m = z_[k];  // NaN never compares greater
      }
      double sum = 0.0;
      for (std::size_t k = 0; k < k_; ++k) {
        z_[k] = std::exp(z_[k] - m);
        sum += z_[k];
      }
      for (std::size_t k = 0; k < k_; ++k) z_[k] /= sum;
      const double wi = static_cast<double>(w_[i]);
      for (std::size_t k = 0; k < k_; ++k) out.pred[k] += z_[k] * wi;
      for (std::size_t u = 0; u < m_; ++u) {
        for (std::size_t v = 0; v < m_; ++v) {
          out.h[u * m_ + v] += z_[u] * wi * ((u == v ? 1.0 : 0.0) - z_[v]);
        }
      }
    }
    return {};
  }

 private:
  std::span<const std::vector<double>> raw_;
  std::span<const std::uint32_t> labels_;
  std::span<const float> w_;
  std::size_t k_;
  std::size_t m_;
  std::vector<double> z_;
};

// Sums, over the classes, the squared gap between predicted and observed totals, each gap divided
// by the total weight; e.g. gaps of 2 and -2 with total 100 give 0.0004 + 0.0004 = 0.0008.
double squared_error(std::span<const double> pred, std::span<const double> obs, double total) {
  double q = 0.0;
  for (std::size_t k = 0; k < obs.size(); ++k) {
    const double e = (pred[k] - obs[k]) / total;
    q += e * e;
  }
  return q;
}

}  // namespace

Result<std::vector<double>> multiclass_intercept_shifts(std::span<const std::vector<double>> raw,
                                                        std::span<const std::uint32_t> labels,
                                                        std::span<const float> w, std::string_view context) {
  const std::size_t k_classes = raw.size();
  const std::size_t n = labels.size();
  if (w.size() < n) {
    return NrError::shape_mismatch(fmt::format("{}: {} weights for {} labels", context, w.size(), n));
  }
  for (std::size_t k = 0; k < k_classes; ++k) {
    if (raw[k].size() < n) {
      return NrError::shape_mismatch(fmt::format("{}: class {} has {} scores for {} labels", context, k,
                                                 raw[k].size(), n));
    }
  }
  // Observed weight per class; each label is range-checked before it indexes obs.
  NR_ASSIGN_OR_RETURN(std::vector<double> obs, util::try_alloc<double>(k_classes, "multiclass reanchor totals"));
  for (std::size_t i = 0; i < n; ++i) {
    if (labels[i] >= k_classes) {
      return NrError::invalid_input(fmt::format("{}: label {} >= n_classes {}", context, labels[i], k_classes));
    }
    obs[labels[i]] += static_cast<double>(w[i]);
  }
  double total = 0.0;
  for (const double o : obs) total += o;
  NR_ASSIGN_OR_RETURN(std::vector<double> s, util::try_alloc<double>(k_classes, "multiclass reanchor shifts"));
  // With no positive total (NaN included) or a class with no positive observed weight, finite
  // shifts cannot match the totals, so zero shifts return; K = 0 also returns here, before m = K-1
  // could wrap.
  if (!(total > 0.0)) return s;
  for (const double o : obs) {
    if (!(o > 0.0)) return s;
  }

  // Tolerance, ridge and pivot floor all scale with the total weight, so the tests do not depend
  // on the units of w.
  const double tol = 1e-10 * total;
  const double ridge = 1e-12 * total;
  const double floor = 1e-15 * total;
  const std::size_t m = k_classes - 1;
  Solver solver(raw, labels, w);
  Evaluation at, trial;
  NR_ASSIGN_OR_RETURN(std::vector<double> l, util::try_alloc<double>(m * m, "multiclass reanchor factor"));
  NR_ASSIGN_OR_RETURN(std::vector<double> d, util::try_alloc<double>(m, "multiclass reanchor direction"));
  NR_ASSIGN_OR_RETURN(std::vector<double> moved, util::try_alloc<double>(k_classes, "multiclass reanchor trial"));

  // The 4096th step is never tested: the loop returns the error right after taking it.
  for (int iteration = 1;; ++iteration) {
    NR_TRY(solver.evaluate(s, at));
    bool converged = true;
    for (std::size_t k = 0; k < k_classes; ++k) converged = converged && std::fabs(at.pred[k] - obs[k]) <= tol;
    if (converged) return s;

    // Cholesky factor of H + ridge I; a pivot below the floor (or NaN) is
    // raised to the floor.
    for (std::size_t u = 0; u < m; ++u) at.h[u * m + u] += ridge;
    // L is lower-triangular in row-major order; only entries on and below the diagonal are written
    // or read.
    for (std::size_t r = 0; r < m; ++r) {
      for (std::size_t j = 0; j <= r; ++j) {
        double a = at.h[r * m + j];
        for (std::size_t q = 0; q < j; ++q) a -= l[r * m + q] * l[j * m + q];
        if (r == j) {
          l[r * m + r] = std::sqrt(a >= floor ? a : floor);
        } else {
          l[r * m + j] = a / l[j * m + j];
        }
      }
    }
    // L v = obs - pred, then L^T d = v.
    for (std::size_t r = 0; r < m; ++r) {
      double v = obs[r] - at.pred[r];
      for (std::size_t q = 0; q < r; ++q) v -= l[r * m + q] * d[q];
      d[r] = v / l[r * m + r];
    }
    // Back substitution with L^T, reading L by column; the post-decrement lets the unsigned r stop
    // after 0.
    for (std::size_t r = m; r-- > 0;) {
      double v = d[r];
      for (std::size_t q = r + 1; q < m; ++q) v -= l[q * m + r] * d[q];
      d[r] = v / l[r * m + r];
    }

    const double q0 = squared_error(at.pred, obs, total);
    double largest = 0.0;
    for (const double v : d) {
      if (std::fabs(v) > largest) largest = std::fabs(v);
    }
    // Caps the largest component at kMaxStep; e.g. a largest entry of 50 starts at t = 20/50 =
    // 0.4, then 0.2, 0.1 and so on.
    double t = largest > kMaxStep ? kMaxStep / largest : 1.0;
    bool accepted = false;
    for (int h = 0; h < kMaxHalvings && !accepted; ++h) {
      // The copy keeps the reference shift in moved at its current value; only the first m entries
      // take the step.
      std::copy(s.begin(), s.end(), moved.begin());
      for (std::size_t u = 0; u < m; ++u) moved[u] = s[u] + t * d[u];
      NR_TRY(solver.evaluate(moved, trial));
      if (squared_error(trial.pred, obs, total) < q0) {
        // After the swap the old shifts become the next trial buffer, which the copy overwrites
        // before use.
        s.swap(moved);
        accepted = true;
      } else {
        t *= 0.5;
      }
    }
    if (!accepted) {
      // The log ratio of observed to predicted totals, from this
      // iteration's first evaluation; the reference class is then re-zeroed.
      for (std::size_t k = 0; k < k_classes; ++k) {
        // Classes with a zero or NaN predicted total are skipped; e.g. obs 30 and pred 20 add ln
        // 1.5 ≈ 0.405.
        if (at.pred[k] > 0.0) s[k] += std::log(obs[k] / at.pred[k]);
      }
      // Subtracting the reference class's new shift from every entry restores s[K-1] = 0 without
      // changing any softmax probability.
      const double last = s[k_classes - 1];
      for (double& v : s) v -= last;
    }
    if (iteration == kMaxIterations) {
      return NrError::invalid_input(fmt::format("{}: multiclass intercept reanchor did not converge", context));
    }
  }
}

}  // namespace norva::prune
