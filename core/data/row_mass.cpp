/*
 * Combines optional per-row weights and exposures into one optional row mass. When both are given,
 * it multiplies them element by element inside the moved-in weight vector.
 */
#include "core/data/row_mass.hpp"

#include <fmt/format.h>

#include <utility>

namespace norva::data {

Result<std::optional<std::vector<float>>> combined_row_mass(std::optional<std::vector<float>> weight,
                                                            std::optional<std::vector<float>> exposure) {
  if (weight && exposure) {
    if (weight->size() != exposure->size()) {
      return NrError::shape_mismatch(
          fmt::format("weight len {} != exposure len {}", weight->size(), exposure->size()));
    }
    // The product overwrites the weight vector in place, so the result reuses the storage the
    // caller moved in.
    for (std::size_t i = 0; i < weight->size(); ++i) (*weight)[i] *= (*exposure)[i];
    return weight;
  }
  if (weight) return weight;
  return exposure;
}

}  // namespace norva::data
