/*
 * Runs the three keep-set selectors of the multiclass pipeline and shapes each result into a
 * SelectionOutcome. heldout_selection fits once outside the selection rows and walks the prune
 * path on them. cv_selection derives fold settings from the deploy fit's tree count, fits and
 * walks every fold inside one parallel map, and passes the fold reports with the realized supports
 * to cv_selection_outcome. ranked_selection runs the deploy fit's ranked path and, when that
 * yields a prefix, builds the outcome through ranked_outcome. Stage timing goes through mc_stage
 * under the labels fold_fit, fold_walk, folds_total and ranked_path.
 */
#include "core/pipeline/mc_select.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "core/pipeline/mc_fits.hpp"
#include "core/prune/low_share.hpp"
#include "core/prune/mc_prune.hpp"
#include "core/serialize/json_write_reports.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::pipeline {
namespace {

using FoldReports = std::vector<std::optional<prune::PruneReport>>;

// Returns the largest order among the sets, saturated to 255 to fit uint8_t. An empty list gives
// 0.
std::uint8_t largest_order(std::span<const explain::FeatureSet> sets) {
  std::size_t order = 0;
  for (const explain::FeatureSet& u : sets) order = std::max(order, u.order());
  return static_cast<std::uint8_t>(std::min<std::size_t>(order, 255));
}

// Fold f: fit outside it, walk on its own rows; nothing when either side is
// empty. The fold's model and binned design go when it returns.
Result<std::optional<prune::PruneReport>> fold_task(const MulticlassPrunedRun& run,
                                                    const fit::BoosterSettings& settings,
                                                    std::span<const float> w_full, const prune::PruneConfig& config,
                                                    std::uint64_t fold) {
  NR_ASSIGN_OR_RETURN(const FoldSplit split, fold_split(*run.fold_of, fold));
  if (split.train.empty() || split.held.empty()) return std::optional<prune::PruneReport>{};
  // The fold model is fitted on the training rows only. The walk below reads class ids and weights
  // for all rows but walks only the held rows.
  NR_ASSIGN_OR_RETURN(SelectionFit fitted, mc_stage("fold_fit", [&] { return fold_fit(run, settings, split.train); }));
  NR_ASSIGN_OR_RETURN(auto walked, mc_stage("fold_walk", [&] {
                        return prune::prune_multiclass_to_tables(fitted.model, fitted.design, run.class_ids, w_full,
                                                                 run.measure, split.held, run.selection.n_folds,
                                                                 config);
                      }));
  // Only the report half of the walk's pair is kept; the other half is dropped here.
  return std::optional<prune::PruneReport>(std::move(walked.second));
}

}  // namespace

// The walk runs on sel_rows in the caller's order. The outcome's selection stays empty, and only
// the report half of the walk's pair is kept.
Result<SelectionOutcome> heldout_selection(const MulticlassPrunedRun& run, std::span<const float> w_full,
                                           const prune::PruneConfig& config) {
  NR_ASSIGN_OR_RETURN(SelectionFit fitted, heldout_fit(run));
  NR_ASSIGN_OR_RETURN(auto walked,
                      prune::prune_multiclass_to_tables(fitted.model, fitted.design, run.class_ids, w_full,
                                                        run.measure, run.sel_rows, run.selection.n_folds, config));
  SelectionOutcome out;
  out.report = std::move(walked.second);
  out.selector = "single_split_walk";
  return out;
}

Result<FoldReports> cv_fold_reports(const MulticlassPrunedRun& run, const engine::MultiClassModel& deploy,
                                    std::span<const float> w_full, const prune::PruneConfig& config) {
  // The first class model's tree count is read next, so an empty class list is refused before that
  // read.
  if (deploy.classes.empty()) return NrError::internal("multiclass deploy fit produced no classes");
  const fit::BoosterSettings settings = fold_settings(run.settings, run.selection.sel_bags,
                                                      deploy.classes.front().trees.size(), run.fold_es_patience);
  // Every fold is one item of the map; a thread waiting inside a fold's own
  // parallel loops takes no second fold onto its stack.
  return mc_stage("folds_total", [&] {
    // One item per fold id, from 0 to k_folds-1. Items for folds without training or held rows
    // come back empty.
    return util::parallel_map(static_cast<std::size_t>(run.cv.k_folds), [&](std::size_t fold) {
      return util::isolate([&] { return fold_task(run, settings, w_full, config, fold); });
    });
  });
}

