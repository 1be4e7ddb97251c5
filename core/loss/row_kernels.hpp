#pragma once
// Row kernels shared by the logistic and log-link objectives: input checks,
// fixed 8192-row chunks on the calling thread's pool, and deviance folds whose
// per-chunk (Σw, Σd) pairs are added in chunk order, so every result is the
// same for any number of threads.
//
// A kernel is instantiated with an objective's row rule, a small value type
// with inline members (no virtual call per row):
//   kName                          the objective's name in messages
//   grad_hess(y, r, w)             -> RowGH, hessian already floored
//   in_domain(y), domain_error(i, y)
//   unit_deviance(y, r, w)         -> f64 term, factor 2·w included
//   grad_hess_deviance(y, r, w)    -> RowGHD, both from one evaluation of the mean
//   grad_hess_mu(y, mu, w)         -> RowGH (cached-mean rules only)

#include <cmath>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/loss/types.hpp"
#include "core/util/parallel.hpp"

namespace norva::loss {

using F32s = std::span<const float>;
using F64s = std::span<const double>;

/// Row count from which the kernels split their chunks over the pool.
inline constexpr std::size_t kLossParallelRows = 8192;
/// Lower bound applied to every hessian.
inline constexpr float kHessianFloor = 1e-16f;

/// max(h, 1e-16), ignoring a NaN h. A NaN hessian only arises from an
/// infinite term times a zero weight, which makes the gradient NaN too, so the
/// row is still refused.
inline float floor_hessian(float h) { return std::fmax(h, kHessianFloor); }

struct RowGH {
  float g;
  float h;
};
struct RowGHD {
  float g;
  float h;
  double d;
};

/// Weight total and weighted deviance total of one chunk, accumulated in row order.
struct FoldPair {
  double w = 0.0;
  double d = 0.0;
};

namespace detail {

/// Which of a row's inputs fails its check first (y, then raw, then weight).
enum class RowFault : std::uint8_t { None, Y, Raw, Weight };

/// Finite, and >= 0 (-0 passes; NaN and every negative value fail).
inline bool weight_ok(float w) { return std::isfinite(w) && w >= 0.0f; }

inline RowFault row_fault(float y, float r, float w) {
  if (!std::isfinite(y)) return RowFault::Y;
  if (!std::isfinite(r)) return RowFault::Raw;
  if (!weight_ok(w)) return RowFault::Weight;
  return RowFault::None;
}

/// "{name} {list}[{i}] must be finite, got {v}".
NrError not_finite(std::string_view name, std::string_view list, std::size_t i, float v);
/// "{name} mu[{i}] must be finite, got {v}" with the f64 mean.
NrError mu_not_finite(std::string_view name, std::size_t i, double v);
/// "{name} weight[{i}] must be finite and >= 0, got {w}".
NrError bad_weight(std::string_view name, std::size_t i, float w);
/// The error of a row whose fault is not None.
NrError row_error(RowFault fault, std::string_view name, std::size_t i, float y, float r, float w);
/// "{name} grad_hess row {i} produced non-finite g/h: g={g}, h={h}".
NrError non_finite_gh(std::string_view name, std::size_t i, float g, float h);
/// Shape mismatch "{name} {op}: y={n}, {list}={len}".
NrError length_mismatch(std::string_view name, std::string_view op, std::size_t n, std::string_view list,
                        std::size_t len);
/// The second list, then the weights, must have the length of y.
Status check_lengths(std::string_view name, std::string_view op, std::size_t n, std::string_view second,
                     std::size_t second_len, std::size_t weight_len);
/// Sets both lists of `out` to n entries (new entries 0).
Status size_grad_hess(GradHess& out, std::size_t n);
/// d rounded to f32, or "{name} deviance is not finite/representable as f32: {d}".
Result<float> deviance_to_f32(std::string_view name, double d);
/// Adds the chunk pairs in chunk order and turns the total into the f32 deviance.
Result<float> finish_deviance(std::string_view name, const std::vector<FoldPair>& pairs);

}  // namespace detail

/// Fills `out` with the rule's gradients and floored hessians at raw.
template <class Rule>
Status fill_grad_hess_parallel(const Rule& rule, F32s y, F32s raw, F32s weight, GradHess& out) {
  const std::size_t n = y.size();
  NR_TRY(detail::check_lengths(Rule::kName, "grad_hess", n, "raw", raw.size(), weight.size()));
  NR_TRY(detail::size_grad_hess(out, n));
  float* g_out = out.g.data();
  float* h_out = out.h.data();
  return util::map_row_chunks(n, kLossParallelRows, [&](std::size_t begin, std::size_t end) -> Status {
    for (std::size_t i = begin; i < end; ++i) {
      const float y_i = y[i], r_i = raw[i], w_i = weight[i];
      if (const auto f = detail::row_fault(y_i, r_i, w_i); f != detail::RowFault::None) [[unlikely]] {
        return detail::row_error(f, Rule::kName, i, y_i, r_i, w_i);
      }
      const RowGH gh = rule.grad_hess(y_i, r_i, w_i);
      if (!(std::isfinite(gh.g) && std::isfinite(gh.h))) [[unlikely]] {
        return detail::non_finite_gh(Rule::kName, i, gh.g, gh.h);
      }
      g_out[i] = gh.g;
      h_out[i] = gh.h;
    }
    return {};
  });
}

/// Fills `out` from cached means (f64) instead of raw scores.
template <class Rule>
Status fill_grad_hess_from_mu_parallel(const Rule& rule, F32s y, F64s mu, F32s weight, GradHess& out) {
  const std::size_t n = y.size();
  NR_TRY(detail::check_lengths(Rule::kName, "grad_hess_from_mu", n, "mu", mu.size(), weight.size()));
  NR_TRY(detail::size_grad_hess(out, n));
  float* g_out = out.g.data();
  float* h_out = out.h.data();
  return util::map_row_chunks(n, kLossParallelRows, [&](std::size_t begin, std::size_t end) -> Status {
    for (std::size_t i = begin; i < end; ++i) {
      const float y_i = y[i], w_i = weight[i];
      const double m_i = mu[i];
      if (!std::isfinite(y_i)) [[unlikely]] return detail::not_finite(Rule::kName, "y", i, y_i);
      if (!std::isfinite(m_i)) [[unlikely]] return detail::mu_not_finite(Rule::kName, i, m_i);
      if (!detail::weight_ok(w_i)) [[unlikely]] return detail::bad_weight(Rule::kName, i, w_i);
      const RowGH gh = rule.grad_hess_mu(y_i, m_i, w_i);
      if (!(std::isfinite(gh.g) && std::isfinite(gh.h))) [[unlikely]] {
        return detail::non_finite_gh(Rule::kName, i, gh.g, gh.h);
      }
      g_out[i] = gh.g;
      h_out[i] = gh.h;
    }
    return {};
  });
}

/// The weighted deviance sum Σ d over all rows (not divided by Σw), as f32.
template <class Rule>
Result<float> parallel_deviance_fold(const Rule& rule, F32s y, F32s raw, F32s weight) {
  const std::size_t n = y.size();
  NR_TRY(detail::check_lengths(Rule::kName, "deviance", n, "raw", raw.size(), weight.size()));
  auto pairs = util::map_row_chunks(n, kLossParallelRows, [&](std::size_t begin, std::size_t end) -> Result<FoldPair> {
    FoldPair acc;
    for (std::size_t i = begin; i < end; ++i) {
      const float y_i = y[i], r_i = raw[i], w_i = weight[i];
      if (const auto f = detail::row_fault(y_i, r_i, w_i); f != detail::RowFault::None) [[unlikely]] {
        return detail::row_error(f, Rule::kName, i, y_i, r_i, w_i);
      }
      if (!rule.in_domain(y_i)) [[unlikely]] return rule.domain_error(i, y_i);
      acc.w += static_cast<double>(w_i);
      acc.d += rule.unit_deviance(y_i, r_i, w_i);
    }
    return acc;
  });
  if (!pairs.ok()) return std::move(pairs).error();
  return detail::finish_deviance(Rule::kName, *pairs);
}

/// Fills `out` and folds the deviance in one pass; equal to the separate kernels.
template <class Rule>
Result<float> fill_grad_hess_and_fold_deviance(const Rule& rule, F32s y, F32s raw, F32s weight, GradHess& out) {
  const std::size_t n = y.size();
  NR_TRY(detail::check_lengths(Rule::kName, "grad_hess_and_deviance", n, "raw", raw.size(), weight.size()));
  NR_TRY(detail::size_grad_hess(out, n));
  float* g_out = out.g.data();
  float* h_out = out.h.data();
  auto pairs = util::map_row_chunks(n, kLossParallelRows, [&](std::size_t begin, std::size_t end) -> Result<FoldPair> {
    FoldPair acc;
    for (std::size_t i = begin; i < end; ++i) {
      const float y_i = y[i], r_i = raw[i], w_i = weight[i];
      if (const auto f = detail::row_fault(y_i, r_i, w_i); f != detail::RowFault::None) [[unlikely]] {
        return detail::row_error(f, Rule::kName, i, y_i, r_i, w_i);
      }
      if (!rule.in_domain(y_i)) [[unlikely]] return rule.domain_error(i, y_i);
      const RowGHD ghd = rule.grad_hess_deviance(y_i, r_i, w_i);
      if (!(std::isfinite(ghd.g) && std::isfinite(ghd.h))) [[unlikely]] {
        return detail::non_finite_gh(Rule::kName, i, ghd.g, ghd.h);
      }
      g_out[i] = ghd.g;
      h_out[i] = ghd.h;
      acc.w += static_cast<double>(w_i);
      acc.d += ghd.d;
    }
    return acc;
  });
  if (!pairs.ok()) return std::move(pairs).error();
  return detail::finish_deviance(Rule::kName, *pairs);
}

}  // namespace norva::loss
