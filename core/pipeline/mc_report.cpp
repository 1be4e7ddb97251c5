/*
 * Builds the JSON side of the multiclass pipeline. cv_selection_outcome sends the realized
 * supports and fold reports through keep-set aggregation, converts the kept id lists back to
 * feature sets, and fills the dropped list, effective order and table scores. pipeline_report_text
 * layers the selector, fold count, main-effect policy and optional sections over the base prune
 * report and writes compact text; fit_report_value and cell_refit_value turn the deploy model's
 * bag and refit reports into JSON.
 */
#include "core/pipeline/mc_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/pipeline/aggregate.hpp"
#include "core/serialize/json_write_reports.hpp"
#include "core/util/checked.hpp"

namespace norva::pipeline {
namespace {

using serialize::JsonValue;

// One object per bag in bag order, each with its whole eval deviance history as an array.
JsonValue fit_report_value(const std::vector<engine::BagFitReport>& bags) {
  JsonValue list = JsonValue::array();
  for (const engine::BagFitReport& b : bags) {
    JsonValue v = JsonValue::object();
    v.set("trees_kept", JsonValue::uint(b.trees_kept));
    v.set("rounds_trained", JsonValue::uint(b.rounds_trained));
    v.set("reason", JsonValue::string(std::string(engine::stop_reason_text(b.stop_reason))));
    JsonValue dev = JsonValue::array();
    for (const double d : b.eval_deviance_history) dev.push(JsonValue::number(d));
    v.set("eval_deviance", std::move(dev));
    list.push(std::move(v));
  }
  return list;
}

JsonValue cell_refit_value(const cell_refit::CellRefitReport& r) {
  JsonValue v = JsonValue::object();
  v.set("lambda", JsonValue::number(r.lambda));
  // A NaN lambda compares false: not declined.
  v.set("declined", JsonValue::boolean(r.lambda <= 0.0));
  v.set("n_supports", JsonValue::uint(r.n_supports));
  v.set("n_blocked", JsonValue::uint(r.n_blocked));
  v.set("n_rejected", JsonValue::uint(r.n_rejected));
  v.set("guard_rows", JsonValue::uint(r.guard_rows));
  // Coverage is n_supports / (n_supports + n_blocked), 1.0 when both are zero: 6 supports and 2
  // blocked give 0.75. The sum is taken in double, so large counts cannot wrap.
  const double reachable = static_cast<double>(r.n_supports) + static_cast<double>(r.n_blocked);
  v.set("reachable_coverage",
        JsonValue::number(reachable == 0.0 ? 1.0 : static_cast<double>(r.n_supports) / reachable));
  return v;
}

}  // namespace

Result<SelectionOutcome> cv_selection_outcome(std::span<const std::pair<explain::FeatureSet, double>> realized,
                                              std::span<const std::optional<prune::PruneReport>> fold_reports,
                                              const MulticlassPrunedRun& run) {
  std::vector<RawIds> supports;
  supports.reserve(realized.size());
  for (const auto& [u, variance] : realized) supports.push_back(feature_set_ids(u));
  AggregateSettings settings;
  settings.min_stability = run.cv.min_stability;
  settings.min_mean_gain = run.cv.min_mean_gain;
  settings.drop_z = run.cv.drop_z;
  settings.keep_budget = run.cv.keep_budget;
  settings.fold_fidelity = false;
  settings.prune_main_effects = run.selection.prune_main_effects;
  NR_ASSIGN_OR_RETURN(AggregateOutcome aggregated, aggregate_prune_selection_value(supports, fold_reports, settings));

  SelectionOutcome out;
  out.selector = "cv_fold_vote";
  prune::PruneReport& r = out.report;
  // effective_order is the highest order among kept supports, clamped to 255 to fit a u8; an empty
  // keep-set leaves 0.
  std::size_t order = 0;
  for (RawIds& ids : aggregated.keep) {
    r.kept.push_back(explain::feature_set_from_raw_ids(std::move(ids)));
    order = std::max(order, r.kept.back().order());
  }
  r.effective_order = static_cast<std::uint8_t>(std::min<std::size_t>(order, 255));
  // Dropped supports are the realized ones absent from the keep-set, listed in realized order; the
  // set only speeds the lookup.
  const std::set<explain::FeatureSet> kept(r.kept.begin(), r.kept.end());
  for (const auto& [u, variance] : realized) {
    if (!kept.count(u)) r.dropped.push_back(u);
  }
  r.table_scores = cv_table_scores(realized, fold_reports, r.kept, run.selection.prune_main_effects);
  r.delta_vs_full = std::numeric_limits<double>::quiet_NaN();
  // The aggregation's own report is written under "selection" by pipeline_report_text.
  out.selection = std::move(aggregated.report);
  return out;
}

Result<std::string> pipeline_report_text(const SelectionOutcome& outcome, std::uint64_t cv_folds,
                                         bool prune_main_effects, const engine::MultiClassModel& deploy,
                                         const std::optional<cell_refit::CellRefitReport>& cell_refit,
                                         const ReportExtras& extras) {
  std::string text;
  // The whole build runs inside try_grow, and a failure is returned as a serialization error
  // naming PruneReport.
  Status built = util::try_grow("pipeline report", [&] {
    JsonValue v = serialize::json::prune_report_value(outcome.report);
    v.set("selector", JsonValue::string(std::string(outcome.selector)));
    v.set("cv_folds", JsonValue::uint(cv_folds));
    // "sticky" means order-1 supports were kept regardless of their votes, as in the aggregation
    // settings.
    v.set("main_effect_policy", JsonValue::string(prune_main_effects ? "prunable" : "sticky"));
    if (outcome.selection) v.set("selection", *outcome.selection);
    if (extras.rebalance) v.set("rebalance", serialize::json::rebalance_report_value(*extras.rebalance));
    if (extras.banding) v.set("banding", *extras.banding);
    // Only the first class's bag reports are written, and only when that class carries them.
    if (!deploy.classes.empty() && deploy.classes.front().fit_reports) {
      v.set("fit_report", fit_report_value(*deploy.classes.front().fit_reports));
    }
    if (cell_refit) v.set("cell_refit", cell_refit_value(*cell_refit));
    if (extras.box_budget) v.set("box_budget", serialize::json::box_budget_report_value(*extras.box_budget));
    if (extras.table_budget) v.set("table_budget", serialize::json::table_budget_report_value(*extras.table_budget));
    text = serialize::json_value_text(v, serialize::JsonWriter::Layout::Compact);
  });
  if (!built.ok()) {
    return NrError::serialization(fmt::format("could not serialize PruneReport: {}", built.error().message()));
  }
  return text;
}

}  // namespace norva::pipeline
