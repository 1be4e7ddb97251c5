#pragma once
// The row mass of a pruning call's reference measure, and the per-row
// offsets of a caller's exposures.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/ref_measure.hpp"

namespace norva::prune {

/// Only under the exposure marginals: with an offset, exp(offset[i]) × w[i]
/// in f32 over min(|w|, |offset|) rows; without one, a copy of w. No mass
/// under every other measure.
std::optional<std::vector<float>> measure_mass(const explain::RefMeasure& measure, std::span<const float> w,
                                               std::optional<std::span<const float>> offset);

/// Invalid input "exposure[{}] must be finite and > 0, got {}" naming `row`
/// unless `exposure` is finite and > 0.
Status check_exposure(std::size_t row, float exposure);

/// ln(exposure) per row in f32. An exposure that is not finite and > 0 would
/// become an offset of -inf or NaN that poisons every later sum, so it is
/// refused (check_exposure) at the first such row.
Result<std::vector<float>> offsets_from_exposure(std::span<const float> exposure);

}  // namespace norva::prune
