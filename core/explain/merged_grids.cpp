/*
 * Builds one merged axis per raw feature and maps model bins and rows onto its cells: the missing
 * bin, then the intervals between borders that some tree split actually uses. from_model groups
 * provenance positions by raw id and collects the used border indices from every split. It then
 * builds a plain axis for a feature with one position, or a joint categorical axis for one with
 * several. from_border_grids builds plain axes from stored grids, with every border counted as
 * used. Plain-axis queries go through border_index, and joint-axis queries go through the
 * JointCatAxis tables.
 */
#include "core/explain/merged_grids.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "core/cat/queries.hpp"
#include "core/util/checked.hpp"

namespace norva::explain {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A plain axis's cell count must fit u32 (borders below 4,294,967,294).
Result<std::uint32_t> plain_cell_count(std::size_t n_borders) {
  if (n_borders > kU32Max - 2) return NrError::internal("merged cell count exceeded u32");
  return static_cast<std::uint32_t>(n_borders + 2);
}

}  // namespace

std::uint64_t MergedAxis::cell_count() const {
  if (joint) return joint->n_cells;
  // A plain axis has one missing cell plus one more interval than it has borders, so 3 borders
  // give 5 cells.
  return static_cast<std::uint64_t>(borders.size()) + 2;
}

Result<std::uint32_t> MergedAxis::model_bin_to_cell(std::uint8_t bin) const {
  if (joint) {
    return NrError::internal(
        "model_bin_to_cell called on a P1 multi-channel joint axis; use cell_for_row_bins or cell_for_every_row "
        "instead");
  }
  if (bin >= n_bins) {
    return NrError::invalid_input(fmt::format("model bin {} outside grid n_bins {} for axis {}",
                                              static_cast<unsigned>(bin), n_bins, model_axis));
  }
  // Bin 0 is the missing bin and maps to cell 0.
  if (bin == 0) return 0u;
  // Merged border index k separates model bins k+1 and k+2, so bin b lies
  // above every merged border with k <= b - 2 (none for bin 1).
  const std::size_t below = bin == 1 ? 0
                                     : static_cast<std::size_t>(std::count_if(
                                           border_index.begin(), border_index.end(),
                                           [&](std::size_t k) { return k <= static_cast<std::size_t>(bin - 2); }));
  // With border_index {1, 4}, bins 1 and 2 give cell 1, bins 3 to 5 give cell 2 (k = 1 <= b - 2),
  // and bin 6 and above give cell 3.
  if (below + 1 > kU32Max) return NrError::internal("merged cell id exceeded u32");
  return static_cast<std::uint32_t>(below + 1);
}

Result<std::vector<std::uint32_t>> MergedAxis::bin_to_cell_map() const {
  std::vector<std::uint32_t> map;
  // Bins are u8, so at most 256 entries are reserved. An n_bins above 256 fails inside the loop at
  // bin 256.
  NR_TRY(util::try_reserve(map, std::min<std::size_t>(n_bins, 256), "bin-to-cell map"));
  for (std::size_t b = 0; b < n_bins; ++b) {
    if (b > 255) return NrError::internal("model_n_bins exceeded u8 building bin-to-cell map");
    NR_ASSIGN_OR_RETURN(const std::uint32_t cell, model_bin_to_cell(static_cast<std::uint8_t>(b)));
    map.push_back(cell);
  }
  return map;
}

