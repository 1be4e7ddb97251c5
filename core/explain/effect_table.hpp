#pragma once
// A dense or sparse lookup table over the merged cells of one feature set.
//
// Axis k of the table belongs to raw feature u[k]; the table's tensors are
// indexed along it by merged cell, or by band when the axis carries a band
// map:
//
//   row cells x (one per raw feature)  ->  coord k = x[u[k]]            plain / joint
//                                          coord k = band_of[x[u[k]]]   banded
//   value = values[flat(coord 0, .., coord d-1)]   (sparse: 0.0 when absent)

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/axis_id.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/tensor.hpp"

namespace norva::explain {

/// A standard-error band: one value per cell of its table.
struct SeBand {
  Tensor per_cell;  // shape of the table's values
  friend bool operator==(const SeBand&, const SeBand&) = default;
};

struct EffectTable {
  FeatureSet u;                  // the support, ids strictly ascending
  std::vector<AxisId> axes;      // one per id of u, same order
  Tensor values;                 // shape = the axes' cells
  Tensor support;                // mass of the rows in each cell, shape of values
  std::optional<SeBand> se_band;  // copied, persisted and checked, never computed here
  double variance = 0.0;         // under the bank's reference measure

  /// The table's value for a row whose merged cell on raw feature r is x_cells[r].
  Result<double> eval(std::span<const std::uint32_t> x_cells) const;

  friend bool operator==(const EffectTable&, const EffectTable&) = default;
};

}  // namespace norva::explain