Result<SelectionOutcome> cv_selection(const MulticlassPrunedRun& run, const engine::MultiClassModel& deploy,
                                      std::span<const std::pair<explain::FeatureSet, double>> realized,
                                      std::span<const float> w_full, const prune::PruneConfig& config) {
  // A fold failure is returned before any aggregation runs.
  NR_ASSIGN_OR_RETURN(const FoldReports reports, cv_fold_reports(run, deploy, w_full, config));
  return cv_selection_outcome(realized, reports, run);
}

Result<SelectionOutcome> ranked_outcome(std::span<const explain::FeatureSet> prefix,
                                        const prune::RankedPathReport& path,
                                        std::span<const std::pair<explain::FeatureSet, double>> realized,
                                        bool prune_main_effects, double path_min_share) {
  // Splits the prefix into the supports that are kept and those dropped for a low variance share.
  // Everything after this step uses only the kept part.
  prune::LowShareSplit split = prune::drop_low_share(prefix, realized, prune_main_effects, path_min_share);
  SelectionOutcome out;
  out.selector = "ranked_path";
  prune::PruneReport& r = out.report;
  r.kept = std::move(split.kept);
  // Computed after the low-share drop, so a dropped high-order set does not raise the effective
  // order.
  r.effective_order = largest_order(r.kept);
  r.delta_vs_full = 0.0;
  const std::set<explain::FeatureSet> kept(r.kept.begin(), r.kept.end());
  NR_TRY(util::try_reserve(r.table_scores, realized.size(), "ranked table scores"));
  for (const auto& [u, variance] : realized) {
    prune::PruneTableScore s;
    s.u = u;
    s.order = static_cast<std::uint8_t>(std::min<std::size_t>(u.order(), 255));
    // The ranked path has no fold gains. Each score therefore uses the support's variance as its
    // mean gain, with a zero standard error.
    s.mean_gain = variance;
    s.se_gain = 0.0;
    s.variance = variance;
    s.sticky = !prune_main_effects && u.order() == 1;
    s.selected = kept.count(u) > 0;
    r.table_scores.push_back(std::move(s));
  }
  serialize::JsonValue selection;
  // The selection report is the path report plus the min_variance_share and dropped_low_share
  // keys. A failure while building it is returned as a serialization error carrying the original
  // message.
  const Status built = util::try_grow("ranked path report", [&] {
    selection = serialize::json::ranked_path_report_value(path);
    selection.set("min_variance_share", serialize::JsonValue::number(path_min_share));
    selection.set("dropped_low_share", serialize::json::feature_set_list_value(split.dropped));
  });
  if (!built.ok()) {
    return NrError::serialization(fmt::format("could not serialize path report: {}", built.error().message()));
  }
  out.selection = std::move(selection);
  return out;
}

Result<std::optional<SelectionOutcome>> ranked_selection(
    const MulticlassPrunedRun& run, const engine::MultiClassModel& deploy, const data::BinnedMatrix& design,
    std::span<const std::pair<explain::FeatureSet, double>> realized, std::span<const float> w_full) {
  const MulticlassPrunedRun::RankedPath& p = run.ranked;
  NR_ASSIGN_OR_RETURN(auto path, mc_stage("ranked_path", [&] {
                        return prune::multiclass_ranked_path(
                            deploy, design, run.class_ids, w_full, run.measure, p.path_fraction, p.path_tolerance,
                            realized, static_cast<std::size_t>(p.path_steps),
                            static_cast<std::size_t>(p.prune_guard_min_rows), run.selection.prune_main_effects);
                      }));
  // When the path yields nothing, the result is an empty optional rather than an error.
  if (!path) return std::optional<SelectionOutcome>{};
  NR_ASSIGN_OR_RETURN(SelectionOutcome out, ranked_outcome(path->first, path->second, realized,
                                                           run.selection.prune_main_effects, p.path_min_share));
  return std::optional<SelectionOutcome>(std::move(out));
}

}  // namespace norva::pipeline
