/*
 * Builds, checks and applies the maps from a row's u8 model bins to one merged cell per raw
 * feature. build_cell_maps_for walks raw ids 0 .. R-1, where R is one past the largest raw id in
 * the provenance. A feature binned on one axis gets a Plain map, built from its merged grid and
 * that axis's model grid. A feature spread over several channel axes gets a JointCat map.
 * check_cell_map_matrix confirms that a matrix's columns, grids and provenance line up,
 * fill_row_cells maps one row at a time, and column_cells maps whole columns with one parallel
 * task per map; all of them only read the maps.
 */
#include "core/scoring/cell_maps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "core/cat/queries.hpp"
#include "core/util/checked.hpp"
#include "core/util/num_text.hpp"
#include "core/util/parallel.hpp"

namespace norva::scoring {

namespace {

/// One plus the largest raw id named by the provenance (0 when empty).
std::size_t raw_feature_count(std::span<const AxisProvenance> provenance) {
  std::size_t r = 0;
  // Example: raw ids 0, 2, 2 give 3, so raw id 1 still gets a slot although no axis names it, and
  // build_cell_maps_for then fails on it with "has no axis".
  for (const AxisProvenance& p : provenance) r = std::max<std::size_t>(r, std::size_t{p.raw.value} + 1);
  return r;
}

Result<RawCellMap::Plain> plain_map(const data::BorderGrid& merged, const data::BorderGrid& grid, std::size_t a) {
  // Bin 0 is taken as the missing bin on both grids, and the cell loop below relies on that by
  // sending model bin 0 to merged cell 0.
  if (merged.missing_bin != 0 || grid.missing_bin != 0) {
    return NrError::invalid_input(fmt::format("axis {} missing_bin must be 0 for table scoring", a));
  }
  // With zero bins the map would be empty, or every cell would fail the range check below, so the
  // cause is reported here instead.
  if (merged.n_bins == 0 || grid.n_bins == 0) return NrError::invalid_input(fmt::format("axis {} has zero bins", a));
  // Model position of every merged border: the first model border with the
  // same bit pattern (so 0.0 and -0.0 are different borders).
  std::vector<std::size_t> position;
  position.reserve(merged.borders.size());
  for (const float m : merged.borders) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(m);
    std::size_t k = 0;
    while (k < grid.borders.size() && std::bit_cast<std::uint32_t>(grid.borders[k]) != bits) ++k;
    if (k == grid.borders.size()) {
      return NrError::invalid_input(
          fmt::format("merged border {} for axis {} is absent from model grid", util::num(m), a));
    }
    position.push_back(k);
  }
  // Model bin b >= 1 holds the values above model borders 0 .. b-2, so its
  // merged cell counts the merged borders among those.
  RawCellMap::Plain out;
  out.axis = a;
  out.cell_of_bin.reserve(grid.n_bins);
  // Example: model borders [1, 2, 3] and merged borders [2] give position [1], and model bins 0 ..
  // 4 map to cells 0, 1, 1, 2, 2, because bin 3 is the first whose b-2 reaches position 1.
  for (std::size_t b = 0; b < grid.n_bins; ++b) {
    std::uint32_t cell = 0;
    if (b > 0) {
      cell = 1;
      for (const std::size_t p : position) cell += (b >= 2 && p <= b - 2) ? 1 : 0;
    }
    // Each entry must name a bin of the merged grid; in the example above, 3 merged bins let cells
    // 0 .. 2 pass.
    if (cell >= merged.n_bins) {
      return NrError::invalid_input(
          fmt::format("axis {} model bin {} maps to merged cell {}, outside {}", a, b, cell, merged.n_bins));
    }
    out.cell_of_bin.push_back(cell);
  }
  return out;
}

}  // namespace

