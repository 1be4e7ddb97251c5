#pragma once
// Applying a chosen keep-set to a single-output boosted model:
//
//   full bank (factored, checks off, row mass) -> box budget -> table budget
//     -> retain -> score the rows -> [re-anchor f0 by the link]
//     -> [rebalance the kept order-1/2 supports] -> TableModel
//
// Both budgets rank with the full bank's variances and the caller's held-out
// gains (`box_rank`, absent = 0.0); a budget of 0 is off.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/loss/loss.hpp"
#include "core/prune/box_budget.hpp"
#include "core/prune/rebalance.hpp"
#include "core/prune/table_budget.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::prune {

/// What a keep-set application reads. y, weight and the offset hold one
/// entry per design row (check_row_lengths); when the call re-anchors a
/// non-identity link or rebalances, every row passes the loss's row checks.
struct KeepsetRequest {
  const engine::Model* model = nullptr;
  const data::BinnedMatrix* design = nullptr;
  std::span<const float> y;
  std::span<const float> weight;
  std::optional<std::span<const float>> offset;
  const loss::Loss* loss = nullptr;
  explain::RefMeasure measure;
  bool reanchor = true;
  std::span<const FeatureSet> keep;
  bool rebalance = false;
};

struct KeepsetBudgets {
  std::size_t box_budget = 0;
  std::size_t table_budget = 0;
  std::uint8_t table_min_arity = 3;
  GainMap box_rank;
};

struct KeepsetResult {
  table_model::TableModel model;
  BoxBudgetReport box_report;      ///< boxes_after / effects_after over the final keep-set
  TableBudgetReport table_report;
  std::optional<RebalanceReport> rebalance_report;  ///< present exactly when rebalance was asked
};

Result<KeepsetResult> prune_model_to_keepset_budgeted(const KeepsetRequest& request, const KeepsetBudgets& budgets);

/// The budgeted call with both budgets off; the table model alone.
Result<table_model::TableModel> prune_model_to_keepset(const KeepsetRequest& request);

}  // namespace norva::prune
