#pragma once
// A high-order effect (order 3..8) held as a sum of boxes instead of a dense
// table. A box asks, on every axis j, whether the row's merged cell n_j lies
// on the low side, and reads one of its 2^d corner values:
//
//   corner = sum over j of (low[j][n_j] ? 1 : 0) << j      (bit j = low side of axis j)
//   box value = p[corner];  effect value = sum of the box values, in box order
//
// Masks are indexed by merged cell; a factored effect never carries bands.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/axis_id.hpp"
#include "core/explain/feature_set.hpp"

namespace norva::explain {

/// Lowest and highest order of a factored effect.
inline constexpr std::size_t kMinFactoredOrder = 3;
inline constexpr std::size_t kMaxFactoredOrder = 8;

struct FactoredBox {
  std::vector<double> p;               // 2^d corner values
  std::vector<std::vector<bool>> low;  // per axis, one flag per merged cell (at least `cells`)
  friend bool operator==(const FactoredBox&, const FactoredBox&) = default;
};

/// One threshold box of the rating export.
struct FactoredBoxExport {
  std::vector<float> thresholds;  // plain axis: low side when value <= threshold; 0.0 on a joint axis
  std::vector<bool> missing_left;  // a missing value is on the low side
  std::vector<std::optional<std::vector<std::uint32_t>>> categorical_low_cells;  // joint axes only
  std::vector<double> octants;  // 2^d values, indexed like p
  friend bool operator==(const FactoredBoxExport&, const FactoredBoxExport&) = default;
};

struct FactoredEffect {
  FeatureSet u;                                // order d = 3..8
  std::vector<AxisId> axes;                    // one per id of u, same order
  std::vector<std::vector<double>> per_axis_w;  // per axis, one reference weight per merged cell
  std::vector<FactoredBox> boxes;
  double variance = 0.0;  // under the product of the per-axis weights

  /// The effect's value for a row whose merged cell on raw feature r is x_cells[r].
  Result<double> eval(std::span<const std::uint32_t> x_cells) const;
  /// Order, axis and weight counts, corner and mask shapes, finite corners
  /// and valid weights; the first failing check.
  Status validate_shape() const;
  /// Sum over all cell tuples of (product of weights) × value², without
  /// visiting the grid. Assumes an effect that passed validate_shape.
  double compute_variance() const;
  /// The boxes as threshold boxes whose values add up to the effect's value.
  Result<std::vector<FactoredBoxExport>> export_boxes() const;

  friend bool operator==(const FactoredEffect&, const FactoredEffect&) = default;
};

}  // namespace norva::explain
