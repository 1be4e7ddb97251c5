#pragma once
// The explanation driver: a boosted model becomes a purified table bank.
//
//   1  exactness, model validation       9  fold the correction bank
//   2  serve-matrix checks              10  reference weights
//   3  row mass                          11  factored shedding (orders 8..3)
//   4  profiling switch                  12  factored variances
//   5  tree supports                     13  verify: raw accumulation
//   6  allocation plan                   14  purification
//   7  raw accumulation                  15  support tensors
//   8  trees of each factored support    16  purity
//                                        17  verify: mass conservation,
//                                            reconstruction, variance sum,
//                                            three-way equality
//
// The first error ends the call; no partial bank is returned. While
// NORVA_PROFILE is set each phase prints "[explain] <phase>: <ms> ms" to
// standard error. The verification flag changes only which checks run: the
// bank is the same with it on or off.
//
// Factored shedding keeps its boxes (effects and pending deposits) within the
// budget's max_bank_cells corner values: a model whose high-order effects
// would hold more is refused with the table-budget error "factored effect
// boxes" instead of growing without bound.

#include <optional>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/cell_budget.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/merged_grids.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::explain {

/// Explains `model` on `rows` (binned with the model's own grids) under
/// `measure`; `mass` holds one finite non-negative value per row, or every
/// row weighs 1.
Result<TableBank> explain_bank_with_mass(const engine::Model& model, const data::BinnedMatrix& rows,
                                         const RefMeasure& measure, const TableCellBudget& budget, bool verify,
                                         std::optional<std::span<const float>> mass);

/// The same on merged grids the caller built from the model.
Result<TableBank> explain_bank_with_grids_and_mass(const engine::Model& model, const data::BinnedMatrix& rows,
                                                   const RefMeasure& measure, const TableCellBudget& budget,
                                                   bool verify, std::optional<std::span<const float>> mass,
                                                   const MergedGrids& merged);

/// The distinct supports of the tables and factored effects that explaining
/// the model yields, in FeatureSet order (verification off, no mass).
Result<std::vector<FeatureSet>> table_supports(const engine::Model& model, const data::BinnedMatrix& rows,
                                               const RefMeasure& measure, const TableCellBudget& budget);

}  // namespace norva::explain
