#pragma once
// The per-row inputs of a pruning or keep-set call, checked before any work:
// one entry per design row, and, on every row the call reads, the values a
// fit accepts. Unchecked, a NaN weight or target turns a re-anchoring total
// into NaN, which reads as "no shift", and a bad row inside a fold would be
// named by its place in the fold instead of its design row.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/error/error.hpp"
#include "core/loss/loss.hpp"

namespace norva::prune {

/// Shape mismatch "{name} len {} != n_rows {}" unless len == n_rows.
Status check_row_length(std::string_view name, std::size_t len, std::size_t n_rows);

/// check_row_length for y, then weight, then the
/// offsets when given, which are named "exposure" after what they are the
/// logarithm of.
Status check_row_lengths(std::size_t n_rows, std::span<const float> y, std::span<const float> w,
                         std::optional<std::span<const float>> offset);

/// The loss's row checks (`Loss::check_row`) on the listed rows in list
/// order, or on every row when `rows` is absent, each row named by its index
/// in y. The lists must hold every listed row (check_row_lengths and the
/// caller's own range check first).
Status check_row_values(const loss::Loss& loss, std::span<const float> y, std::span<const float> w,
                        std::optional<std::span<const float>> offset,
                        std::optional<std::span<const std::size_t>> rows);

}  // namespace norva::prune
