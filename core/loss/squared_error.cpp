/*
 * Implements the squared-error objective's row operations as plain loops on the calling thread.
 * Each loop checks the rows in index order and stops at the first bad one. The row rule gives
 * gradient (r - y)·w and, as hessian, the weight floored at 1e-16. Because the hessian never
 * involves raw, fill_grad_reusing_hessian can refresh the gradients alone. init_score and deviance
 * accumulate in double and refuse an all-zero weight total. grad_hess_aggregate sums gradients and
 * hessians per leaf over a list of rows.
 */
#include "core/loss/squared_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/loss/deviance_rules.hpp"
#include "core/util/checked.hpp"
#include "core/util/num_text.hpp"

namespace norva::loss::squared_error {
namespace {

/// g = (r - y)·w; the hessian is the floored weight.
struct Rule {
  static constexpr std::string_view kName = squared_error::kName;
  // Example: y = 3, r = 5, w = 2 gives g = 4, h = 2. With w = 0 it gives g = 0 and h = 1e-16, so a
  // zero-weight row still has a positive hessian.
  static RowGH grad_hess(float y, float r, float w) { return {(r - y) * w, floor_hessian(w)}; }
};
// Unlike the shared length check, this message shows all three lengths at once.
NrError lengths3(std::string_view op, std::size_t y, std::size_t raw, std::size_t weight) {
  return NrError::shape_mismatch(fmt::format("{}: y={}, raw={}, weight={}", op, y, raw, weight));
}

bool same_lengths(F32s y, F32s raw, F32s weight) { return raw.size() == y.size() && weight.size() == y.size(); }

}  // namespace

Status grad_hess(F32s y, F32s raw, F32s weight, GradHess& out) {
  if (!same_lengths(y, raw, weight)) return lengths3("grad_hess", y.size(), raw.size(), weight.size());
  const std::size_t n = y.size();
  NR_TRY(detail::size_grad_hess(out, n));
  float* g_out = out.g.data();
  float* h_out = out.h.data();
  for (std::size_t i = 0; i < n; ++i) {
    RowGH gh;
    // Finite inputs can still be refused here. For example, r = 3e38 and y = -3e38 overflow to an
    // infinite difference, which row_failure reports as a non-finite g/h.
    if (!detail::checked_grad_hess(Rule{}, y[i], raw[i], weight[i], gh)) [[unlikely]] {
      return detail::row_failure(Rule{}, i, y[i], raw[i], weight[i]);
    }
    g_out[i] = gh.g;
    h_out[i] = gh.h;
  }
  return {};
}

Status fill_grad_reusing_hessian(F32s y, F32s raw, F32s weight, GradHess& out) {
  if (!same_lengths(y, raw, weight)) return lengths3("grad(reuse-h)", y.size(), raw.size(), weight.size());
  const std::size_t n = y.size();
  // Without one hessian per row there is nothing to reuse, so the full grad_hess fills both lists.
  // When the size matches, the existing hessians are kept as they are and are not compared with
  // the weights.
  if (out.h.size() != n) return grad_hess(y, raw, weight, out);
  // Only g is resized, so the kept hessians stay paired with the same row positions.
  NR_TRY(util::try_resize(out.g, n, "gradient buffer"));
  for (std::size_t i = 0; i < n; ++i) {
    const float y_i = y[i], r_i = raw[i], w_i = weight[i];
    if (const auto f = detail::row_fault(y_i, r_i, w_i); f != detail::RowFault::None) [[unlikely]] {
      return detail::row_error(f, kName, i, y_i, r_i, w_i);
    }
    // Only the gradient is taken, and the hessian the rule computes is discarded.
    const float g = Rule::grad_hess(y_i, r_i, w_i).g;
    if (!std::isfinite(g)) [[unlikely]] {
      return NrError::invalid_input(
          fmt::format("squared-error grad row {} produced non-finite g: g={}", i, util::num(g)));
    }
    out.g[i] = g;
  }
  return {};
}

// Both lengths are checked before any row is read. The rows are then checked in order, so the
// reported row is the first bad one.
Result<double> init_score(F32s y, F32s weight, std::optional<F32s> offset) {
  if (weight.size() != y.size()) {
    return NrError::shape_mismatch(fmt::format("init_score: y={}, weight={}", y.size(), weight.size()));
  }
  if (offset && offset->size() != y.size()) {
    return NrError::shape_mismatch(fmt::format("init_score: y={}, offset={}", y.size(), offset->size()));
  }
  double sum_w = 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float y_i = y[i], w_i = weight[i];
    const std::optional<float> o = offset ? std::optional<float>((*offset)[i]) : std::nullopt;
    if (auto e = detail::init_row_error(kName, i, y_i, w_i, o)) return std::move(*e);
    const double wd = static_cast<double>(w_i);
    sum_w += wd;
    // y and the offset are widened before the subtraction.
    sum += (o ? static_cast<double>(y_i) - static_cast<double>(*o) : static_cast<double>(y_i)) * wd;
  }
  // Example: y = {1, 3}, w = {1, 3}, no offset gives (1 + 9) / 4 = 2.5. If every weight is zero,
  // sum_w stays 0 and this error is returned.
  if (sum_w <= 0.0) return NrError::invalid_input("squared-error init_score: all-zero (or non-positive) weights");
  return sum / sum_w;
}

