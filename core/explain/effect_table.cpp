/*
 * Evaluates an effect table for one row of merged cells. Each axis takes its raw feature's cell,
 * passed through the axis's band map if it has one. The coordinates are folded into a row-major
 * flat index. The value is then read from the dense tensor, or found by binary search among the
 * sparse entries, which must be sorted by index.
 */
#include "core/explain/effect_table.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace norva::explain {

namespace {

NrError coordinate_out_of_range() { return NrError::internal("effect-table coordinate out of range"); }

}  // namespace

Result<double> EffectTable::eval(std::span<const std::uint32_t> x_cells) const {
  // The flat index is built axis by axis as the coordinates come, so no
  // coordinate list is needed at any order.
  const std::span<const std::uint32_t> extents = values.extents();
  const bool rank_ok = extents.size() == axes.size();
  std::uint64_t flat = 0;
  // On a rank mismatch or a bad coordinate the loop keeps going, so missing features and band-map
  // errors are still reported ahead of the range error. Flat index example: extents (3,4) with
  // coords (2,1) give 0·3+2 = 2, then 2·4+1 = 9.
  bool in_range = rank_ok;
  for (std::size_t k = 0; k < axes.size(); ++k) {
    const AxisId& axis = axes[k];
    if (axis.raw >= x_cells.size()) {
      return NrError::shape_mismatch(fmt::format("x_cells missing raw feature {} for table eval", axis.raw));
    }
    std::uint32_t coord = x_cells[axis.raw];
    if (axis.band_of) {
      if (coord >= axis.band_of->size()) return NrError::internal("effect-table merged cell outside its band map");
      coord = (*axis.band_of)[coord];
    }
    if (!in_range) continue;
    if (coord >= extents[k] || __builtin_mul_overflow(flat, std::uint64_t{extents[k]}, &flat) ||
        __builtin_add_overflow(flat, std::uint64_t{coord}, &flat)) {
      in_range = false;
    }
  }
  // A rank mismatch, a coordinate at or past its extent, or index overflow all produce the same
  // internal error.
  if (!in_range) return coordinate_out_of_range();
  if (const Tensor::Dense* dense = values.dense()) {
    // Guards against a dense tensor smaller than the product of its extents.
    if (flat >= dense->size()) return coordinate_out_of_range();
    return (*dense)[flat];
  }
  const Tensor::Sparse& entries = *values.sparse();
  const auto it = std::lower_bound(entries.begin(), entries.end(), flat,
                                   [](const SparseEntry& e, std::uint64_t i) { return e.index < i; });
  // A cell with no sparse entry reads as 0.0.
  return it != entries.end() && it->index == flat ? it->value : 0.0;
}

}  // namespace norva::explain