Result<std::vector<std::uint32_t>> MergedAxis::cell_for_every_row(const data::BinnedMatrix& matrix) const {
  const std::size_t n_rows = matrix.n_rows;
  if (!joint) {
    // The bin-to-cell map is built once per call and then indexed by each row's bin, rather than
    // counting borders for every row.
    NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> map, bin_to_cell_map());
    if (model_axis >= matrix.columns.size()) {
      return NrError::shape_mismatch(fmt::format("serve matrix missing column {} for merged axis", model_axis));
    }
    const std::vector<std::uint8_t>& column = matrix.columns[model_axis];
    // A column shorter than the row count would be read past its end.
    if (column.size() < n_rows) return NrError::internal("merged axis row escaped column");
    NR_ASSIGN_OR_RETURN(std::vector<std::uint32_t> cells, util::try_alloc<std::uint32_t>(n_rows, "merged cell list"));
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::uint8_t b = column[r];
      // A row bin at or past n_bins has no map entry and is reported as an internal error.
      if (b >= map.size()) return NrError::internal("row escaped bin-to-cell map");
      cells[r] = map[b];
    }
    return cells;
  }

  const std::vector<cat::ChannelAxis>& channels = joint->channels;
  // Every channel column is checked before any row is read, so a missing column is reported ahead
  // of any per-row error.
  for (const cat::ChannelAxis& ch : channels) {
    if (ch.axis >= matrix.columns.size()) {
      return NrError::shape_mismatch(fmt::format("serve matrix missing column {} for joint axis", ch.axis));
    }
  }
  NR_ASSIGN_OR_RETURN(std::vector<std::uint32_t> cells, util::try_alloc<std::uint32_t>(n_rows, "merged cell list"));
  // One scratch tuple serves every row.
  NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> tuple, util::try_alloc<std::uint8_t>(channels.size(), "joint tuple"));
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t c = 0; c < channels.size(); ++c) {
      const std::vector<std::uint8_t>& column = matrix.columns[channels[c].axis];
      if (r >= column.size()) return NrError::internal("joint axis row escaped column");
      tuple[c] = column[r];
    }
    // Each row's channel bins, in channel order, are looked up as one tuple to get the joint cell.
    NR_ASSIGN_OR_RETURN(cells[r], joint->cell_for_channel_bins(tuple));
  }
  return cells;
}

Result<std::uint8_t> MergedAxis::rep_model_bin(std::size_t cell) const {
  if (joint) {
    return NrError::internal(
        "rep_model_bin called on a P1 multi-channel joint axis; use rep_model_bin_for_axis or write_rep_bins "
        "instead");
  }
  // Cells 0 and 1 map to bins 0 and 1: the missing bin, and the lowest bin, which lies below every
  // border.
  if (cell <= 1) return static_cast<std::uint8_t>(cell);
  if (cell - 2 >= border_index.size()) return NrError::internal("merged cell escaped border index");
  // Model bin k + 2 is the first bin above merged border n - 2 (model border k).
  const std::size_t k = border_index[cell - 2];
  // k + 2 must fit u8, so k can be at most 253.
  if (k >= 254) return NrError::internal("representative model bin exceeded u8");
  return static_cast<std::uint8_t>(k + 2);
}

Result<std::uint8_t> MergedAxis::rep_model_bin_for_axis(std::size_t cell, std::size_t axis) const {
  if (!joint) {
    if (axis != model_axis) {
      return NrError::internal(
          fmt::format("rep_model_bin_for_axis: model axis {} != this axis's {}", axis, model_axis));
    }
    return rep_model_bin(cell);
  }
  // Cell 0 returns bin 0 without checking that axis is one of the channels.
  if (cell == 0) return std::uint8_t{0};
  const std::vector<cat::ChannelAxis>& channels = joint->channels;
  const auto it = std::find_if(channels.begin(), channels.end(),
                               [&](const cat::ChannelAxis& ch) { return ch.axis == axis; });
  if (it == channels.end()) {
    return NrError::internal(fmt::format("joint categorical axis: model axis {} is not a channel", axis));
  }
  if (cell >= joint->cell_to_tuple.size()) {
    return NrError::internal("joint categorical axis: cell escaped cell_to_tuple");
  }
  const std::vector<std::uint8_t>& tuple = joint->cell_to_tuple[cell];
  // A channel's position in channels is also its position in every cell's tuple.
  const auto pos = static_cast<std::size_t>(it - channels.begin());
  if (pos >= tuple.size()) return NrError::internal("joint categorical axis: channel position escaped tuple");
  return tuple[pos];
}