Result<float> deviance(F32s y, F32s raw, F32s weight) {
  if (!same_lengths(y, raw, weight)) return lengths3("deviance", y.size(), raw.size(), weight.size());
  double sum_w = 0.0;
  double sum_sq = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float y_i = y[i], r_i = raw[i], w_i = weight[i];
    if (const auto f = detail::row_fault(y_i, r_i, w_i); f != detail::RowFault::None) [[unlikely]] {
      return detail::row_error(f, kName, i, y_i, r_i, w_i);
    }
    // No domain check is made, since any finite y is a valid target for this objective.
    sum_sq += SquaredErrorDevianceRule::unit_deviance(y_i, r_i, w_i);
    sum_w += static_cast<double>(w_i);
  }
  if (sum_w <= 0.0) return NrError::invalid_input("squared-error deviance: all-zero (or non-positive) weights");
  // Rows are added in index order on one thread, so the same inputs always give the same total.
  return detail::deviance_to_f32(kName, SquaredErrorDevianceRule::finish(sum_sq));
}

Result<LeafGradHessSums> grad_hess_aggregate(F32s y, F32s raw, F32s weight, std::span<const std::uint32_t> rows,
                                             std::span<const std::uint8_t> leaf) {
  LeafGradHessSums sums;
  // Positions past the shorter of the two lists are ignored, so a leaf list shorter than rows
  // drops the trailing rows.
  const std::size_t k_end = std::min(rows.size(), leaf.size());
  for (std::size_t k = 0; k < k_end; ++k) {
    const std::size_t r = rows[k];
    // Only the listed rows are bounds-checked; the three lists are not compared.
    if (r >= y.size()) return NrError::internal("se grad_hess_aggregate y row escaped");
    if (r >= raw.size()) return NrError::internal("se grad_hess_aggregate raw row escaped");
    if (r >= weight.size()) return NrError::internal("se grad_hess_aggregate weight row escaped");
    RowGH gh;
    // Errors name the data row r, not the position k in the row list.
    if (!detail::checked_grad_hess(Rule{}, y[r], raw[r], weight[r], gh)) [[unlikely]] {
      return detail::row_failure(Rule{}, r, y[r], raw[r], weight[r]);
    }
    // Sums are built in double in position order, so the same rows and leaves always give the same
    // sums.
    sums.g_sum[leaf[k]] += static_cast<double>(gh.g);
    sums.h_sum[leaf[k]] += static_cast<double>(gh.h);
  }
  return sums;
}

}  // namespace norva::loss::squared_error
