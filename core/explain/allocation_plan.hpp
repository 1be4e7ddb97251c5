#pragma once
// Which feature sets get a raw table, and whether those tables start sparse.
//
// Candidates: every distinct tree support and the support of every
// correction table; the plan holds every non-empty subset of every
// candidate, except that under `Factored` subsets of order three or more are
// left to the factored effects. Cell counts are products of merged cell
// counts; the budget then either refuses the explanation (`Error`,
// `Factored`) or marks every table sparse (`SparseFallback`). Every entry
// carries the same flag: a plan never mixes dense and sparse tables.

#include <cstdint>
#include <map>
#include <span>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/cell_budget.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/merged_grids.hpp"

namespace norva::explain {

/// Feature set -> whether its raw table starts sparse, in FeatureSet order.
using AllocationPlan = std::map<FeatureSet, bool>;

/// The raw features of a correction table's axes, ascending and distinct
/// (two channels of one categorical feature count once). An axis outside the
/// provenance is an internal error, naming the axis when `name_axis` is set.
Result<FeatureSet> correction_support(std::span<const AxisProvenance> provenance,
                                      const engine::CorrectionTable& table, bool name_axis);

/// The plan of one explanation; `merged` holds one axis per raw feature.
Result<AllocationPlan> table_allocation_plan(const engine::Model& model, std::span<const MergedAxis> merged,
                                             const TableCellBudget& budget,
                                             std::span<const FeatureSet> tree_supports);

}  // namespace norva::explain
