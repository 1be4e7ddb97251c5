#pragma once
// Cell maps: from a row's model bins (one u8 per binned axis) to its merged
// cell on every raw feature.
//
//   raw feature with one binned axis a:   cell = cell_of_bin[bin[a]]       (Plain)
//   raw feature with two or more axes:    cell = joint cell of the channel
//                                         bins, in channel order           (JointCat)
//
// Maps are built once per call (or once per model object by the serving
// cache) and only read afterwards; any number of threads may share them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/cat/joint_axis.hpp"
#include "core/cat/types.hpp"
#include "core/data/binned.hpp"
#include "core/data/grid.hpp"
#include "core/data/ids.hpp"
#include "core/error/error.hpp"

namespace norva::scoring {

struct RawCellMap {
  /// One binned axis: entry b is the merged cell of model bin b.
  struct Plain {
    std::vector<std::uint32_t> cell_of_bin;  // one entry per bin of the axis's grid
    std::size_t axis = 0;
  };
  /// A categorical feature encoded by several channels.
  struct JointCat {
    cat::JointCatAxis joint;
  };
  std::variant<Plain, JointCat> map;

  const Plain* plain() const { return std::get_if<Plain>(&map); }
  const JointCat* joint_cat() const { return std::get_if<JointCat>(&map); }
};

/// A model's maps with copies of everything they were built from, so that a
/// scorer can prove they still belong to the model it scores.
struct CellMaps {
  std::vector<RawCellMap> maps;  // one per raw feature
  std::vector<data::BorderGrid> merged_grids;
  std::vector<data::BorderGrid> grids;
  std::vector<AxisProvenance> provenance;
  std::vector<cat::CatEncoder> cat_encoders;
};

/// One map per raw feature: from the bank's merged grids, the encoders and
/// the grids and provenance of the binned axes.
Result<std::vector<RawCellMap>> build_cell_maps_for(std::span<const data::BorderGrid> merged_grids,
                                                    std::span<const cat::CatEncoder> encoders,
                                                    std::span<const data::BorderGrid> grids,
                                                    std::span<const AxisProvenance> provenance);

/// The matrix can be mapped column by column and row by row: as many columns
/// as grids and provenance entries, every column n_rows long.
Status check_cell_map_matrix(const data::BinnedMatrix& matrix);

/// Writes the merged cell of raw feature i into out[i] for every i below
/// min(maps, out). On failure the entries already written stay written.
Status fill_row_cells(std::span<const std::vector<std::uint8_t>> columns, std::span<const RawCellMap> maps,
                      std::size_t row, std::span<std::uint32_t> out);

/// The merged cell of every row, one list per map; maps run in parallel.
Result<std::vector<std::vector<std::uint32_t>>> column_cells(std::span<const RawCellMap> maps,
                                                             const data::BinnedMatrix& matrix);

}  // namespace norva::scoring
