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
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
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
inline float floor_hessian(float h) { return h >= kHessianFloor ? h : kHessianFloor; }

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

/// Base of the rules whose gradient, hessian and deviance all follow from one
/// evaluation of the mean: Derived supplies mean(r) and grad_hess_at /
/// deviance_at taking that mean, and the one-pass kernel evaluates it once.
template <class Derived>
struct MeanRule {
  RowGH grad_hess(float y, float r, float w) const { return self().grad_hess_at(y, self().mean(r), w); }
  double unit_deviance(float y, float r, float w) const { return self().deviance_at(y, self().mean(r), w); }
  RowGHD grad_hess_deviance(float y, float r, float w) const {
    const auto m = self().mean(r);
    const RowGH gh = self().grad_hess_at(y, m, w);
    return {gh.g, gh.h, self().deviance_at(y, m, w)};
  }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

namespace detail {

/// Which of a row's inputs fails its check first: y, then the second list
/// (raw scores, or cached means on the mean path), then the weight.
enum class RowFault : std::uint8_t { None, Y, Second, Weight };

/// Finite, and >= 0 (-0 passes; NaN and every negative value fail).
inline bool weight_ok(float w) { return std::isfinite(w) && w >= 0.0f; }

template <class S>
RowFault row_fault(float y, S second, float w) {
  if (!std::isfinite(y)) return RowFault::Y;
  if (!std::isfinite(second)) return RowFault::Second;
  if (!weight_ok(w)) return RowFault::Weight;
  return RowFault::None;
}

/// "{name} {list}[{i}] must be finite, got {v}", v in its own width.
NrError not_finite(std::string_view name, std::string_view list, std::size_t i, float v);
NrError not_finite(std::string_view name, std::string_view list, std::size_t i, double v);
/// "{name} weight[{i}] must be finite and >= 0, got {w}".
NrError bad_weight(std::string_view name, std::size_t i, float w);
/// The error of a row whose fault is not None; the second list is "raw".
NrError row_error(RowFault fault, std::string_view name, std::size_t i, float y, float raw, float w);
/// The same on the cached-mean path; the second list is "mu".
NrError row_error(RowFault fault, std::string_view name, std::size_t i, float y, double mu, float w);
/// "{name} grad_hess row {i} produced non-finite g/h: g={g}, h={h}".
NrError non_finite_gh(std::string_view name, std::size_t i, float g, float h);
/// Shape mismatch "{name} {op}: y={n}, {list}={len}".
NrError length_mismatch(std::string_view name, std::string_view op, std::size_t n, std::string_view list,
                        std::size_t len);
/// The second list, then the weights, must have the length of y.
Status check_lengths(std::string_view name, std::string_view op, std::size_t n, std::string_view second,
                     std::size_t second_len, std::size_t weight_len);
/// init_score's lengths: the weights, then the offsets when given, against y.
Status check_init_lengths(std::string_view name, std::size_t n, std::size_t weight_len,
                          std::optional<F32s> offset);
/// Sets both lists of `out` to n entries (new entries 0).
Status size_grad_hess(GradHess& out, std::size_t n);
/// d rounded to f32, or "{name} deviance is not finite/representable as f32: {d}".
Result<float> deviance_to_f32(std::string_view name, double d);
/// Adds the chunk pairs in chunk order and turns the total into the f32 deviance.
Result<float> finish_deviance(std::string_view name, const std::vector<FoldPair>& pairs);

/// init_score's checks of row i, in order: y finite, the weight, then the
/// offset when one is given.
inline std::optional<NrError> init_row_error(std::string_view name, std::size_t i, float y, float w,
                                             std::optional<float> offset) {
  if (!std::isfinite(y)) [[unlikely]] return not_finite(name, "y", i, y);
  if (!weight_ok(w)) [[unlikely]] return bad_weight(name, i, w);
  if (offset && !std::isfinite(*offset)) [[unlikely]] return not_finite(name, "offset", i, *offset);
  return std::nullopt;
}

/// The rule's gradient and floored hessian at the raw score, or at the cached
/// mean (f64) for rules with a mean path.
template <class Rule, class S>
RowGH rule_grad_hess(const Rule& rule, float y, S second, float w) {
  if constexpr (std::is_same_v<S, double>) {
    return rule.grad_hess_mu(y, second, w);
  } else {
    return rule.grad_hess(y, second, w);
  }
}

/// A row's inputs checked and run through the rule into gh; false when an
/// input or the result is not acceptable (row_failure then names it). Kept
/// free of error values so the row loop stays tight.
template <class Rule, class S>
bool checked_grad_hess(const Rule& rule, float y, S second, float w, RowGH& gh) {
  if (row_fault(y, second, w) != RowFault::None) return false;
  gh = rule_grad_hess(rule, y, second, w);
  return std::isfinite(gh.g) && std::isfinite(gh.h);
}

/// The error of row i after checked_grad_hess refused it: its first bad
/// input, else its non-finite gradient or hessian.
template <class Rule, class S>
NrError row_failure(const Rule& rule, std::size_t i, float y, S second, float w) {
  if (const RowFault f = row_fault(y, second, w); f != RowFault::None) {
    return row_error(f, Rule::kName, i, y, second, w);
  }
  const RowGH gh = rule_grad_hess(rule, y, second, w);
  return non_finite_gh(Rule::kName, i, gh.g, gh.h);
}

/// The chunked fill behind both gradient kernels; `second` holds the raw
/// scores (f32) or the cached means (f64).
template <class Rule, class S>
Status fill_rows(const Rule& rule, std::string_view op, F32s y, std::span<const S> second, F32s weight,
                 GradHess& out) {
  const std::size_t n = y.size();
  constexpr std::string_view second_name = std::is_same_v<S, double> ? "mu" : "raw";
  NR_TRY(check_lengths(Rule::kName, op, n, second_name, second.size(), weight.size()));
  NR_TRY(size_grad_hess(out, n));
  float* g_out = out.g.data();
  float* h_out = out.h.data();
  return util::map_row_chunks(n, kLossParallelRows, [&](std::size_t begin, std::size_t end) -> Status {
    for (std::size_t i = begin; i < end; ++i) {
      RowGH gh;
      if (!checked_grad_hess(rule, y[i], second[i], weight[i], gh)) [[unlikely]] {
        return row_failure(rule, i, y[i], second[i], weight[i]);
      }
      g_out[i] = gh.g;
      h_out[i] = gh.h;
    }
    return {};
  });
}

/// The chunked deviance fold behind both deviance kernels; with kFill it also
/// writes each row's gradient and hessian into `out`.
template <bool kFill, class Rule>
Result<float> fold_rows(const Rule& rule, std::string_view op, F32s y, F32s raw, F32s weight, GradHess* out) {
  const std::size_t n = y.size();
  NR_TRY(check_lengths(Rule::kName, op, n, "raw", raw.size(), weight.size()));
  float* g_out = nullptr;
  float* h_out = nullptr;
  if constexpr (kFill) {
    NR_TRY(size_grad_hess(*out, n));
    g_out = out->g.data();
    h_out = out->h.data();
  }
  auto pairs = util::map_row_chunks(n, kLossParallelRows, [&](std::size_t begin, std::size_t end) -> Result<FoldPair> {
    FoldPair acc;
    for (std::size_t i = begin; i < end; ++i) {
      const float y_i = y[i], r_i = raw[i], w_i = weight[i];
      if (const RowFault f = row_fault(y_i, r_i, w_i); f != RowFault::None) [[unlikely]] {
        return row_error(f, Rule::kName, i, y_i, r_i, w_i);
      }
      if (!rule.in_domain(y_i)) [[unlikely]] return rule.domain_error(i, y_i);
      acc.w += static_cast<double>(w_i);
      if constexpr (kFill) {
        const RowGHD ghd = rule.grad_hess_deviance(y_i, r_i, w_i);
        if (!(std::isfinite(ghd.g) && std::isfinite(ghd.h))) [[unlikely]] {
          return non_finite_gh(Rule::kName, i, ghd.g, ghd.h);
        }
        g_out[i] = ghd.g;
        h_out[i] = ghd.h;
        acc.d += ghd.d;
      } else {
        acc.d += rule.unit_deviance(y_i, r_i, w_i);
      }
    }
    return acc;
  });
  if (!pairs.ok()) return std::move(pairs).error();
  return finish_deviance(Rule::kName, *pairs);
}

}  // namespace detail

/// Fills `out` with the rule's gradients and floored hessians at raw.
template <class Rule>
Status fill_grad_hess_parallel(const Rule& rule, F32s y, F32s raw, F32s weight, GradHess& out) {
  return detail::fill_rows(rule, "grad_hess", y, raw, weight, out);
}

/// Fills `out` from cached means (f64) instead of raw scores.
template <class Rule>
Status fill_grad_hess_from_mu_parallel(const Rule& rule, F32s y, F64s mu, F32s weight, GradHess& out) {
  return detail::fill_rows(rule, "grad_hess_from_mu", y, mu, weight, out);
}

/// The weighted deviance sum Σ d over all rows (not divided by Σw), as f32.
template <class Rule>
Result<float> parallel_deviance_fold(const Rule& rule, F32s y, F32s raw, F32s weight) {
  return detail::fold_rows<false>(rule, "deviance", y, raw, weight, nullptr);
}

/// Fills `out` and folds the deviance in one pass; equal to the separate kernels.
template <class Rule>
Result<float> fill_grad_hess_and_fold_deviance(const Rule& rule, F32s y, F32s raw, F32s weight, GradHess& out) {
  return detail::fold_rows<true>(rule, "grad_hess_and_deviance", y, raw, weight, &out);
}

}  // namespace norva::loss
