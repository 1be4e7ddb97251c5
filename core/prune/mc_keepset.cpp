/*
 * Applies a caller's keep-set to every class of a multiclass boosted model and rebuilds per-class
 * table models from it. The class banks are explained once. Both budgets then trim the keep-set
 * with costs and variances pooled over all classes, so every class retains the same feature sets.
 * The retained banks are rescored on the design in parallel, the multiclass intercept shifts are
 * folded into each bank's f0, and an optional cell rebalance adds its corrections before assembly.
 */
#include "core/prune/mc_keepset.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/explain/bank_assign.hpp"
#include "core/prune/mc_intercept.hpp"
#include "core/prune/mc_labels.hpp"
#include "core/prune/mc_rebalance.hpp"
#include "core/prune/mc_tables.hpp"
#include "core/prune/retain.hpp"
#include "core/prune/table_variances.hpp"
#include "core/scoring/score_bank.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::prune {

Result<MulticlassKeepsetResult> prune_multiclass_to_keepset_budgeted(
    const engine::MultiClassModel& model, const data::BinnedMatrix& design, std::span<const std::uint32_t> y,
    std::span<const float> w, const explain::RefMeasure& measure, std::span<const explain::FeatureSet> keep,
    bool rebalance, const KeepsetBudgets& budgets) {
  const std::size_t n = design.n_rows;
  // Labels and weights must line up with the design rows, since scoring and the shifts index them
  // by row.
  if (y.size() != n || w.size() != n) {
    return NrError::shape_mismatch(
        fmt::format("keepset reanchor: labels {} / w {} != serve rows {}", y.size(), w.size(), n));
  }
  NR_TRY(check_class_labels(y, model.classes.size()));
  NR_TRY(check_class_weights(w, "keepset reanchor"));
  std::optional<std::span<const float>> mass;
  // Only an exposure-marginal measure hands the weights to the rebalance as mass; any other
  // measure passes none.
  if (measure.tag == explain::RefMeasure::Tag::ExposureMarginals) mass = w;
  NR_ASSIGN_OR_RETURN(const std::vector<explain::TableBank> banks, multiclass_class_banks(model, design, measure, w));

  MulticlassKeepsetResult out;
  std::vector<explain::FeatureSet> kept;
  // An allocation failure inside the block becomes an error. The box budget runs first, and its
  // output is what the table budget trims.
  NR_TRY(util::try_grow("keep-set budgets", [&] {
    std::vector<const explain::TableBank*> all;
    for (const explain::TableBank& bank : banks) all.push_back(&bank);
    const CostMap costs = box_costs(all);
    auto [after_boxes, box_report] =
        apply_box_budget(keep, costs, box_variances(all), budgets.box_budget, budgets.box_rank);
    auto [after_tables, table_report] = apply_table_budget(after_boxes, table_variances(all), budgets.table_budget,
                                                           budgets.table_min_arity, budgets.box_rank);
    // Count what is deployed after both budgets.
    std::tie(box_report.boxes_after, box_report.effects_after) = keepset_boxes(after_tables, costs);
    kept = std::move(after_tables);
    out.box_report = std::move(box_report);
    out.table_report = std::move(table_report);
  }));

  std::vector<explain::TableBank> retained;
  NR_TRY(util::try_grow("retained class banks", [&] {
    retained.reserve(banks.size());
    for (const explain::TableBank& bank : banks) retained.push_back(retain_tables(bank, kept));
  }));
  // Class k is scored with its own categorical encoders, and only classes present in both the
  // banks and the model are scored.
  NR_ASSIGN_OR_RETURN(std::vector<std::vector<double>> scores,
                      util::parallel_map(std::min(retained.size(), model.classes.size()),
                                         [&](std::size_t k) -> Result<std::vector<double>> {
                                           NR_ASSIGN_OR_RETURN(std::vector<double> s,
                                                               util::try_alloc<double>(n, "keepset class scores"));
                                           NR_TRY(scoring::score_bank_binned(
                                               s, retained[k], model.classes[k].schema.cat_encoders.encoders, design));
                                           return s;
                                         }));
  NR_ASSIGN_OR_RETURN(const std::vector<double> shifts, multiclass_intercept_shifts(scores, y, w, "keepset reanchor"));
  // The shifts enter through f0, so each served class score equals the score the shifts were
  // solved on plus that class's shift.
  for (std::size_t k = 0; k < retained.size() && k < shifts.size(); ++k) retained[k].f0 += shifts[k];

  if (rebalance) {
    // The in-memory scores take the same shifts, so the rebalance starts from what the shifted
    // banks now score.
    for (std::size_t k = 0; k < scores.size() && k < shifts.size(); ++k) {
      for (double& s : scores[k]) s += shifts[k];
    }
    NR_ASSIGN_OR_RETURN(auto rebalanced,
                        rebalance_multiclass_cells(model, retained, scores, design, y, w, measure, mass));
    // An empty first member means there are no corrections; the report is stored either way.
    if (rebalanced.first) {
      const MulticlassCorrections& corr = *rebalanced.first;
      for (std::size_t k = 0; k < corr.banks.size() && k < retained.size() && k < corr.shifts.size(); ++k) {
        NR_TRY(explain::add_bank_assign(retained[k], corr.banks[k]));
        retained[k].f0 += corr.shifts[k];
      }
    }
    out.rebalance_report = std::move(rebalanced.second);
  }
  NR_ASSIGN_OR_RETURN(out.model, assemble_multiclass_tables(model, std::move(retained)));
  return out;
}

Result<table_model::MultiClassTableModel> prune_multiclass_to_keepset(const engine::MultiClassModel& model,
                                                                      const data::BinnedMatrix& design,
                                                                      std::span<const std::uint32_t> y,
                                                                      std::span<const float> w,
                                                                      const explain::RefMeasure& measure,
                                                                      std::span<const explain::FeatureSet> keep) {
  // Runs with default-constructed budgets and no rebalance, keeping only the model.
  NR_ASSIGN_OR_RETURN(MulticlassKeepsetResult r,
                      prune_multiclass_to_keepset_budgeted(model, design, y, w, measure, keep, false, KeepsetBudgets{}));
  return std::move(r.model);
}

}  // namespace norva::prune
