/*
 * Applies a keep-set to a single-output model. The call checks row lengths, and also row values
 * when a non-identity re-anchor or a rebalance will read them. It builds the full bank with row
 * mass, trims the keep-set by the box budget and then by the table budget, retains the kept tables
 * and scores every design row. It then optionally shifts f0 by a link-specific re-anchor,
 * optionally rebalances, and builds and validates the table model. The scores made after retaining
 * feed both the re-anchor and the rebalance.
 */
#include "core/prune/keepset.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

#include "core/engine/boost/leaf/reanchor.hpp"
#include "core/explain/driver.hpp"
#include "core/prune/profile.hpp"
#include "core/prune/prune_budget.hpp"
#include "core/prune/reanchor.hpp"
#include "core/prune/retain.hpp"
#include "core/prune/row_inputs.hpp"
#include "core/prune/row_mass.hpp"
#include "core/prune/table_variances.hpp"
#include "core/scoring/score_bank.hpp"
#include "core/util/checked.hpp"

namespace norva::prune {

Result<KeepsetResult> prune_model_to_keepset_budgeted(const KeepsetRequest& req, const KeepsetBudgets& budgets) {
  const bool prof = profiling();
  const engine::Model& model = *req.model;
  // Lengths are checked before anything reads y, weight or offset by row.
  NR_TRY(check_row_lengths(req.design->n_rows, req.y, req.weight, req.offset));
  // Re-anchoring under a non-identity link and the rebalance read every row.
  if ((req.reanchor && req.loss->link() != loss::Link::Identity) || req.rebalance) {
    NR_TRY(check_row_values(*req.loss, req.y, req.weight, req.offset, std::nullopt));
  }
  // An absent mass leaves mass_view empty, so the bank is explained without row mass.
  const std::optional<std::vector<float>> mass = measure_mass(req.measure, req.weight, req.offset);
  std::optional<std::span<const float>> mass_view;
  if (mass) mass_view = std::span<const float>(*mass);
  NR_ASSIGN_OR_RETURN(
      const explain::TableBank full,
      explain::explain_bank_with_mass(model, *req.design, req.measure, pruning_cell_budget(), false, mass_view));
  const explain::TableBank* banks[] = {&full};
  const CostMap costs = box_costs(banks);
  // The box budget trims the caller's keep-set first; the table budget then sees only what
  // survived it. Both rank with box_rank.
  auto [after_boxes, box_report] =
      apply_box_budget(req.keep, costs, box_variances(banks), budgets.box_budget, budgets.box_rank);
  auto [keep, table_report] = apply_table_budget(after_boxes, table_variances(banks), budgets.table_budget,
                                                 budgets.table_min_arity, budgets.box_rank);
  // Count what is deployed after both budgets.
  std::tie(box_report.boxes_after, box_report.effects_after) = keepset_boxes(keep, costs);

  // The bank used from here on holds only the keep-set's tables of the full bank.
  explain::TableBank bank = retain_tables(full, keep);
  NR_ASSIGN_OR_RETURN(std::vector<double> scores, util::try_alloc<double>(req.design->n_rows, "keep-set score"));
  const std::span<const cat::CatEncoder> encoders = model.schema.cat_encoders.encoders;
  NR_TRY(scoring::score_bank_binned(scores, bank, encoders, *req.design));
  bool reanchored = false;
  if (req.reanchor) {
    double shift = 0.0;
    // Identity leaves the shift at 0 and reanchored false. Log computes the shift on the f64
    // scores. Logit narrows the scores to f32 first, because the booster's re-anchor reads f32
    // scores.
    switch (req.loss->link()) {
      case loss::Link::Identity: break;
      case loss::Link::Log: {
        NR_ASSIGN_OR_RETURN(shift, reanchor_shift(scores, req.y, req.weight, req.offset, *req.loss));
        reanchored = true;
        break;
      }
      case loss::Link::Logit: {
        NR_ASSIGN_OR_RETURN(const std::vector<float> narrowed, narrow_scores(scores));
        NR_ASSIGN_OR_RETURN(shift,
                            engine::boost::reanchor_delta(loss::Link::Logit, req.y, req.weight, narrowed, req.offset));
        reanchored = true;
        break;
      }
    }
    // f0 and every row score move by the same shift, so the scores stay equal to scoring the
    // shifted bank, which the rebalance relies on.
    bank.f0 += shift;
    for (double& s : scores) s += shift;
  }
  if (prof) {
    fmt::print(stderr, "[prune] keepset+retain+score+reanchor (kept {}/{} tables)\n", keep.size(),
               full.tables.size());
  }
  KeepsetResult out;
  if (req.rebalance) {
    RebalanceInputs in;
    in.model = &model;
    in.loss = req.loss;
    in.x = req.design;
    in.y = req.y;
    in.w = req.weight;
    in.offset = req.offset;
    in.measure = req.measure;
    in.mass = mass_view;
    in.keep = keep;
    in.reanchored = reanchored;
    // The bank is moved into the rebalance and replaced by the bank it returns.
    NR_ASSIGN_OR_RETURN(auto rebalanced, rebalance_single(in, std::move(bank), scores));
    bank = std::move(rebalanced.first);
    out.rebalance_report = std::move(rebalanced.second);
  }
  out.model = table_model::TableModel::from_model_and_bank(model, std::move(bank));
  // A model that fails validation returns its error instead of a result.
  NR_TRY(out.model.validate());
  out.box_report = std::move(box_report);
  out.table_report = std::move(table_report);
  return out;
}

Result<table_model::TableModel> prune_model_to_keepset(const KeepsetRequest& request) {
  // Default budgets are 0, which turns both off.
  NR_ASSIGN_OR_RETURN(KeepsetResult r, prune_model_to_keepset_budgeted(request, KeepsetBudgets{}));
  return std::move(r.model);
}

}  // namespace norva::prune
