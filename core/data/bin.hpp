#pragma once
// Binning of values under a border grid, and training-time binning of numeric
// columns (no categorical columns).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/data/grid.hpp"

namespace norva::data::bin {

/// Number of the n ascending borders strictly below v (v not NaN), by a
/// branch-free bisection.
std::size_t borders_below(const float* borders, std::size_t n, float v);

/// The bin of one value: NaN → missing_bin, else 1 + borders strictly below.
Result<std::uint8_t> bin(float value, const BorderGrid& grid);

/// One bin per value, in order; stops at the first failure.
Result<std::vector<std::uint8_t>> bin_values(std::span<const float> values, const BorderGrid& grid);

/// Builds one grid per column (in parallel) and bins every column.
Result<BinnedMatrix> bin_columns(std::span<const std::vector<float>> columns,
                                 std::optional<std::span<const float>> weights, const BinConfig& config,
                                 std::uint64_t seed);

}  // namespace norva::data::bin

namespace norva::data::exposure {

/// Invalid input "exposure entries must be finite and > 0" unless every
/// entry is finite and above zero: zeros of either sign, negatives,
/// infinities and NaN fail.
Status check_entries(std::span<const float> exposure);

/// Per-row offsets ln(exposure), computed in f32, after check_entries.
Result<std::vector<float>> compute_offset(std::span<const float> exposure, std::size_t n_rows);

}  // namespace norva::data::exposure
