#pragma once
// Checks of the per-row inputs of a model-level repair, run before any work
// so that no buffer is sized from a list the rows do not back. Every list
// must hold one entry per training row; the curvature weights every cell
// of the projections and must be finite and non-negative on every row; the
// target and the weights are read only by the re-anchoring, and only then
// are their values checked, the target also against the loss's domain.

#include <cstdint>
#include <optional>
#include <span>

#include "core/error/error.hpp"
#include "core/loss/loss.hpp"

namespace norva::monotone {

/// One entry per row in each list, in argument order h, y, weight, then the
/// offsets (named after the exposure they come from): shape mismatch
/// "{name} len {} != n_rows {}"; then every h finite and >= 0: invalid input
/// "h[{i}] must be finite and >= 0, got {v}" for the first bad row.
Status check_repair_rows(std::uint64_t n_rows, std::span<const double> h, std::span<const float> y,
                         std::span<const float> weight, std::optional<std::span<const float>> offsets);

/// The rows the re-anchoring reads: invalid input "reanchor y[{i}] must be
/// finite, got {v}" or "reanchor weight[{i}] must be finite and >= 0, got {w}"
/// for the first bad row (y before weight on one row); then, once every row
/// is finite, the loss's own domain check of the first target outside it, as
/// "poisson: y[{i}] must be >= 0, got {v}".
Status check_reanchor_rows(std::span<const float> y, std::span<const float> weight, const loss::Loss& loss);

}  // namespace norva::monotone
