/*
 * Turns an optional per-feature array of -1, 0 and 1 into the keyed monotone map and skips zeros;
 * an absent array gives an empty map.
 */
#include "core/constraints/monotone_map.hpp"

#include <fmt/format.h>

namespace norva::constraints {

std::string monotone_key(std::size_t index) { return fmt::format("f{}", index); }

Result<MonotoneMap> build_monotone_map(std::optional<std::span<const std::int8_t>> monotone, std::size_t n_features) {
  MonotoneMap map;
  if (!monotone) return map;
  if (monotone->size() != n_features) {
    return NrError::shape_mismatch(fmt::format("monotone len {} != n_features {}", monotone->size(), n_features));
  }
  for (std::size_t i = 0; i < monotone->size(); ++i) {
    const std::int8_t v = (*monotone)[i];
    // Zero means unconstrained, so that feature gets no entry.
    if (v == 0) continue;
    if (v != 1 && v != -1) {
      return NrError::invalid_config(fmt::format("monotone[{}] must be -1, 0, or 1, got {}", i, static_cast<int>(v)));
    }
    // Each index occurs once, so emplace never meets an existing key.
    map.emplace(monotone_key(i), v == 1 ? MonoSign::NonDecreasing : MonoSign::NonIncreasing);
  }
  return map;
}

}  // namespace norva::constraints
