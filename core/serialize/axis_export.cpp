/*
 * Describes model axes for the rating export. Each axis gets a name taken from the first
 * provenance axis of its raw feature and borders taken from the bands when present. Categorical
 * features also get a level-to-cell table and a default cell. A one-channel feature bins each
 * encoder level's encoding on the axis borders and then maps it through axis_band. A multi-channel
 * feature rebuilds the joint categorical axis from its encoders and takes cells from the joint
 * axis's label table. merged_axis_exports applies axis_export to every merged grid, and
 * content_tables_version picks the schema version the tables need.
 */
#include "core/serialize/axis_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/cat/joint_axis.hpp"
#include "core/cat/queries.hpp"
#include "core/data/binned.hpp"

namespace norva::serialize {
namespace {

constexpr std::string_view kRareDisplay = "<rare>";

// Cells the axis's levels are counted on: the band map's length on a banded
// axis (capped at u32), else the axis's cells.
std::uint64_t merged_cell_count(const explain::AxisId& axis) {
  if (!axis.band_of) return axis.cells;
  return std::min<std::uint64_t>(axis.band_of->size(), std::numeric_limits<std::uint32_t>::max());
}

// 0 for NaN, else 1 + the borders strictly below the encoding.
Result<std::uint32_t> bin_of_encoding(float encoding, std::span<const float> borders) {
  if (std::isnan(encoding)) return 0u;
  const std::size_t below =
      static_cast<std::size_t>(std::count_if(borders.begin(), borders.end(), [&](float b) { return b < encoding; }));
  if (below + 1 > 255) return NrError::internal("bin index exceeded u8 (borders.len() > 253?)");
  return static_cast<std::uint32_t>(below + 1);
}

// The display label of a level whose encoder (or joint axis) has `clash` set
// when a real level is literally labelled "<rare>".
std::string display_label(const std::string& label, bool clash) {
  if (clash && label == cat::kRareLabel) return label;
  return std::string(cat_level_display_label(label));
}

struct Levels {
  std::vector<CatLevelExport> levels;
  std::uint32_t default_cell = 0;
};

// clash is computed over all labels before any label is displayed. Cell counts above 65535 are
// rejected. The default cell is the cell of the encoder's base encoding.
Result<Levels> one_channel_levels(const explain::AxisId& axis, const cat::CatEncoder& enc) {
  if (merged_cell_count(axis) > 65535) return NrError::internal("axis cell count exceeded u16 building level export");
  bool clash = false;
  for (const cat::CatLevel& l : enc.levels) clash |= l.label == kRareDisplay;
  Levels out;
  for (const cat::CatLevel& l : enc.levels) {
    NR_ASSIGN_OR_RETURN(const std::uint32_t merged, bin_of_encoding(l.encoding, axis.borders));
    NR_ASSIGN_OR_RETURN(const std::uint32_t cell, axis_band(axis, merged));
    out.levels.push_back({display_label(l.label, clash), cell, l.members, l.label == cat::kRareLabel});
  }
  NR_ASSIGN_OR_RETURN(const std::uint32_t base, bin_of_encoding(enc.base, axis.borders));
  NR_ASSIGN_OR_RETURN(out.default_cell, axis_band(axis, base));
  return out;
}

// grids has one slot per axis, but only the channels' axes are filled from their encoders' border
// grids. Member lists come from the first channel's encoder, matched by label. The default cell
// bins each channel's base encoding on that channel's grid, in channel order, and combines the
// bins with cell_for_channel_bins.
Result<Levels> joint_levels(const explain::AxisId& axis, std::vector<cat::ChannelAxis> channels,
                            std::span<const AxisProvenance> provenance, std::span<const cat::CatEncoder> encoders) {
  const FeatureId raw{axis.raw};
  std::vector<data::BorderGrid> grids(provenance.size());
  std::vector<const cat::CatEncoder*> encs;
  for (const cat::ChannelAxis& ch : channels) {
    NR_ASSIGN_OR_RETURN(const cat::CatEncoder* enc, cat::find_encoder(encoders, raw, ch.encoding));
    NR_ASSIGN_OR_RETURN(grids[ch.axis], enc->border_grid());
    encs.push_back(enc);
  }
  NR_ASSIGN_OR_RETURN(const cat::JointCatAxis joint, cat::JointCatAxis::build(raw, channels, grids, encoders));
  const std::uint64_t expected = merged_cell_count(axis);
  // The rebuilt joint axis must have exactly the cell count the exported axis was counted on, or
  // the cells would not line up.
  if (joint.n_cells != expected) {
    return NrError::internal(
        fmt::format("rebuilt joint categorical axis has {} cells but the exported table has {} for raw feature {}",
                    joint.n_cells, expected, axis.raw));
  }
  bool clash = false;
  for (const auto& [label, cell] : joint.label_cells) clash |= label == kRareDisplay;
  Levels out;
  for (const auto& entry : joint.label_cells) {
    const auto& label = entry.first;
    const auto joint_cell = entry.second;
    const auto& levels = encs.front()->levels;
    const auto it = std::find_if(levels.begin(), levels.end(), [&](const cat::CatLevel& l) { return l.label == label; });
    if (it == levels.end()) return NrError::internal("categorical export lost a level");
    NR_ASSIGN_OR_RETURN(const std::uint32_t cell, axis_band(axis, joint_cell));
    out.levels.push_back({display_label(label, clash), cell, it->members, label == cat::kRareLabel});
  }
  std::vector<std::uint8_t> bins;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    NR_ASSIGN_OR_RETURN(const std::uint32_t b, bin_of_encoding(encs[c]->base, grids[channels[c].axis].borders));
    // bin_of_encoding never returns above 255, so the u8 narrowing keeps the value.
    bins.push_back(static_cast<std::uint8_t>(b));
  }
  NR_ASSIGN_OR_RETURN(const std::uint32_t base, joint.cell_for_channel_bins(bins));
  NR_ASSIGN_OR_RETURN(out.default_cell, axis_band(axis, base));
  return out;
}

}  // namespace

