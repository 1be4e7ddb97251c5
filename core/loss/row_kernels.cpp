/*
 * Builds the error values and length checks shared by the chunked row kernels, and finishes their
 * deviance folds. Messages name the objective and the list, with the row index and the offending
 * value formatted by util::num. The two row_error overloads differ only in calling the second list
 * "raw" or "mu". finish_deviance turns the per-chunk weight and deviance pairs into one f32 total,
 * refusing a zero weight total and a total the f32 conversion rejects.
 */
#include "core/loss/row_kernels.hpp"

#include <fmt/format.h>

#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/num_text.hpp"

namespace norva::loss::detail {
namespace {

// Templated on the second value's type, so a cached f64 mean is printed at its own width instead
// of being rounded to f32 first.
template <class S>
NrError row_error_named(RowFault fault, std::string_view name, std::string_view second_name, std::size_t i, float y,
                        S second, float w) {
  switch (fault) {
    case RowFault::Y: return not_finite(name, "y", i, y);
    case RowFault::Second: return not_finite(name, second_name, i, second);
    case RowFault::Weight: return bad_weight(name, i, w);
    case RowFault::None: break;
  }
  // Callers pass only a fault from row_fault that is not None, so this return marks a broken
  // precondition.
  return NrError::internal("row_error called on a valid row");
}

}  // namespace

NrError not_finite(std::string_view name, std::string_view list, std::size_t i, float v) {
  return NrError::invalid_input(fmt::format("{} {}[{}] must be finite, got {}", name, list, i, util::num(v)));
}

NrError not_finite(std::string_view name, std::string_view list, std::size_t i, double v) {
  return NrError::invalid_input(fmt::format("{} {}[{}] must be finite, got {}", name, list, i, util::num(v)));
}

NrError bad_weight(std::string_view name, std::size_t i, float w) {
  return NrError::invalid_input(fmt::format("{} weight[{}] must be finite and >= 0, got {}", name, i, util::num(w)));
}

NrError row_error(RowFault fault, std::string_view name, std::size_t i, float y, float raw, float w) {
  return row_error_named(fault, name, "raw", i, y, raw, w);
}

NrError row_error(RowFault fault, std::string_view name, std::size_t i, float y, double mu, float w) {
  return row_error_named(fault, name, "mu", i, y, mu, w);
}

NrError non_finite_gh(std::string_view name, std::size_t i, float g, float h) {
  return NrError::invalid_input(fmt::format("{} grad_hess row {} produced non-finite g/h: g={}, h={}", name, i,
                                            util::num(g), util::num(h)));
}

NrError length_mismatch(std::string_view name, std::string_view op, std::size_t n, std::string_view list,
                        std::size_t len) {
  return NrError::shape_mismatch(fmt::format("{} {}: y={}, {}={}", name, op, n, list, len));
}

// The second list is checked before the weights, so when both are wrong only the second list's
// mismatch is reported.
Status check_lengths(std::string_view name, std::string_view op, std::size_t n, std::string_view second,
                     std::size_t second_len, std::size_t weight_len) {
  if (second_len != n) return length_mismatch(name, op, n, second, second_len);
  if (weight_len != n) return length_mismatch(name, op, n, "weight", weight_len);
  return {};
}

Status check_init_lengths(std::string_view name, std::size_t n, std::size_t weight_len,
                          std::optional<F32s> offset) {
  if (weight_len != n) return length_mismatch(name, "init_score", n, "weight", weight_len);
  if (offset && offset->size() != n) return length_mismatch(name, "init_score", n, "offset", offset->size());
  return {};
}

// The gradients are sized first; if that resize fails, the hessian list keeps its old size.
Status size_grad_hess(GradHess& out, std::size_t n) {
  NR_TRY(util::try_resize(out.g, n, "gradient buffer"));
  return util::try_resize(out.h, n, "hessian buffer");
}

Result<float> deviance_to_f32(std::string_view name, double d) {
  // The message names both refusals: a NaN or infinite total, and a finite double too large to be
  // represented as f32.
  if (!util::fits_f32(d)) {
    return NrError::invalid_input(
        fmt::format("{} deviance is not finite/representable as f32: {}", name, util::num(d)));
  }
  return static_cast<float>(d);
}

Result<float> finish_deviance(std::string_view name, const std::vector<FoldPair>& pairs) {
  // Left to right in chunk order: the chunk layout depends only on the row
  // count, so the total does not depend on how the chunks were scheduled.
  FoldPair total;
  for (const FoldPair& p : pairs) {
    total.w += p.w;
    total.d += p.d;
  }
  // Weights are checked to be finite and >= 0 on every row, so a total <= 0 here means every row
  // weight was zero. One positive weight anywhere is enough to pass.
  if (total.w <= 0.0) return NrError::invalid_input(fmt::format("{} deviance: all-zero weights", name));
  return deviance_to_f32(name, total.d);
}

}  // namespace norva::loss::detail
