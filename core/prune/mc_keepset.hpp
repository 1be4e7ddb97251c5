#pragma once
// A keep-set applied to a K-class boosted model, the same supports for every
// class:
//
//   explain (per class, parallel) -> box budget -> table budget (both over
//   all class banks) -> retain -> score (per class, parallel) -> multiclass
//   intercept shifts ("keepset reanchor") -> [multiclass cell rebalance]
//   -> one table model per class -> validate
//
// The budgets rank with box costs and variances summed over the classes and
// the caller's gains (`box_rank`, absent = 0.0); a budget of 0 is off. The
// shifts make every class's weighted softmax total on the rows its observed
// total.

#include <cstdint>
#include <optional>
#include <span>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/prune/box_budget.hpp"
#include "core/prune/keepset.hpp"
#include "core/prune/rebalance.hpp"
#include "core/prune/table_budget.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::prune {

struct MulticlassKeepsetResult {
  table_model::MultiClassTableModel model;
  BoxBudgetReport box_report;  ///< boxes_after / effects_after over the final keep-set
  TableBudgetReport table_report;
  std::optional<RebalanceReport> rebalance_report;  ///< present exactly when rebalance was asked
};

/// `y` holds one class id and `w` one weight per design row ("keepset
/// reanchor: labels {} / w {} != serve rows {}" otherwise), every id a
/// class and every weight finite and >= 0 (check_class_weights, context
/// "keepset reanchor"); `keep` is matched by membership (order and repeats
/// do not matter).
Result<MulticlassKeepsetResult> prune_multiclass_to_keepset_budgeted(
    const engine::MultiClassModel& model, const data::BinnedMatrix& design, std::span<const std::uint32_t> y,
    std::span<const float> w, const explain::RefMeasure& measure, std::span<const explain::FeatureSet> keep,
    bool rebalance, const KeepsetBudgets& budgets);

/// The budgeted call with both budgets off and no rebalance; the model alone.
Result<table_model::MultiClassTableModel> prune_multiclass_to_keepset(const engine::MultiClassModel& model,
                                                                      const data::BinnedMatrix& design,
                                                                      std::span<const std::uint32_t> y,
                                                                      std::span<const float> w,
                                                                      const explain::RefMeasure& measure,
                                                                      std::span<const explain::FeatureSet> keep);

}  // namespace norva::prune
