#pragma once
// One axis of an effect table or factored effect: the raw feature, its merged
// borders and the axis extent in the table's tensors.
//
//   plain axis:  cells = borders + 2   (cell 0 missing, then the intervals)
//   joint axis:  cells = the joint categorical axis's cell count; the
//                channels' encoding ids are kept in channel order
//   banded axis: cells = band count; band_of maps every merged cell
//                (cell 0 included) to its band, and the tensors are indexed
//                by band along this axis

#include <cstdint>
#include <optional>
#include <vector>

#include "core/data/ids.hpp"

namespace norva::explain {

struct AxisId {
  std::uint32_t raw = 0;
  std::vector<float> borders;
  std::uint32_t cells = 0;
  std::optional<std::vector<TsEncodingId>> joint_channels;
  std::optional<std::vector<std::uint32_t>> band_of;

  /// The merged borders at which the band changes, ascending; nothing unless
  /// this is a banded plain axis with one band per merged cell and bands that
  /// never decrease along the interval cells.
  std::optional<std::vector<float>> band_borders() const;

  friend bool operator==(const AxisId&, const AxisId&) = default;
};

}  // namespace norva::explain
