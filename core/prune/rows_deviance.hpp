#pragma once
// The deviance of listed rows of a scored design.

#include <cstddef>
#include <optional>
#include <span>

#include "core/error/error.hpp"
#include "core/loss/loss.hpp"

namespace norva::prune {

/// The loss deviance (widened to f64) of the listed rows, in list order, with
/// raw = f32(scores[r]) + offset[r] (0 past the offsets). The rows must lie
/// inside y, w and the scores.
Result<double> rows_deviance(std::span<const double> scores, std::span<const std::size_t> rows,
                             std::span<const float> y, std::span<const float> w,
                             std::optional<std::span<const float>> offset, const loss::Loss& loss);

}  // namespace norva::prune