Status MergedAxis::write_rep_bins(std::size_t cell, std::span<std::uint8_t> bins) const {
  if (!joint) {
    NR_ASSIGN_OR_RETURN(const std::uint8_t bin, rep_model_bin(cell));
    if (model_axis >= bins.size()) return NrError::internal("write_rep_bins: axis escaped rep_bins");
    bins[model_axis] = bin;
    return {};
  }
  const std::vector<cat::ChannelAxis>& channels = joint->channels;
  const std::vector<std::uint8_t>* tuple = nullptr;
  // Cell 0 has no tuple, so every channel is written bin 0.
  if (cell > 0) {
    if (cell >= joint->cell_to_tuple.size()) {
      return NrError::internal("joint categorical axis: cell escaped cell_to_tuple");
    }
    tuple = &joint->cell_to_tuple[cell];
  }
  // For other cells, only as many channels as both the tuple and the channel list cover are
  // written.
  const std::size_t n = tuple == nullptr ? channels.size() : std::min(tuple->size(), channels.size());
  // Every target position is checked before the first write.
  for (std::size_t i = 0; i < n; ++i) {
    if (channels[i].axis >= bins.size()) {
      return NrError::internal("joint categorical axis: channel model axis escaped rep_bins");
    }
  }
  for (std::size_t i = 0; i < n; ++i) bins[channels[i].axis] = tuple == nullptr ? 0 : (*tuple)[i];
  return {};
}

std::vector<std::size_t> MergedAxis::rep_axes() const {
  // A plain axis reads one model axis, and a joint axis lists its channel axes in channel order.
  if (!joint) return {model_axis};
  std::vector<std::size_t> out;
  for (const cat::ChannelAxis& ch : joint->channels) out.push_back(ch.axis);
  return out;
}

Result<MergedGrids> MergedGrids::from_model(const engine::Model& model) {
  const std::vector<AxisProvenance>& prov = model.provenance;

  // Binned axes of each raw feature, in ascending position order. A map keeps
  // a huge raw id from sizing anything before it is refused below.
  std::map<std::uint32_t, std::vector<std::size_t>> axes_of;
  for (std::size_t p = 0; p < prov.size(); ++p) {
    if (prov[p].kind.tag == AxisKind::Tag::Missing) {
      return NrError::invalid_config("explain does not support a standalone Missing axis kind");
    }
    axes_of[prov[p].raw.value].push_back(p);
  }
  const std::uint64_t n_raw = axes_of.empty() ? 0 : std::uint64_t{axes_of.rbegin()->first} + 1;
  {
    std::uint64_t expect = 0;
    for (const auto& [raw, positions] : axes_of) {
      // The map's keys ascend, so comparing each with a running count finds the first gap: ids {0,
      // 1, 3} fail with raw feature 2.
      if (raw != expect) return NrError::invalid_config(fmt::format("raw feature {} has no axis", expect));
      ++expect;
    }
  }

  // Used border indices per raw feature; ordered sets give ascending merged
  // borders without a sort. A split sending bins up to bin_le one way uses
  // model border bin_le - 1; bin_le 0 only separates the missing bin.
  std::vector<std::set<std::size_t>> used(static_cast<std::size_t>(n_raw));
  for (const engine::WeightedTree& wt : model.trees) {
    for (const engine::Split& s : wt.tree.splits) {
      if (s.axis >= prov.size()) {
        return NrError::internal(fmt::format("split axis {} absent from provenance", s.axis));
      }
      if (s.bin_le == 0) continue;
      if (s.axis >= model.grids.size()) {
        return NrError::internal(fmt::format("split axis {} absent from grids", s.axis));
      }
      // bin_le b uses model border b - 1. With 4 borders, bin_le 3 uses border 2, bin_le 5 (k = 4)
      // is the last-bin case skipped below, and bin_le 6 is an error.
      const std::size_t k = static_cast<std::size_t>(s.bin_le) - 1;
      const std::size_t n_borders = model.grids[s.axis].borders.size();
      if (k > n_borders) {
        return NrError::internal(fmt::format("split bin_le {} escapes grid borders", static_cast<unsigned>(s.bin_le)));
      }
      // bin_le on the last bin puts every present bin on one side: like
      // bin_le 0 it only separates the missing bin and needs no border.
      if (k == n_borders) continue;
      // Indices are collected per raw feature in a set, so a border shared by several splits or
      // trees is recorded once.
      used[prov[s.axis].raw.value].insert(k);
    }
  }

  MergedGrids out;
  // used has one entry per raw feature, and axes are pushed below in ascending raw order with no
  // gaps, so axes[raw] is the axis of that raw id.
  NR_TRY(util::try_reserve(out.axes, used.size(), "merged grid"));
  for (const auto& [raw, positions] : axes_of) {
    MergedAxis axis;
    // A raw feature with two or more binned axes becomes a joint categorical axis built from its
    // channel axes, and its used borders are not consulted.
    if (positions.size() >= 2) {
      NR_ASSIGN_OR_RETURN(cat::JointCatAxis joint,
                          cat::JointCatAxis::build(FeatureId{raw}, cat::channel_axes_for_raw(prov, FeatureId{raw}),
                                                   model.grids, model.schema.cat_encoders.encoders));
      axis.joint = std::move(joint);
    } else {
      const std::size_t a = positions.front();
      if (a >= model.grids.size()) return NrError::internal("merged-grid axis absent from model grids");
      const data::BorderGrid& grid = model.grids[a];
      if (grid.n_bins == 0) return NrError::invalid_input(fmt::format("model grid {} has n_bins=0", a));
      // Merged borders are the used model borders in ascending index order, and border_index keeps
      // each border's model position.
      for (const std::size_t k : used[raw]) {
        axis.borders.push_back(grid.borders[k]);
        axis.border_index.push_back(k);
      }
      axis.model_axis = a;
      axis.n_bins = grid.n_bins;
    }
    out.axes.push_back(std::move(axis));
  }
  // n_axes counts model axis positions, not merged axes.
  out.n_axes = prov.size();
  return out;
}

