#pragma once
// The three keep-set selectors of the multiclass pruned pipeline, each
// returning a SelectionOutcome (see mc_report.hpp):
//
//   heldout_selection   fit on the rows outside the selection mask, walk the
//                       prune path on the selection rows
//   cv_selection        per caller-drawn fold: fit outside it, walk on it;
//                       the fold reports aggregated into one keep-set
//   ranked_selection    the deploy fit's out-of-bag ranked path, thinned by
//                       variance share; nothing when the fit carries no
//                       out-of-bag evidence (or too little of it)
//
// All run on the pool the run installed; the fold tasks of cv_selection are
// items of one parallel map on that pool, so their results, and the error
// reported (the lowest failing fold's), do not depend on its width.

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/pipeline/mc_report.hpp"
#include "core/pipeline/mc_run.hpp"
#include "core/prune/ranked_path.hpp"
#include "core/prune/records.hpp"

namespace norva::pipeline {

using RealizedSupports = std::vector<std::pair<explain::FeatureSet, double>>;

/// The held-out walk's report; no selection report.
Result<SelectionOutcome> heldout_selection(const MulticlassPrunedRun& run, std::span<const float> w_full,
                                           const prune::PruneConfig& config);

/// One entry per fold in fold order (absent for a fold without training or
/// held rows), each fold fitted under `fold_settings` for `deploy`.
Result<std::vector<std::optional<prune::PruneReport>>> cv_fold_reports(const MulticlassPrunedRun& run,
                                                                       const engine::MultiClassModel& deploy,
                                                                       std::span<const float> w_full,
                                                                       const prune::PruneConfig& config);

/// The fold reports aggregated over the deploy fit's realized supports.
Result<SelectionOutcome> cv_selection(const MulticlassPrunedRun& run, const engine::MultiClassModel& deploy,
                                      std::span<const std::pair<explain::FeatureSet, double>> realized,
                                      std::span<const float> w_full, const prune::PruneConfig& config);

/// The ranked prefix after the low-share drop, with one table score per
/// realized support; nothing when the path finds no out-of-bag evidence.
Result<std::optional<SelectionOutcome>> ranked_selection(
    const MulticlassPrunedRun& run, const engine::MultiClassModel& deploy, const data::BinnedMatrix& design,
    std::span<const std::pair<explain::FeatureSet, double>> realized, std::span<const float> w_full);

/// The ranked path's outcome from its kept prefix and report (exposed for
/// tests): `realized` in FeatureSet order.
Result<SelectionOutcome> ranked_outcome(std::span<const explain::FeatureSet> prefix, const prune::RankedPathReport& path,
                                        std::span<const std::pair<explain::FeatureSet, double>> realized,
                                        bool prune_main_effects, double path_min_share);

}  // namespace norva::pipeline
