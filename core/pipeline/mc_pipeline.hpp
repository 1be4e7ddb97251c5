#pragma once
// The stage pipeline of the multiclass pruned deployment, run with the
// interpreter lock released on the pool the caller installed:
//
//   ranked_path or fold ids:                 neither:
//     deploy fit                               held-out selection
//     bin all rows, realized supports          deploy fit
//     [ranked path ─> low-share drop]
//     else cross-validated or held-out selection
//   ─> bin all rows again ─> keep-set application (budgets, rebalance)
//   ─> [banding] ─> JSON report
//
// Stage lines "[mc-prune] {stage} {s}s" go to standard error while
// NORVA_PROFILE is set: deploy_fit (first branch only), deploy_supports,
// ranked_path, keepset_apply, banding, and the fold stages of the
// cross-validated selection.

#include <string>
#include <utility>

#include "core/error/error.hpp"
#include "core/pipeline/mc_run.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::pipeline {

using MulticlassPruned = std::pair<table_model::MultiClassTableModel, std::string>;

/// The table model and its compact report, or the first stage's error. The
/// run must have passed derive_run; its settings must carry no pool settings.
Result<MulticlassPruned> fit_multiclass_pruned_owned(MulticlassPrunedRun run);

}  // namespace norva::pipeline
