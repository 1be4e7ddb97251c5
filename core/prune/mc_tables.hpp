#pragma once
// Whole-model table views of a K-class boosted model, each built from one
// explanation per class (factored policy with the default cell limits,
// purity checks only; the row weights are the row mass under exposure
// marginals only):
//
//   multiclass_realized_supports  every support some class bank realises as a
//                                 table or factored effect, its variances
//                                 summed over the classes in class order
//   multiclass_full_tables        the lossless tables-only model: every class's
//                                 full bank, nothing dropped, no re-anchoring
//
// The classes are explained in parallel; results are taken in class order and
// the first error wins, so nothing depends on the number of threads.

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/explain/table_bank.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::prune {

/// Every class model explained on `design` under `measure`, in class order.
Result<std::vector<explain::TableBank>> multiclass_class_banks(const engine::MultiClassModel& model,
                                                               const data::BinnedMatrix& design,
                                                               const explain::RefMeasure& measure,
                                                               std::span<const float> w);

/// One table model per class from its model and bank, the model's class
/// labels, the largest class schema version (the model's own without
/// classes); validated.
Result<table_model::MultiClassTableModel> assemble_multiclass_tables(const engine::MultiClassModel& model,
                                                                     std::vector<explain::TableBank> banks);

/// (support, summed variance) in FeatureSet order. `w`, when given, holds one
/// weight per design row (shape mismatch "realized supports: w {} != serve
/// rows {}"); absent, every row weighs 1.
Result<std::vector<std::pair<explain::FeatureSet, double>>> multiclass_realized_supports(
    const engine::MultiClassModel& model, const data::BinnedMatrix& design, const explain::RefMeasure& measure,
    std::optional<std::span<const float>> w);

/// The validated tables-only form; `w` must hold one weight per design row.
Result<table_model::MultiClassTableModel> multiclass_full_tables(const engine::MultiClassModel& model,
                                                                 const data::BinnedMatrix& design,
                                                                 std::span<const float> w,
                                                                 const explain::RefMeasure& measure);

}  // namespace norva::prune
