#pragma once
// The shared check of an optional per-row mass: one finite, non-negative
// value per row. `op` names the operation in the messages ("explain",
// "weight", "support", "recentre", "joint variance").

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/error/error.hpp"

namespace norva::explain {

/// No mass passes; otherwise "{op} mass len {} != n_rows {}" (shape mismatch)
/// or "{op} mass row {} must be finite and >= 0, got {}" for the first bad row.
Status validate_mass(std::string_view op, std::optional<std::span<const float>> mass, std::size_t n_rows);

}  // namespace norva::explain
