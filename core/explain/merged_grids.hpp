#pragma once
// Merged grids: per raw feature, the cells every table axis, support tensor,
// reference weight list and cell map is indexed by.
//
// A plain axis keeps only the model borders some tree splits on. With merged
// borders m0 < m1 < .. < m(B-1):
//
//   cell 0      missing
//   cell 1      v <= m0          (every present value when B = 0)
//   cell n      m(n-2) < v <= m(n-1),  2 <= n <= B
//   cell B+1    v > m(B-1)
//
// Merged borders are a subset of the model grid's borders (border k of the
// model grid separates model bins k+1 and k+2), so every model bin lies in
// one merged cell. Example: model borders [0.5, 1.5, 2.5, 3.5] with merged
// border indices [1, 3] give
//
//   model bin   0  1  2  3  4  5
//   merged cell 0  1  1  2  2  3
//
// A categorical raw feature encoded by two or more channels has a joint axis
// instead: cell 0 is all channels missing, the other cells are the channel
// bin combinations seen at fit time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cat/joint_axis.hpp"
#include "core/data/binned.hpp"
#include "core/data/grid.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/axis_id.hpp"

namespace norva::explain {

struct MergedAxis {
  std::vector<float> borders;             // merged borders, ascending
  std::vector<std::size_t> border_index;  // per merged border, its index in the model grid
  std::optional<cat::JointCatAxis> joint;  // only for a raw feature with several binned axes
  std::size_t model_axis = 0;             // the binned axis a plain axis merges; 0 when joint
  std::uint16_t n_bins = 0;               // that model grid's bin count; 0 when joint

  bool is_joint() const { return joint.has_value(); }
  /// Merged cell count: borders + 2 on a plain axis, the joint cell count on a joint axis.
  std::uint64_t cell_count() const;

  /// The merged cell of a model bin (plain axes only).
  Result<std::uint32_t> model_bin_to_cell(std::uint8_t bin) const;
  /// The merged cell of every model bin 0 .. n_bins - 1.
  Result<std::vector<std::uint32_t>> bin_to_cell_map() const;
  /// The merged cell of every row of `matrix`, in row order.
  Result<std::vector<std::uint32_t>> cell_for_every_row(const data::BinnedMatrix& matrix) const;
  /// The model bin standing for a merged cell when trees are evaluated there
  /// (plain axes only): the first model bin above the cell's lower border.
  Result<std::uint8_t> rep_model_bin(std::size_t cell) const;
  /// The representative bin of a merged cell on one binned axis of this raw feature.
  Result<std::uint8_t> rep_model_bin_for_axis(std::size_t cell, std::size_t model_axis) const;
  /// Writes the representative bins of a merged cell into a row of bins (one
  /// per binned axis); on failure the row is unchanged.
  Status write_rep_bins(std::size_t cell, std::span<std::uint8_t> bins) const;
  /// The binned axes write_rep_bins may write: the merged model axis, or the
  /// axis of every channel of a joint axis.
  std::vector<std::size_t> rep_axes() const;
};

struct MergedGrids {
  std::vector<MergedAxis> axes;  // indexed by raw feature id
  std::size_t n_axes = 0;        // binned axes of the design the grids map from

  /// The merged grids of a boosted model: per raw feature, the borders its
  /// trees split on, or the joint axis of a multi-channel categorical feature.
  static Result<MergedGrids> from_model(const engine::Model& model);
  /// Merged grids rebuilt from a bank's stored grids (one per raw feature).
  static MergedGrids from_border_grids(std::span<const data::BorderGrid> grids);

  /// The table axis of one raw feature.
  Result<AxisId> axis_id(std::uint32_t raw) const;
};

}  // namespace norva::explain
