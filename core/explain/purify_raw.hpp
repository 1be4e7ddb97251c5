#pragma once
// Purified banks built from something other than the trees of a model:
//
//   purify_raw_effects   caller-supplied raw effects on a stored bank's merged
//                        grids; the reference weights come from the effects'
//                        support tensors, and every purified table's support
//                        from the lowest-order supplied support covering it
//   purify_correction    a model's out-of-bag correction tables, weighted by
//                        the explaining rows
//
// Both purify without a table budget and return a new bank.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/data/grid.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/merged_grids.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/explain/table_bank.hpp"
#include "core/explain/tensor.hpp"

namespace norva::explain {

/// Unpurified values of one feature set over its merged cells, with the mass
/// per cell (same shape) the reference weights and supports are read from.
struct RawEffect {
  Tensor values;
  Tensor support;
  FeatureSet u;
};

/// Purifies `effects` on `grids` (grid i is the merged grid of raw feature i)
/// under `measure`, starting from intercept `f0`. The bank keeps the given
/// grids unchanged.
Result<TableBank> purify_raw_effects(std::vector<data::BorderGrid> grids, const RefMeasure& measure,
                                     std::vector<RawEffect> effects, double f0);

/// The correction tables purified under `measure`, weighted by `rows` (binned
/// with the model's grids) and their optional mass, on the model's merged
/// grids; intercept from 0.
Result<TableBank> purify_correction(const engine::Model& model, const data::BinnedMatrix& rows,
                                    const RefMeasure& measure, std::optional<std::span<const float>> mass,
                                    std::span<const engine::CorrectionTable> tables);

/// One stored merged grid: missing bin 0, n_bins = borders + 2 (or no
/// borders and at least 3 bins), finite strictly ascending borders.
Status validate_bank_grid(const data::BorderGrid& grid, std::uint64_t index);

/// The merged cell count of every raw feature of `u`, in order.
Result<std::vector<std::size_t>> effect_extents(std::span<const MergedAxis> merged, const FeatureSet& u);

}  // namespace norva::explain
