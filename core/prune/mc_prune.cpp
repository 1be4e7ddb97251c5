/*
 * Runs the held-out backward walk that decides which feature sets every class of a multiclass
 * model keeps, then rebuilds the class table models from those sets. The class banks are explained
 * once, and a fold state holding each candidate's per-class contributions is built over the
 * selection rows. A walk over running class totals scores each candidate and drops them in turn.
 * The report's kept sets then drive retain_tables for each class in parallel, before assembly.
 */
#include "core/prune/mc_prune.hpp"

#include <vector>

#include "core/prune/fold_scoring.hpp"
#include "core/prune/mc_fold_state.hpp"
#include "core/prune/mc_labels.hpp"
#include "core/prune/mc_tables.hpp"
#include "core/prune/profile.hpp"
#include "core/prune/retain.hpp"
#include "core/prune/walk.hpp"
#include "core/util/parallel.hpp"

namespace norva::prune {

Result<std::pair<table_model::MultiClassTableModel, PruneReport>> prune_multiclass_to_tables(
    const engine::MultiClassModel& model, const data::BinnedMatrix& design, std::span<const std::uint32_t> labels,
    std::span<const float> weights, const explain::RefMeasure& measure, std::span<const std::size_t> sel_rows,
    std::size_t n_folds, const PruneConfig& config) {
  // Forwards to the full overload with the default state memory limit from drop_one_state_limit.
  return prune_multiclass_to_tables(model, design, labels, weights, measure, sel_rows, n_folds, config,
                                    drop_one_state_limit());
}

Result<std::pair<table_model::MultiClassTableModel, PruneReport>> prune_multiclass_to_tables(
    const engine::MultiClassModel& model, const data::BinnedMatrix& design, std::span<const std::uint32_t> labels,
    std::span<const float> weights, const explain::RefMeasure& measure, std::span<const std::size_t> sel_rows,
    std::size_t n_folds, const PruneConfig& config, std::uint64_t state_limit_bytes) {
  // An empty selection is refused here, before any bank is explained.
  if (sel_rows.empty()) {
    return NrError::invalid_input("prune_multiclass_to_tables requires a non-empty held-out selection set");
  }
  NR_TRY(check_class_labels(labels, model.classes.size()));
  StageClock stages("[mc-walk]", profiling());

  NR_ASSIGN_OR_RETURN(const std::vector<explain::TableBank> banks,
                      multiclass_class_banks(model, design, measure, weights));
  stages.end("banks");
  NR_ASSIGN_OR_RETURN(PruneReport report, prune_class_banks(banks, model.classes, design, labels, weights, sel_rows,
                                                            n_folds, config, state_limit_bytes, stages));
  NR_ASSIGN_OR_RETURN(std::vector<explain::TableBank> retained,
                      util::parallel_map(banks.size(), [&](std::size_t k) -> Result<explain::TableBank> {
                        // Every class retains the same report.kept sets, so the class models share
                        // one keep-set.
                        return retain_tables(banks[k], report.kept);
                      }));
  NR_ASSIGN_OR_RETURN(table_model::MultiClassTableModel tables,
                      assemble_multiclass_tables(model, std::move(retained)));
  stages.end("retain");
  return std::pair<table_model::MultiClassTableModel, PruneReport>(std::move(tables), std::move(report));
}

Result<PruneReport> prune_class_banks(std::span<const explain::TableBank> banks,
                                      std::span<const engine::Model> models, const data::BinnedMatrix& design,
                                      std::span<const std::uint32_t> labels, std::span<const float> weights,
                                      std::span<const std::size_t> sel_rows, std::size_t n_folds,
                                      const PruneConfig& config, std::uint64_t state_limit_bytes,
                                      StageClock& stages) {
  // Candidates are built once, and their order indexes the fold state, the walk and the table
  // scores alike.
  const std::vector<EffectInfo> candidates = multiclass_candidates(banks);
  NR_ASSIGN_OR_RETURN(const MulticlassFoldState state,
                      MulticlassFoldState::build(banks, models, design, labels, weights, sel_rows, n_folds,
                                                 candidates, state_limit_bytes));
  stages.end("fold_contribs");

  // The walk starts at the full banks' totals. The deviance with nothing dropped anchors both the
  // first path point and the initial scores.
  NR_ASSIGN_OR_RETURN(MulticlassWalk walk, MulticlassWalk::start(state));
  NR_ASSIGN_OR_RETURN(const FoldDeviance full, walk.drop_one(std::nullopt));
  PruneReport report;
  // Room for the starting point plus one point per candidate.
  report.path.reserve(candidates.size() + 1);
  report.path.push_back(first_point(candidates, full));
  // Each scored entry pairs a candidate's table score with a per-candidate value moved into
  // last_known for the walk; the loop reads one entry per candidate.
  NR_ASSIGN_OR_RETURN(auto scored, table_scores(walk, candidates, full, config));
  std::vector<double> last_known(candidates.size());
  report.table_scores.reserve(candidates.size());
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    last_known[j] = scored[j].second;
    report.table_scores.push_back(std::move(scored[j].first));
  }
  stages.end("initial_scores");

  // backward_walk takes the walk, the scores and report.path, and returns the order in which
  // feature sets were dropped.
  NR_ASSIGN_OR_RETURN(const std::vector<FeatureSet> drop_order,
                      backward_walk(walk, candidates, report.table_scores, std::move(last_known), report.path));
  stages.end("walk");

  // The message is the error used when the path comes back empty.
  NR_TRY(finish_report(report, candidates, drop_order, config, "multiclass prune path unexpectedly empty"));
  return report;
}

}  // namespace norva::prune
