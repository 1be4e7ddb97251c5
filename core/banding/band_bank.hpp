#pragma once
// Banding a table bank: every interaction (dense table of order two or more,
// and every factored effect) becomes a small product grid of bands, with the
// change to the model's predictions held within a budget:
//
//   budget = min((tolerance × sigma)², mse_cap)        NaN operands ignored
//
// measured as the cross-fitted, curvature-weighted mean squared move on a
// seeded sample of the training rows. The phases, in order (each timed and,
// under NORVA_PROFILE, reported as "[banding] {phase}: {s}s"):
//
//   setup + row values   reference weights, templates, positions, sampled
//                        rows, every interaction's value at every row
//   master cuts          a ranked cut order per (pass, axis)
//   sub-table lattice    the fidelity model and the sub-table lists
//   frontiers            every table's greedy path of levels up to a cell cap
//   calibration          the largest price whose selection meets the budget;
//                        frontiers ending at their cap are deepened (cap × 8)
//                        while that helps and the cap is at most 1e9
//   block means          the chosen tables filled from all rows and the measure
//   purify + distil      re-purified, backfitted to the raw score, re-purified
//
// The result bank holds the main effects and the banded interactions (and
// every sub-table re-purification creates) in FeatureSet order, without
// factored effects. When even the finest explored resolution misses the
// budget the input bank comes back unchanged and the report's `skipped` says
// why; that is a success.

#include <utility>

#include "core/banding/band_config.hpp"
#include "core/banding/band_rows.hpp"
#include "core/banding/report.hpp"
#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::banding {

/// The banded bank and its report. Parallel phases run on the calling
/// thread's pool; the result does not depend on its width.
Result<std::pair<explain::TableBank, BandingReport>> band_bank(const explain::TableBank& bank, const BandRows& rows,
                                                               const BandConfig& config);

}  // namespace norva::banding
