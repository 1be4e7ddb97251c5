/*
 * Checks an optional per-row mass column. An absent mass passes, and a length that differs from
 * the row count is a shape mismatch. Otherwise the scan stops at the first row that is NaN,
 * infinite or negative.
 */
#include "core/explain/mass_check.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/util/num_text.hpp"

namespace norva::explain {

Status validate_mass(std::string_view op, std::optional<std::span<const float>> mass, std::size_t n_rows) {
  if (!mass) return {};
  if (mass->size() != n_rows) {
    return NrError::shape_mismatch(fmt::format("{} mass len {} != n_rows {}", op, mass->size(), n_rows));
  }
  for (std::size_t r = 0; r < mass->size(); ++r) {
    const float m = (*mass)[r];
    if (!(std::isfinite(m) && m >= 0.0f)) {
      return NrError::invalid_input(
          fmt::format("{} mass row {} must be finite and >= 0, got {}", op, r, util::num(m)));
    }
  }
  return {};
}

}  // namespace norva::explain
