/*
 * Builds the joint axis of one raw categorical feature from its per-channel encoders and border
 * grids, and maps a row's channel bins to a cell. build first checks that each channel has a grid
 * and an encoder, and that all channels share one set of level labels. It then bins each level's
 * encoding in every channel into a tuple and numbers the distinct tuples as cells through cell_of,
 * adding the base tuple last. cell_for_channel_bins only reads the tuple_to_cell map that build
 * filled.
 */
#include "core/cat/joint_axis.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core/data/bin.hpp"
#include "core/util/bytes_text.hpp"

namespace norva::cat {

namespace {

// Distinct labels of an encoder, kept sorted, so two channels compare as sets whatever their level
// order.
std::set<std::string_view> level_label_set(const CatEncoder& enc) {
  std::set<std::string_view> out;
  for (const CatLevel& l : enc.levels) out.insert(std::string_view(l.label));
  return out;
}

// Cell of a tuple, numbering a new tuple with the next cell.
Result<std::uint32_t> cell_of(JointCatAxis& axis, std::vector<std::uint8_t> tuple) {
  // Cells are numbered densely in the order tuples are first met. The index into cell_to_tuple is
  // the cell id, and tuple_to_cell is its inverse.
  const auto it = axis.tuple_to_cell.find(tuple);
  if (it != axis.tuple_to_cell.end()) return it->second;
  const std::size_t next = axis.cell_to_tuple.size();
  // Cell ids are u32, so the count before insertion must not exceed its max.
  if (next > std::numeric_limits<std::uint32_t>::max()) {
    return NrError::internal("joint categorical axis cell count exceeded u32");
  }
  const auto cell = static_cast<std::uint32_t>(next);
  // The tuple is copied into cell_to_tuple before it is moved into the map key, so both hold it.
  axis.cell_to_tuple.push_back(tuple);
  axis.tuple_to_cell.emplace(std::move(tuple), cell);
  return cell;
}

}  // namespace

Result<JointCatAxis> JointCatAxis::build(FeatureId raw, std::vector<ChannelAxis> channels,
                                         std::span<const data::BorderGrid> grids,
                                         std::span<const CatEncoder> encoders) {
  // A raw feature with a single channel gets no joint axis, so fewer than two channels is an
  // internal fault.
  if (channels.size() < 2) {
    return NrError::internal(
        fmt::format("joint categorical axis for raw {} needs >= 2 channels, got {}", raw.value, channels.size()));
  }
  std::vector<const CatEncoder*> encs;
  for (const ChannelAxis& ch : channels) {
    if (ch.axis >= grids.size()) {
      return NrError::internal(fmt::format("joint axis channel {} model axis {} missing grid", ch.encoding, ch.axis));
    }
    NR_ASSIGN_OR_RETURN(const CatEncoder* found, find_encoder(encoders, raw, ch.encoding));
    encs.push_back(found);
  }

  // Every channel must have pooled the labels into the same levels.
  const std::set<std::string_view> first = level_label_set(*encs[0]);
  // Only the label sets are compared; the error reports their sizes, not which labels differ.
  for (std::size_t c = 1; c < encs.size(); ++c) {
    const std::set<std::string_view> other = level_label_set(*encs[c]);
    if (other != first) {
      return NrError::invalid_config(fmt::format(
          "raw feature {} channels {} and {} disagree on their level partition (rare-pooling must match across every "
          "channel of one raw feature): {} vs {} distinct levels",
          raw.value, channels[0].encoding, channels[c].encoding, first.size(), other.size()));
    }
  }

  std::vector<std::unordered_map<std::string_view, float>> maps;
  maps.reserve(encs.size());
  for (const CatEncoder* e : encs) maps.push_back(e->encoding_map());

  JointCatAxis axis;
  // Cell 0 is the empty tuple and stands for a missing value. It is never entered in
  // tuple_to_cell, so only the all-missing test in cell_for_channel_bins reaches it.
  axis.cell_to_tuple.emplace_back();
  // Levels follow the first channel's order, and levels whose tuples coincide share a cell. For
  // example, levels a→(3,5), b→(3,5) and c→(4,2) give a and b cell 1 and c cell 2.
  for (const CatLevel& level : encs[0]->levels) {
    std::vector<std::uint8_t> tuple;
    tuple.reserve(encs.size());
    for (std::size_t c = 0; c < encs.size(); ++c) {
      if (channels[c].axis >= grids.size()) {
        return NrError::internal("joint axis channel model axis missing grid (second pass)");
      }
      const auto it = maps[c].find(std::string_view(level.label));
      // A label absent from a channel's map falls back to that channel's base, the same value an
      // unseen label gets.
      const float enc = it != maps[c].end() ? it->second : encs[c]->base;
      NR_ASSIGN_OR_RETURN(const std::uint8_t b, data::bin::bin(enc, grids[channels[c].axis]));
      tuple.push_back(b);
    }
    NR_ASSIGN_OR_RETURN(const std::uint32_t cell, cell_of(axis, std::move(tuple)));
    axis.label_cells.emplace_back(level.label, cell);
  }

  // The tuple an unseen label reaches: every channel encodes it as its base.
  std::vector<std::uint8_t> base_tuple;
  base_tuple.reserve(encs.size());
  for (std::size_t c = 0; c < encs.size(); ++c) {
    if (channels[c].axis >= grids.size()) {
      return NrError::internal("joint axis channel model axis missing grid (base pass)");
    }
    NR_ASSIGN_OR_RETURN(const std::uint8_t b, data::bin::bin(encs[c]->base, grids[channels[c].axis]));
    base_tuple.push_back(b);
  }
  // If the base tuple already belongs to a trained level, no cell is added; otherwise it takes the
  // last cell.
  NR_TRY(cell_of(axis, std::move(base_tuple)));

  // n_cells counts cell 0 as well.
  axis.n_cells = static_cast<std::uint32_t>(axis.cell_to_tuple.size());
  axis.channels = std::move(channels);
  return axis;
}

Result<std::uint32_t> JointCatAxis::cell_for_channel_bins(std::span<const std::uint8_t> bins) const {
  if (bins.size() != channels.size()) {
    return NrError::shape_mismatch(fmt::format("joint categorical axis: {} channel bins supplied, {} channels expected",
                                               bins.size(), channels.size()));
  }
  // A bin of 0 is read as missing. A row with every channel missing maps to cell 0, and a row with
  // only some channels missing is rejected.
  std::size_t missing = 0;
  for (const std::uint8_t b : bins) missing += b == 0 ? 1 : 0;
  if (missing == bins.size()) return 0u;
  if (missing != 0) {
    return NrError::invalid_input("joint categorical axis: channels disagree on missingness for one row");
  }
  // BinTupleLess is transparent, so the span is looked up without building a vector key. A tuple
  // never seen at fit time is an error, not a fallback cell.
  const auto it = tuple_to_cell.find(bins);
  if (it == tuple_to_cell.end()) {
    return NrError::invalid_input(
        fmt::format("joint categorical axis: bin combination {} was never seen at fit time", util::bytes_text(bins)));
  }
  return it->second;
}

}  // namespace norva::cat
