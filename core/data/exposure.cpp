/*
 * Checks exposure values and turns them into per-row natural-log offsets. compute_offset checks
 * the length, then every entry, and allocates only after both pass.
 */
#include <fmt/format.h>

#include <cmath>

#include "core/data/bin.hpp"
#include "core/util/checked.hpp"

namespace norva::data::exposure {

// Stops at the first bad entry; an empty span passes.
Status check_entries(std::span<const float> exposure) {
  for (float e : exposure) {
    // Refuses zeros of either sign, negatives, infinities and NaN.
    if (!std::isfinite(e) || !(e > 0.0f)) return NrError::invalid_input("exposure entries must be finite and > 0");
  }
  return {};
}

Result<std::vector<float>> compute_offset(std::span<const float> exposure, std::size_t n_rows) {
  if (exposure.size() != n_rows) {
    return NrError::shape_mismatch(fmt::format("exposure len {} != n_rows {}", exposure.size(), n_rows));
  }
  NR_TRY(check_entries(exposure));
  NR_ASSIGN_OR_RETURN(auto offset, util::try_alloc<float>(n_rows, "exposure offset"));
  // For example, exposure 1 gives offset 0 and exposure 0.5 gives about -0.693.
  for (std::size_t i = 0; i < n_rows; ++i) offset[i] = std::log(exposure[i]);  // f32 logarithm
  return offset;
}

}  // namespace norva::data::exposure
