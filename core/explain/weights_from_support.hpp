#pragma once
// Reference weights of a stored bank, which no longer has its rows: each raw
// feature's marginal mass is recovered from the support tensors its tables
// keep (or given by the caller) and weighted by the measure's axis rule.

#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/axis_id.hpp"
#include "core/explain/effect_table.hpp"
#include "core/explain/table_bank.hpp"
#include "core/explain/tensor.hpp"
#include "core/explain/weights.hpp"

namespace norva::explain {

/// The support mass of the lowest-order table covering `axes` (the first in
/// bank order among equals), summed over its other axes, as a dense tensor
/// over `axes` in request order; nothing when no table covers them. An axis
/// matches a table axis with the same raw feature, cell count and band map
/// (both absent, or equal). With no axes: the smallest table's total mass.
Result<std::optional<Tensor>> support_for_axes(std::span<const EffectTable> tables, std::span<const AxisId> axes);

/// The weights of `bank` under `measure`, from the given per-raw-feature
/// marginals or, without them, from the bank's support tensors.
Result<WeightCache> build_weights_from_support_with(const TableBank& bank, const RefMeasure& measure,
                                                    std::optional<std::span<const std::vector<double>>> marginals);

}  // namespace norva::explain
