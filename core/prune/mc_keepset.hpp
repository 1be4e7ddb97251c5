#pragma once
// A keep-set applied to a K-class boosted model: every class bank explained
// on the design, cut to the same supports, scored, and its intercept shifted
// so that every class's weighted softmax total on the rows matches its
// observed total (context "keepset reanchor"); one table model per class.
//
//   explain (per class, parallel) -> retain the keep-set -> score (per
//   class, parallel) -> multiclass intercept shifts -> table models -> validate
//
// The budgeted form (box and table budgets, rebalancing) builds on this one;
// here the keep-set is applied as given.

#include <cstdint>
#include <span>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::prune {

/// `y` holds one class id and `w` one weight per design row ("keepset
/// reanchor: labels {} / w {} != serve rows {}" otherwise); `keep` is matched
/// by membership (order and repeats do not matter).
Result<table_model::MultiClassTableModel> prune_multiclass_to_keepset(const engine::MultiClassModel& model,
                                                                      const data::BinnedMatrix& design,
                                                                      std::span<const std::uint32_t> y,
                                                                      std::span<const float> w,
                                                                      const explain::RefMeasure& measure,
                                                                      std::span<const explain::FeatureSet> keep);

}  // namespace norva::prune
