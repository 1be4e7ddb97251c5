#pragma once
// The squared-error objective: identity link, any finite target. Its
// operations are one cheap pass each and run row by row on the calling thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error/error.hpp"
#include "core/loss/row_kernels.hpp"
#include "core/loss/types.hpp"

namespace norva::loss::squared_error {

/// The objective's name in messages.
inline constexpr std::string_view kName = "squared-error";

/// g = (r - y)·w, h = max(w, 1e-16).
Status grad_hess(F32s y, F32s raw, F32s weight, GradHess& out);
/// Refreshes out.g only, keeping the hessians of an earlier grad_hess; falls
/// back to grad_hess when out.h does not have one entry per row.
Status fill_grad_reusing_hessian(F32s y, F32s raw, F32s weight, GradHess& out);
/// Weighted mean of y - offset.
Result<double> init_score(F32s y, F32s weight, std::optional<F32s> offset);
/// Half the weighted residual sum of squares, 0.5·Σ w·(r - y)², as f32.
Result<float> deviance(F32s y, F32s raw, F32s weight);
/// Per-leaf sums over the listed rows only; `scratch` is not touched.
Result<LeafGradHessSums> grad_hess_aggregate(F32s y, F32s raw, F32s weight, std::span<const std::uint32_t> rows,
                                             std::span<const std::uint8_t> leaf);

}  // namespace norva::loss::squared_error
