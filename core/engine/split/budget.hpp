#pragma once
// Table-budget penalty: a split that grows the table a tree will feed (a
// further raw feature, or a further cut on one) has its gain multiplied by a
// factor of at most 1 once the projected table holds more cells than the
// budget. The cell count of a raw feature is taken from the cuts the fit's
// accepted trees already use on it (`RealizedExtent`) or, without one, from
// the axis's grid.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/data/grid.hpp"
#include "core/data/ids.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::engine::split {

/// A set of u8 bins, in ascending order when iterated.
using BinSet = std::bitset<256>;

/// Per raw feature, the `bin_le` of every split of every accepted tree on one
/// of its axes. Channels of one categorical feature share one set. It only
/// grows, between trees.
class RealizedExtent {
 public:
  /// n empty sets.
  explicit RealizedExtent(std::size_t n) : sets_(n) {}

  /// Inserts every split's bin into its raw feature's set; splits inserted
  /// before a failing one stay inserted.
  Status record_tree(std::span<const Split> splits, std::span<const AxisProvenance> provenance);

  std::size_t size() const { return sets_.size(); }
  /// The realized bins of raw feature `raw` (empty beyond the extent).
  BinSet bins(std::uint32_t raw) const { return raw < sets_.size() ? sets_[raw] : BinSet{}; }

 private:
  std::vector<BinSet> sets_;
};

/// m1 for a cut already realized (or any cut when shallow), m2 for a cut that
/// would add a cell to the table.
struct MultiplierPair {
  double m1 = 1.0;
  double m2 = 1.0;
};

/// The penalty's parameters.
struct TableBudgetPenalty {
  double beta = 0.0;
  std::uint64_t cells = 0;
  double order_shrink = 1.0;

  /// The multipliers of candidate axis `axis` for a tree whose levels so far
  /// use `split_axes`.
  Result<MultiplierPair> multiplier_pair(std::uint32_t axis, std::span<const std::uint32_t> split_axes,
                                         std::span<const AxisProvenance> provenance,
                                         std::span<const data::BorderGrid> grids, const RealizedExtent* extent,
                                         bool deep) const;
};

/// The realized cut bins of the raw feature behind `axis`.
Result<BinSet> realized_bin_set(std::uint32_t axis, std::span<const AxisProvenance> provenance,
                                const RealizedExtent& extent);

}  // namespace norva::engine::split
