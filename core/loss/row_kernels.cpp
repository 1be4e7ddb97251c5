#include "core/loss/row_kernels.hpp"

#include <fmt/format.h>

#include <new>
#include <stdexcept>

#include "core/util/float.hpp"
#include "core/util/num_text.hpp"

namespace norva::loss::detail {

NrError not_finite(std::string_view name, std::string_view list, std::size_t i, float v) {
  return NrError::invalid_input(fmt::format("{} {}[{}] must be finite, got {}", name, list, i, util::num(v)));
}

NrError mu_not_finite(std::string_view name, std::size_t i, double v) {
  return NrError::invalid_input(fmt::format("{} mu[{}] must be finite, got {}", name, i, util::num(v)));
}

NrError bad_weight(std::string_view name, std::size_t i, float w) {
  return NrError::invalid_input(fmt::format("{} weight[{}] must be finite and >= 0, got {}", name, i, util::num(w)));
}

NrError row_error(RowFault fault, std::string_view name, std::size_t i, float y, float r, float w) {
  switch (fault) {
    case RowFault::Y: return not_finite(name, "y", i, y);
    case RowFault::Raw: return not_finite(name, "raw", i, r);
    case RowFault::Weight: return bad_weight(name, i, w);
    case RowFault::None: break;
  }
  return NrError::internal("row_error called on a valid row");
}

NrError non_finite_gh(std::string_view name, std::size_t i, float g, float h) {
  return NrError::invalid_input(fmt::format("{} grad_hess row {} produced non-finite g/h: g={}, h={}", name, i,
                                            util::num(g), util::num(h)));
}

NrError length_mismatch(std::string_view name, std::string_view op, std::size_t n, std::string_view list,
                        std::size_t len) {
  return NrError::shape_mismatch(fmt::format("{} {}: y={}, {}={}", name, op, n, list, len));
}

Status check_lengths(std::string_view name, std::string_view op, std::size_t n, std::string_view second,
                     std::size_t second_len, std::size_t weight_len) {
  if (second_len != n) return length_mismatch(name, op, n, second, second_len);
  if (weight_len != n) return length_mismatch(name, op, n, "weight", weight_len);
  return {};
}

Status size_grad_hess(GradHess& out, std::size_t n) {
  try {
    out.g.resize(n);
  } catch (const std::bad_alloc&) {
    return NrError::internal("gradient buffer allocation failed");
  } catch (const std::length_error&) {
    return NrError::internal("gradient buffer allocation failed");
  }
  try {
    out.h.resize(n);
  } catch (const std::bad_alloc&) {
    return NrError::internal("hessian buffer allocation failed");
  } catch (const std::length_error&) {
    return NrError::internal("hessian buffer allocation failed");
  }
  return {};
}

Result<float> deviance_to_f32(std::string_view name, double d) {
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
  if (total.w <= 0.0) return NrError::invalid_input(fmt::format("{} deviance: all-zero weights", name));
  return deviance_to_f32(name, total.d);
}

}  // namespace norva::loss::detail