Result<std::vector<RawCellMap>> build_cell_maps_for(std::span<const data::BorderGrid> merged_grids,
                                                    std::span<const cat::CatEncoder> encoders,
                                                    std::span<const data::BorderGrid> grids,
                                                    std::span<const AxisProvenance> provenance) {
  // Both spans are indexed by binned axis, and provenance[a].raw names the raw feature that axis a
  // belongs to.
  if (grids.size() != provenance.size()) {
    return NrError::shape_mismatch(fmt::format(
        "{} grid(s) but {} provenance entries — both must be axis-indexed and equal", grids.size(), provenance.size()));
  }
  const std::size_t R = raw_feature_count(provenance);
  // There is one merged grid per raw id, indexed by the id itself, and that includes ids that no
  // axis names.
  if (merged_grids.size() != R) {
    return NrError::shape_mismatch(fmt::format("table bank has {} merged grid(s), matrix provenance implies {} raw feature(s)",
                                               merged_grids.size(), R));
  }
  std::vector<RawCellMap> maps;
  maps.reserve(R);
  // The output keeps raw-id order, so maps[r] is the map of raw id r.
  for (std::size_t r = 0; r < R; ++r) {
    // FeatureId holds a u32, so a larger index cannot be formed.
    if (r > std::numeric_limits<std::uint32_t>::max()) {
      return NrError::internal("raw feature index exceeded u32 building cell maps");
    }
    const FeatureId raw{static_cast<std::uint32_t>(r)};
    const std::vector<std::size_t> axes = data::axes_for_raw(provenance, raw);
    if (r >= merged_grids.size()) return NrError::internal(fmt::format("merged grid missing raw feature {}", r));
    // Two or more axes for one raw id mean a channel-encoded categorical feature. Its cell comes
    // from the joint axis built with the encoders, and its merged grid is not read.
    if (axes.size() >= 2) {
      NR_ASSIGN_OR_RETURN(cat::JointCatAxis joint,
                          cat::JointCatAxis::build(raw, cat::channel_axes_for_raw(provenance, raw), grids, encoders));
      maps.push_back(RawCellMap{RawCellMap::JointCat{std::move(joint)}});
      continue;
    }
    if (axes.empty()) return NrError::internal(fmt::format("raw feature {} has no axis", r));
    // Exactly one axis is left here, and plain_map reports its errors under that axis number.
    const std::size_t a = axes.front();
    if (a >= grids.size()) return NrError::internal(fmt::format("matrix missing grid for axis {}", a));
    NR_ASSIGN_OR_RETURN(RawCellMap::Plain plain, plain_map(merged_grids[r], grids[a], a));
    maps.push_back(RawCellMap{std::move(plain)});
  }
  return maps;
}

Status check_cell_map_matrix(const data::BinnedMatrix& matrix) {
  if (matrix.columns.size() != matrix.grids.size() || matrix.grids.size() != matrix.provenance.size()) {
    return NrError::shape_mismatch(fmt::format(
        "matrix has {} data column(s), {} grid(s), {} provenance entries — all three must be axis-indexed and equal",
        matrix.columns.size(), matrix.grids.size(), matrix.provenance.size()));
  }
  // Only lengths are checked here; bin values are checked against each map when rows are mapped.
  for (std::size_t c = 0; c < matrix.columns.size(); ++c) {
    if (matrix.columns[c].size() != matrix.n_rows) {
      return NrError::shape_mismatch(
          fmt::format("matrix column {} len {} != n_rows {}", c, matrix.columns[c].size(), matrix.n_rows));
    }
  }
  return {};
}

namespace {

// Gathers the row's bin from each channel's axis into scratch in channel order and asks the joint
// axis for the cell of that tuple. scratch must hold at least one byte per channel, and only the
// first channels.size() bytes are passed on.
Result<std::uint32_t> joint_row_cell(std::span<const std::vector<std::uint8_t>> columns, const cat::JointCatAxis& joint,
                                     std::size_t row, std::span<std::uint8_t> scratch) {
  for (std::size_t c = 0; c < joint.channels.size(); ++c) {
    const std::size_t axis = joint.channels[c].axis;
    if (axis >= columns.size()) return NrError::internal("joint channel axis escaped matrix columns");
    if (row >= columns[axis].size()) return NrError::internal("joint channel row escaped column");
    scratch[c] = columns[axis][row];
  }
  return joint.cell_for_channel_bins(scratch.first(joint.channels.size()));
}

}  // namespace

