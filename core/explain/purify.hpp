#pragma once
// Purification: a raw bank becomes a table bank that scores every cell tuple
// as the raw bank did (up to rounding) and whose tables are pure: along every
// axis, every slice has weighted sum zero under that axis's reference weights.
//
// Orders run from 8 down to 1. Each table of order o is centred along its
// axes 0, 1, .., o-1 in turn (`centre_table_axis`); the slice sums S_k move
// into the table of u without its k-th feature (created when absent), and
// the sums of order-1 tables into the intercept:
//
//   order o:   T_u  --S_0-->  T_{u \ u[0]},  --S_1-->  T_{u \ u[1]}, ...
//   order 1:   T_{r}  --S_0-->  f0
//
// A target of order o − 1 is centred in the next pass, so the cascade ends in
// f0. Tables of one order are taken in FeatureSet order in batches of 256 and
// centred in parallel; the moves run on the calling thread in batch order,
// then axis order, so the result does not depend on the number of threads.

#include "core/error/error.hpp"
#include "core/explain/cell_budget.hpp"
#include "core/explain/merged_grids.hpp"
#include "core/explain/raw_bank.hpp"
#include "core/explain/table_bank.hpp"
#include "core/explain/weights.hpp"

namespace norva::explain {

/// Tables of one order taken out of the working map at a time.
inline constexpr std::size_t kPurifyBatch = 256;

/// The purified bank: intercept, one table per feature set left (FeatureSet
/// order) with a zero support of its storage kind and its variance, one grid
/// per merged axis, the weights' measure and no factored effects. `budget`
/// is only read through the sparse density test; it may be null.
Result<TableBank> purify_with_budget(RawBank raw, const WeightCache& weights, const MergedGrids& merged,
                                     const TableCellBudget* budget);

}  // namespace norva::explain