std::string_view cat_level_display_label(std::string_view label) {
  return label == cat::kRareLabel ? kRareDisplay : label;
}

// For example, with band_of {0,0,1,1,2}, cell 3 maps to band 1 and cell 5 is an error.
Result<std::uint32_t> axis_band(const explain::AxisId& axis, std::uint32_t cell) {
  if (!axis.band_of) return cell;
  if (cell >= axis.band_of->size()) {
    return NrError::internal(fmt::format("merged cell {} outside the band map of raw {}", cell, axis.raw));
  }
  return (*axis.band_of)[cell];
}

Result<std::string> raw_feature_name(std::uint32_t raw, std::span<const std::string> feature_names,
                                     std::span<const AxisProvenance> provenance) {
  const std::vector<std::size_t> axes = data::axes_for_raw(provenance, FeatureId{raw});
  if (axes.empty()) return NrError::shape_mismatch(fmt::format("raw feature {} has no axis in provenance", raw));
  if (axes.front() >= feature_names.size()) {
    return NrError::shape_mismatch(fmt::format("schema missing feature name for raw {}", raw));
  }
  return feature_names[axes.front()];
}

// A raw feature with no categorical channels returns here, leaving levels and default_cell empty.
Result<AxisExport> axis_export(const explain::AxisId& axis, std::span<const std::string> feature_names,
                               std::span<const AxisProvenance> provenance, std::span<const cat::CatEncoder> encoders) {
  AxisExport out;
  NR_ASSIGN_OR_RETURN(out.name, raw_feature_name(axis.raw, feature_names, provenance));
  std::optional<std::vector<float>> bands = axis.band_borders();
  out.borders = bands ? std::move(*bands) : axis.borders;
  out.raw = axis.raw;
  out.cells = axis.cells;
  std::vector<cat::ChannelAxis> channels = cat::channel_axes_for_raw(provenance, FeatureId{axis.raw});
  if (channels.empty()) return out;
  Levels levels;
  if (channels.size() == 1) {
    NR_ASSIGN_OR_RETURN(const cat::CatEncoder* enc,
                        cat::find_encoder(encoders, FeatureId{axis.raw}, channels.front().encoding));
    NR_ASSIGN_OR_RETURN(levels, one_channel_levels(axis, *enc));
  } else {
    NR_ASSIGN_OR_RETURN(levels, joint_levels(axis, std::move(channels), provenance, encoders));
  }
  out.levels = std::move(levels.levels);
  out.default_cell = levels.default_cell;
  return out;
}

// Each AxisId is built with only raw, borders and cells, and band_of left unset, so axis_band
// returns cells unchanged.
Result<std::vector<AxisExport>> merged_axis_exports(const explain::TableBank& bank,
                                                    std::span<const std::string> feature_names,
                                                    std::span<const AxisProvenance> provenance,
                                                    std::span<const cat::CatEncoder> encoders) {
  std::vector<AxisExport> out;
  for (std::size_t i = 0; i < bank.merged_grids.size(); ++i) {
    if (i > std::numeric_limits<std::uint32_t>::max()) {
      return NrError::internal("raw feature index exceeded u32 exporting merged axes");
    }
    explain::AxisId axis;
    axis.raw = static_cast<std::uint32_t>(i);
    axis.borders = bank.merged_grids[i].borders;
    axis.cells = bank.merged_grids[i].n_bins;
    NR_ASSIGN_OR_RETURN(AxisExport e, axis_export(axis, feature_names, provenance, encoders));
    out.push_back(std::move(e));
  }
  return out;
}

// Exposure marginals decide the version regardless of table orders. For example, a highest order
// of 3 with any factored effect gives 4, order 5 gives 5, and order 3 with no factored effects
// gives 2.
std::uint32_t content_tables_version(const explain::TableBank& bank) {
  if (bank.w.tag == explain::RefMeasure::Tag::ExposureMarginals) return 6;
  std::size_t m = 0;
  for (const explain::EffectTable& t : bank.tables) m = std::max(m, t.u.order());
  for (const explain::FactoredEffect& e : bank.factored) m = std::max(m, e.u.order());
  if (m > 4) return 5;
  if (m == 4 || !bank.factored.empty()) return 4;
  return 2;
}

}  // namespace norva::serialize