Status fill_row_cells(std::span<const std::vector<std::uint8_t>> columns, std::span<const RawCellMap> maps,
                      std::size_t row, std::span<std::uint32_t> out) {
  // Extra maps or extra out slots are ignored; for example, 5 maps and 3 slots fill features 0 ..
  // 2 only.
  const std::size_t n = std::min(maps.size(), out.size());
  // Channel ids are one byte, so a joint feature rarely has more channels
  // than the stack buffer holds.
  std::array<std::uint8_t, 256> stack_bins;
  // This buffer grows only for a joint feature with more than 256 channels and is reused by later
  // ones.
  std::vector<std::uint8_t> heap_bins;
  for (std::size_t i = 0; i < n; ++i) {
    if (const RawCellMap::Plain* plain = maps[i].plain()) {
      if (plain->axis >= columns.size() || row >= columns[plain->axis].size()) {
        return NrError::internal("validated binned row escaped column");
      }
      const std::uint8_t b = columns[plain->axis][row];
      if (b >= plain->cell_of_bin.size()) {
        return NrError::invalid_input(fmt::format("raw feature {} bin {} outside cell map", i, b));
      }
      out[i] = plain->cell_of_bin[b];
    } else {
      const cat::JointCatAxis& joint = maps[i].joint_cat()->joint;
      std::span<std::uint8_t> bins(stack_bins.data(), stack_bins.size());
      if (joint.channels.size() > stack_bins.size()) {
        heap_bins.resize(joint.channels.size());
        bins = heap_bins;
      }
      // bins is either the stack span or heap_bins, and joint_row_cell writes only its first
      // channel-count bytes.
      NR_ASSIGN_OR_RETURN(out[i], joint_row_cell(columns, joint, row, bins));
    }
  }
  return {};
}

Result<std::vector<std::vector<std::uint32_t>>> column_cells(std::span<const RawCellMap> maps,
                                                             const data::BinnedMatrix& matrix) {
  const std::size_t n = matrix.n_rows;
  const std::span<const std::vector<std::uint8_t>> columns = matrix.columns;
  // One task per map, each producing n cells. The lambda only reads the shared maps and columns
  // and writes its own vector.
  return util::parallel_map(maps.size(), [&](std::size_t i) -> Result<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> cells;
    NR_TRY(util::try_resize(cells, n, "column cells"));
    if (const RawCellMap::Plain* plain = maps[i].plain()) {
      // The column length is checked once here, so the row loop needs no per-row bound check.
      if (plain->axis >= columns.size() || columns[plain->axis].size() < n) {
        return NrError::internal("validated binned row escaped column");
      }
      const std::vector<std::uint8_t>& col = columns[plain->axis];
      for (std::size_t r = 0; r < n; ++r) {
        const std::uint8_t b = col[r];
        if (b >= plain->cell_of_bin.size()) {
          return NrError::invalid_input(fmt::format("raw feature {} bin {} outside cell map", i, b));
        }
        cells[r] = plain->cell_of_bin[b];
      }
      return cells;
    }
    const cat::JointCatAxis& joint = maps[i].joint_cat()->joint;
    // Every channel column is checked up front for the same reason, and scratch is allocated once
    // per map rather than once per row.
    for (const cat::ChannelAxis& ch : joint.channels) {
      if (ch.axis >= columns.size() || columns[ch.axis].size() < n) {
        return NrError::internal("joint channel axis escaped matrix columns");
      }
    }
    std::vector<std::uint8_t> scratch(joint.channels.size());
    for (std::size_t r = 0; r < n; ++r) {
      NR_ASSIGN_OR_RETURN(cells[r], joint_row_cell(columns, joint, r, scratch));
    }
    return cells;
  });
}

}  // namespace norva::scoring
