#pragma once
// Single-output pruning of a boosted model to a table model:
//
//   explain (factored, checks off, row mass) -> [fold fidelity]
//     -> deal sel_rows into folds (row p -> fold p mod F) -> prune_bank
//     -> [re-anchor f0 on every design row by the link] -> TableModel
//
// The design is explained once; the folds hold copies of their own rows only.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/loss/loss.hpp"
#include "core/prune/fold_fidelity.hpp"
#include "core/prune/fold_scoring.hpp"
#include "core/prune/records.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::prune {

/// The listed rows of x in list order (repeats allowed), grids and provenance
/// copied; invalid input "prune selection row {} out of column range".
Result<data::BinnedMatrix> subset_binned(const data::BinnedMatrix& x, std::span<const std::size_t> rows);

/// The held-out folds: selection entry p goes to fold p mod F, F = n_folds
/// capped at the selection size (1 when n_folds is 0). Folds in order, each
/// its row matrix, then y and w row by row, then the offsets: the first
/// failing row decides the error ("selection row {} out of y range", "... w
/// range", "... offset range").
Result<std::vector<PruneFold>> deal_folds(const data::BinnedMatrix& x, std::span<const float> y,
                                          std::span<const float> w, std::optional<std::span<const float>> offset,
                                          std::span<const std::size_t> sel_rows, std::size_t n_folds);

/// The pruned table model and its report. `sel_rows` index the held-out rows
/// of the design; `n_folds` 0 means one fold. Before any work: y, w and the
/// offset hold one entry per design row (check_row_lengths), every selection
/// row lies in the design, and the rows the call reads pass the loss's row
/// checks, named by design row: every row when it re-anchors a non-identity
/// link or augments the bank, else the selection rows.
Result<std::pair<table_model::TableModel, PruneReport>> prune_model_to_tables_pinned(
    const engine::Model& model, const data::BinnedMatrix& x, std::span<const float> y, std::span<const float> w,
    std::optional<std::span<const float>> offset, const loss::Loss& loss, const explain::RefMeasure& measure,
    bool reanchor, std::span<const std::size_t> sel_rows, std::size_t n_folds, const PruneConfig& config,
    const FoldFidelity* fold_fidelity);

}  // namespace norva::prune
