#pragma once
// The row mass a reference measure weighs rows by: the product of a call's
// weights and exposures where both are given, else whichever is given.

#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"

namespace norva::data {

/// weight × exposure in f32 (shape mismatch "weight len {} != exposure len {}"
/// when the lengths differ), one of them alone, or nothing.
Result<std::optional<std::vector<float>>> combined_row_mass(std::optional<std::vector<float>> weight,
                                                            std::optional<std::vector<float>> exposure);

}  // namespace norva::data
