/*
 * Runs the multiclass pruned deployment end to end and returns the table model with its report
 * text. When the ranked path or fold ids are set, the deploy fit comes first, because the ranked
 * and cross-validated selections take its model and realized supports; otherwise held-out
 * selection runs before the deploy fit. The deploy model's first class then bins all rows again,
 * the selection's kept supports go through budgeted keep-set application, optional banding
 * replaces the model, and pipeline_report_text writes the JSON. Each stage's error returns at
 * once.
 */
#include "core/pipeline/mc_pipeline.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <vector>

#include "core/banding/mc_band.hpp"
#include "core/pipeline/mc_fits.hpp"
#include "core/pipeline/mc_report.hpp"
#include "core/pipeline/mc_select.hpp"
#include "core/prune/keepset.hpp"
#include "core/prune/mc_keepset.hpp"
#include "core/prune/mc_tables.hpp"
#include "core/scoring/serve_binned.hpp"
#include "core/serialize/banding_report_write.hpp"
#include "core/util/checked.hpp"

namespace norva::pipeline {
namespace {

using Labels = std::vector<std::vector<std::string>>;

// Each support's gain for the budgets' ranking; a support listed twice keeps
// its later gain.
prune::GainMap gain_map(std::span<const prune::PruneTableScore> scores) {
  prune::GainMap gains;
  for (const prune::PruneTableScore& s : scores) gains.insert_or_assign(s.u, s.mean_gain);
  return gains;
}

struct DeployAndOutcome {
  engine::boost::MulticlassFit deploy;
  SelectionOutcome outcome;
};

// Deploy fit first; the ranked path when asked, else (or when it finds no
// out-of-bag evidence) the folds or the held-out rows.
Result<DeployAndOutcome> deploy_then_select(const MulticlassPrunedRun& run, std::span<const float> w,
                                            const prune::PruneConfig& config) {
  NR_ASSIGN_OR_RETURN(engine::boost::MulticlassFit deploy, mc_stage("deploy_fit", [&] { return deploy_fit(run); }));
  std::optional<SelectionOutcome> outcome;
  RealizedSupports realized;
  {
    NR_ASSIGN_OR_RETURN(const data::BinnedMatrix design,
                        scoring::serve_binned_for_model(deploy.model.classes.front(), run.columns,
                                                        run.cat_x ? &*run.cat_x : nullptr));
    NR_ASSIGN_OR_RETURN(realized, mc_stage("deploy_supports", [&] {
                          return prune::multiclass_realized_supports(deploy.model, design, run.measure, w);
                        }));
    if (run.ranked.ranked_path) {
      NR_ASSIGN_OR_RETURN(outcome, ranked_selection(run, deploy.model, design, realized, w));
    }
  }
  // Reached when the ranked path was off or returned no outcome: fold ids choose the
  // cross-validated vote, which reuses the deploy model and realized supports, otherwise held-out
  // rows decide.
  if (!outcome) {
    if (run.fold_of) {
      NR_ASSIGN_OR_RETURN(outcome, cv_selection(run, deploy.model, realized, w, config));
    } else {
      NR_ASSIGN_OR_RETURN(outcome, heldout_selection(run, w, config));
    }
  }
  // Every branch above either sets outcome or returns an error, so it holds a value here.
  return DeployAndOutcome{std::move(deploy), std::move(*outcome)};
}

// Held-out selection first, then the deploy fit (untimed).
Result<DeployAndOutcome> select_then_deploy(const MulticlassPrunedRun& run, std::span<const float> w,
                                            const prune::PruneConfig& config) {
  NR_ASSIGN_OR_RETURN(SelectionOutcome outcome, heldout_selection(run, w, config));
  NR_ASSIGN_OR_RETURN(engine::boost::MulticlassFit deploy, deploy_fit(run));
  return DeployAndOutcome{std::move(deploy), std::move(outcome)};
}

}  // namespace

Result<MulticlassPruned> fit_multiclass_pruned_owned(MulticlassPrunedRun run) {
  // This weight vector spans all rows and is passed to every scoring stage below.
  NR_ASSIGN_OR_RETURN(const std::vector<float> w, w_full(run));
  const prune::PruneConfig config = prune_settings(run);
  // Must match the branches of deploy_then_select: either condition needs the deploy model before
  // selection.
  const bool deploy_first = run.ranked.ranked_path || run.fold_of.has_value();
  NR_ASSIGN_OR_RETURN(DeployAndOutcome selected,
                      deploy_first ? deploy_then_select(run, w, config) : select_then_deploy(run, w, config));
  const engine::MultiClassModel& deploy = selected.deploy.model;
  if (deploy.classes.empty()) return NrError::internal("multiclass deploy fit produced no classes");
  const Labels* cat_x = run.cat_x ? &*run.cat_x : nullptr;
  // Binned again because the matrix inside deploy_then_select went out of scope and
  // select_then_deploy never built one.
  NR_ASSIGN_OR_RETURN(const data::BinnedMatrix design,
                      scoring::serve_binned_for_model(deploy.classes.front(), run.columns, cat_x));

  std::vector<explain::FeatureSet> keep;
  prune::KeepsetBudgets budgets;
  // The keep-set is the selection's kept supports, and the box budget ranks supports by their
  // selection table gains.
  NR_TRY(util::try_grow("keep-set", [&] {
    keep = selected.outcome.report.kept;
    budgets.box_rank = gain_map(selected.outcome.report.table_scores);
  }));
  budgets.box_budget = static_cast<std::size_t>(run.keepset.box_budget);
  budgets.table_budget = static_cast<std::size_t>(run.keepset.table_budget);
  budgets.table_min_arity = run.selection.table_min_arity;
  NR_ASSIGN_OR_RETURN(prune::MulticlassKeepsetResult applied, mc_stage("keepset_apply", [&] {
                        return prune::prune_multiclass_to_keepset_budgeted(deploy, design, run.class_ids, w,
                                                                            run.measure, keep,
                                                                            run.keepset.rebalance, budgets);
                      }));
  ReportExtras extras;
  extras.rebalance = std::move(applied.rebalance_report);
  // A zero budget leaves its report out, so the JSON has no box_budget or table_budget section for
  // it.
  if (run.keepset.box_budget != 0) extras.box_budget = std::move(applied.box_report);
  if (run.keepset.table_budget != 0) extras.table_budget = std::move(applied.table_report);
  table_model::MultiClassTableModel result = std::move(applied.model);

  // Banding runs only with a tolerance; on success the banded model replaces the keep-set model
  // and its reports become a JSON value.
  if (run.banding.band_tolerance) {
    NR_ASSIGN_OR_RETURN(banding::MulticlassBanding banded, mc_stage("banding", [&] {
                          return banding::band_multiclass_table_model(
                              result, deploy.classes, design, run.columns, cat_x, w, run.measure,
                              std::span<const explain::FeatureSet>(keep), run.class_ids, *run.banding.band_tolerance,
                              run.banding.band_deviance_cap);
                        }));
    const Status written =
        util::try_grow("banding report", [&] { extras.banding = serialize::banding_reports_value(banded.reports); });
    if (!written.ok()) {
      // A failed conversion surfaces as a serialization error carrying the underlying message.
      return NrError::serialization(fmt::format("could not serialize banding report: {}", written.error().message()));
    }
    result = std::move(banded.model);
  }

  // Zero when the run had no fold ids.
  const std::uint64_t cv_folds = run.fold_of ? run.cv.k_folds : 0;
  NR_ASSIGN_OR_RETURN(std::string text,
                      pipeline_report_text(selected.outcome, cv_folds, run.selection.prune_main_effects, deploy,
                                           selected.deploy.cell_refit, extras));
  return MulticlassPruned{std::move(result), std::move(text)};
}

}  // namespace norva::pipeline
