#include "core/explain/axis_id.hpp"

namespace norva::explain {

std::optional<std::vector<float>> AxisId::band_borders() const {
  if (!band_of || joint_channels || band_of->size() != borders.size() + 2) return std::nullopt;
  const std::vector<std::uint32_t>& band = *band_of;
  std::vector<float> out;
  // Border j separates interval cells j + 1 and j + 2; the missing cell 0
  // takes no part.
  for (std::size_t j = 0; j < borders.size(); ++j) {
    if (band[j + 2] < band[j + 1]) return std::nullopt;
    if (band[j + 2] != band[j + 1]) out.push_back(borders[j]);
  }
  return out;
}

}  // namespace norva::explain
