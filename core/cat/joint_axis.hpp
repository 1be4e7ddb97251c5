#pragma once
// One table axis for a raw categorical feature with several channels: each
// distinct tuple of channel bins that a training label produces is a cell,
// cell 0 stands for a missing value, and the tuple of the channels' base
// encodings (what an unseen label produces) always has a cell.

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/cat/queries.hpp"
#include "core/cat/types.hpp"
#include "core/data/grid.hpp"
#include "core/error/error.hpp"

namespace norva::cat {

/// Byte-wise order of bin tuples (a proper prefix first); looks spans up
/// without building a key.
struct BinTupleLess {
  using is_transparent = void;
  bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

struct JointCatAxis {
  std::vector<ChannelAxis> channels;
  std::vector<std::vector<std::uint8_t>> cell_to_tuple;
  std::vector<std::pair<std::string, std::uint32_t>> label_cells;
  std::map<std::vector<std::uint8_t>, std::uint32_t, BinTupleLess> tuple_to_cell;
  std::uint32_t n_cells = 0;

  /// Joins the channels of `raw` (at least two) into one axis.
  static Result<JointCatAxis> build(FeatureId raw, std::vector<ChannelAxis> channels,
                                    std::span<const data::BorderGrid> grids, std::span<const CatEncoder> encoders);

  /// The cell of one row's channel bins (one per channel, in channel order).
  Result<std::uint32_t> cell_for_channel_bins(std::span<const std::uint8_t> bins) const;
};

}  // namespace norva::cat
