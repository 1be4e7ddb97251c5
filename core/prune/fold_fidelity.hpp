#pragma once
// Fold-fidelity augmentation: a fold's bank holds tables only for the
// supports its own trees realised. For every candidate support the bank
// lacks, a cell-refit correction is fitted on the fold's fit rows, purified
// and added into the bank, so that the pruning can score and drop those
// tables like any other.
//
//   candidates ─filter─> missing supports ─> bank scores ─> Newton targets
//     ─> cell refit ─> purify (reference measure, row mass) ─> add into bank
//
// The step declines (no error, bank unchanged, 0 added) when the model
// carries a fit-time correction, feeds a raw feature through several axes,
// already covers every candidate, or has no positive-weight fit row.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/explain/table_bank.hpp"
#include "core/loss/loss.hpp"

namespace norva::prune {

/// The request of the prune-fold pipeline.
struct FoldFidelity {
  std::vector<std::vector<std::uint32_t>> candidates;  ///< raw ids in any order, repeats allowed
  std::vector<std::uint8_t> fit_rows;  ///< one flag per design row: the rows the model was fitted on
  double lambda_scale = 20.0;          ///< multiplier of the mean fit-row curvature (the ridge base)
  double gamma = 2.0;
  std::uint64_t max_cells = 200'000;   ///< largest cell count of a candidate's table
  std::uint32_t coarse_groups = 8;
};

/// Adds the missing candidate supports into `bank`; returns how many were
/// added (0 after a decline).
Result<std::size_t> augment_bank_to_candidates(const FoldFidelity& request, const engine::Model& model,
                                               const data::BinnedMatrix& x, std::span<const float> y,
                                               std::span<const float> w, std::optional<std::span<const float>> offset,
                                               const loss::Loss& loss, const explain::RefMeasure& measure,
                                               explain::TableBank& bank);

/// The decline line of "no positive-weight fit rows", while profiling.
void ff_decline();

}  // namespace norva::prune
