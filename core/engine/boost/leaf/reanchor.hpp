#pragma once
// Intercept re-anchoring after a model's trees changed.
//
// * reanchor_delta: the intercept shift that makes the weighted prediction
//   total match the weighted observed total (closed form for the identity
//   and log links, bisection for the logit link).
// * fit_affine_reanchor: a ridge-penalised Newton fit of raw' = a·raw + b on
//   the holdout rows, returned only when it improves the holdout objective.

#include <cstdint>
#include <optional>
#include <span>

#include "core/error/error.hpp"
#include "core/loss/loss.hpp"
#include "core/loss/types.hpp"

namespace norva::engine::boost {

/// The affine map raw' = a·(raw − offset) + b + offset.
struct AffineMap {
  double a = 1.0;
  double b = 0.0;
  friend bool operator==(const AffineMap&, const AffineMap&) = default;
};

/// The f64 shift to add to the intercept. `raw` excludes the offset; W sums
/// every weight, Y the first min(|w|, |y|) rows, predictions the first
/// min(|w|, |raw|) rows, which a given offset must cover.
Result<double> reanchor_delta(loss::Link link, std::span<const float> y, std::span<const float> w,
                              std::span<const float> raw, std::optional<std::span<const float>> offset);

/// The affine map fitted on the holdout `rows`, or none when the fit is
/// degenerate or not worth applying. `raw` includes the offset; every row
/// must lie inside every given list. No rows: none, without calling the loss.
Result<std::optional<AffineMap>> fit_affine_reanchor(const loss::Loss& loss, std::span<const float> y,
                                                     std::span<const float> raw, std::span<const float> w,
                                                     std::optional<std::span<const float>> offset,
                                                     std::span<const std::uint32_t> rows);

}  // namespace norva::engine::boost