MergedGrids MergedGrids::from_border_grids(std::span<const data::BorderGrid> grids) {
  MergedGrids out;
  out.axes.reserve(grids.size());
  for (std::size_t i = 0; i < grids.size(); ++i) {
    const data::BorderGrid& g = grids[i];
    MergedAxis axis;
    axis.borders = g.borders;
    // A stored placeholder grid of a joint categorical feature has no borders
    // but n_bins cells: synthetic borders 0, 1, .. make it a plain axis with
    // that many cells.
    if (axis.borders.empty() && g.n_bins >= 3) {
      // For n_bins 5 this adds borders 0, 1 and 2, giving 5 cells: the missing cell plus four
      // intervals.
      for (std::uint32_t k = 0; k + 3 <= g.n_bins; ++k) axis.borders.push_back(static_cast<float>(k));
    }
    axis.border_index.resize(axis.borders.size());
    // Every border counts as used, so merged border k is model border k.
    for (std::size_t k = 0; k < axis.border_index.size(); ++k) axis.border_index[k] = k;
    axis.model_axis = i;
    axis.n_bins = g.n_bins;
    out.axes.push_back(std::move(axis));
  }
  out.n_axes = grids.size();
  return out;
}

Result<AxisId> MergedGrids::axis_id(std::uint32_t raw) const {
  // The raw id is used directly as a position, which relies on axes being ordered by raw id with
  // no gaps.
  if (raw >= axes.size()) return NrError::internal(fmt::format("merged grid missing raw feature {}", raw));
  const MergedAxis& axis = axes[raw];
  AxisId id;
  id.raw = raw;
  id.borders = axis.borders;
  if (axis.joint) {
    id.cells = axis.joint->n_cells;
    std::vector<TsEncodingId> channels;
    channels.reserve(axis.joint->channels.size());
    for (const cat::ChannelAxis& ch : axis.joint->channels) channels.push_back(ch.encoding);
    id.joint_channels = std::move(channels);
  } else {
    // A plain axis's cell count is checked to fit u32, while a joint axis takes its stored count.
    NR_ASSIGN_OR_RETURN(id.cells, plain_cell_count(axis.borders.size()));
  }
  return id;
}

}  // namespace norva::explain
