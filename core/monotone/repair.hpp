#pragma once
// Monotone repair: projects a table bank back onto per-feature monotone
// constraints. When a family fails its measurement the bank is repaired in a
// fixed order:
//
//   1. isotonic fit of each main effect (steps >= 0)
//   2. caps on the interaction tables that still push the wrong way, and
//      cyclic projection of each capped table onto its caps
//   3. re-purification of the clipped tables
//   4. isotonic fit of each main effect against its partners' envelope
//   5. re-centring of each main effect into the intercept
//   6. a final measurement that must pass

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/data/binned.hpp"
#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"
#include "core/loss/loss.hpp"
#include "core/monotone/cell_weights.hpp"
#include "core/monotone/family.hpp"
#include "core/monotone/report.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::monotone {

/// The repaired bank and its report; the input bank is never changed. A
/// constrained feature with interactions but no main effect, or with a banded
/// main effect, is refused as invalid input.
Result<std::pair<explain::TableBank, MonotoneReport>> repair_bank_with_cap(const explain::TableBank& bank,
                                                                          std::span<const MonotoneSign> constraints,
                                                                          const RepairRows& rows);

/// Model-level repair on training rows binned against the model's grids;
/// `y`, `weight`, `offsets` and the loss serve only the re-anchoring of the
/// intercept, `h` only the cell weights. Every per-row list is checked
/// against the rows first (check_repair_rows), and y and weight again, with
/// y against the loss's domain, when the re-anchoring reads them
/// (check_reanchor_rows).
Result<std::pair<table_model::TableModel, MonotoneReport>> enforce_monotone(
    const table_model::TableModel& model, const data::BinnedMatrix& binned, std::span<const float> y,
    std::span<const float> weight, std::optional<std::span<const float>> offsets, const loss::Loss& loss,
    std::span<const MonotoneSign> constraints, std::span<const double> h, bool reanchor);

}  // namespace norva::monotone
