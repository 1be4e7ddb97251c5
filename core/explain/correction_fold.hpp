#pragma once
// Folding a model's out-of-bag correction tables into the raw effects, so
// that purification treats the correction like any other raw effect. A
// correction table is laid out on the merged cells of its support (the raw
// features of its binned axes, ascending, two channels counting once).

#include <span>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/merged_grids.hpp"
#include "core/explain/raw_bank.hpp"

namespace norva::explain {

/// Adds every correction table, in order, into the raw table of its support,
/// creating a dense zero table when there is none. The intercept is never
/// touched. On error the bank may hold a partial fold.
Status fold_correction_bank_into_raw(std::span<const AxisProvenance> provenance, const MergedGrids& merged,
                                     std::span<const engine::CorrectionTable> tables, RawBank& raw);

/// Nothing without a correction bank; otherwise folds the model's tables.
Status fold_correction_into_raw(const engine::Model& model, const MergedGrids& merged, RawBank& raw);

}  // namespace norva::explain
