#pragma once
// What the multiclass pruned pipeline hands from its selectors to keep-set
// application and to its JSON report, and the report itself.
//
//   selector            kept              dropped            path   delta_vs_full  selection
//   ranked_path         ranked prefix     -                  -      0.0            path report (+2 keys)
//   cv_fold_vote        aggregated        realized, not kept -      NaN (null)     aggregation report
//   single_split_walk   walk's kept       walk's dropped     walk's walk's         -
//
// The report is one JSON object whose objects, nested ones included, list
// their keys in ascending byte order; optional keys appear exactly when due.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cell_refit/multiclass.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/pipeline/mc_run.hpp"
#include "core/prune/box_budget.hpp"
#include "core/prune/rebalance.hpp"
#include "core/prune/records.hpp"
#include "core/prune/table_budget.hpp"
#include "core/serialize/json_value.hpp"

namespace norva::pipeline {

/// One selector's result: the report whose `kept` keep-set application
/// applies, and the selector's own report when it has one.
struct SelectionOutcome {
  prune::PruneReport report;
  std::optional<serialize::JsonValue> selection;
  std::string_view selector;
};

/// The cross-validated outcome from the fold reports (fold order, absent for
/// a skipped fold) and the deploy fit's realized supports: the keep-set
/// aggregated under the run's cross-validation settings (no fold fidelity),
/// the realized supports it leaves out, and per realized support the spread
/// of its fold gains.
Result<SelectionOutcome> cv_selection_outcome(std::span<const std::pair<explain::FeatureSet, double>> realized,
                                              std::span<const std::optional<prune::PruneReport>> fold_reports,
                                              const MulticlassPrunedRun& run);

/// What keep-set application and banding add to the report; each present
/// member becomes its key.
struct ReportExtras {
  std::optional<prune::RebalanceReport> rebalance;
  std::optional<prune::BoxBudgetReport> box_budget;      ///< present when box_budget != 0
  std::optional<prune::TableBudgetReport> table_budget;  ///< present when table_budget != 0
  std::optional<serialize::JsonValue> banding;           ///< one report per class
};

/// The pipeline's compact report: the six pruning keys of the outcome,
/// "selector", "cv_folds", "main_effect_policy", then each present one of
/// "selection", "rebalance", "banding", "fit_report" (the first class
/// model's bag reports), "cell_refit" (the deploy fit's), "box_budget",
/// "table_budget".
Result<std::string> pipeline_report_text(const SelectionOutcome& outcome, std::uint64_t cv_folds,
                                         bool prune_main_effects, const engine::MultiClassModel& deploy,
                                         const std::optional<cell_refit::CellRefitReport>& cell_refit,
                                         const ReportExtras& extras);

}  // namespace norva::pipeline
