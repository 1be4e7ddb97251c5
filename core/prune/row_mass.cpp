/*
 * Derives the row mass for the exposure-marginals measure, and turns exposures into log offsets
 * after refusing any that is not finite and positive.
 */
#include "core/prune/row_mass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/util/checked.hpp"
#include "core/util/num_text.hpp"

namespace norva::prune {

std::optional<std::vector<float>> measure_mass(const explain::RefMeasure& measure, std::span<const float> w,
                                               std::optional<std::span<const float>> offset) {
  if (measure.tag != explain::RefMeasure::Tag::ExposureMarginals) return std::nullopt;
  if (!offset) return std::vector<float>(w.begin(), w.end());
  // The result is shortened to the shorter of w and offset, not padded, so rows past it get no
  // mass.
  const std::size_t n = std::min(w.size(), offset->size());
  std::vector<float> mass(n);
  for (std::size_t i = 0; i < n; ++i) mass[i] = std::exp((*offset)[i]) * w[i];
  return mass;
}

Status check_exposure(std::size_t row, float exposure) {
  if (std::isfinite(exposure) && exposure > 0.0f) return {};
  return NrError::invalid_input(
      fmt::format("exposure[{}] must be finite and > 0, got {}", row, util::num_text(exposure)));
}

Result<std::vector<float>> offsets_from_exposure(std::span<const float> exposure) {
  // Every row is checked before anything is allocated, so a bad exposure fails without allocating.
  for (std::size_t i = 0; i < exposure.size(); ++i) NR_TRY(check_exposure(i, exposure[i]));
  // An allocation failure from try_alloc comes back through the Result.
  NR_ASSIGN_OR_RETURN(std::vector<float> offset, util::try_alloc<float>(exposure.size(), "exposure offset"));
  for (std::size_t i = 0; i < exposure.size(); ++i) offset[i] = std::log(exposure[i]);  // f32 logarithm
  return offset;
}

}  // namespace norva::prune
