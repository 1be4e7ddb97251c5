#pragma once
// K-class pruning to tables: one keep-set for every class, chosen on held-out
// rows by the softmax deviance of all classes together.
//
//   explain every class (parallel)           [mc-walk] banks
//   candidates + fold state                  [mc-walk] fold_contribs
//   full point + drop-one score per candidate [mc-walk] initial_scores
//   backward walk over the candidates        [mc-walk] walk
//   point choice, report, retain per class   [mc-walk] retain
//
// The walk, its point choice and the report are the single-output ones with
// candidates in place of effects. Each class keeps its bank's intercept:
// nothing is re-anchored, rebalanced or augmented here. Stage lines go to
// standard error while NORVA_PROFILE is set (read once per call).

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/explain/table_bank.hpp"
#include "core/prune/profile.hpp"
#include "core/prune/records.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::prune {

/// `labels` and `weights` hold one entry per design row; every label must be
/// a class index. `sel_rows` index the held-out design rows (not empty);
/// their weights must be finite and >= 0.
/// The fold state may take at most `state_limit_bytes`.
Result<std::pair<table_model::MultiClassTableModel, PruneReport>> prune_multiclass_to_tables(
    const engine::MultiClassModel& model, const data::BinnedMatrix& design, std::span<const std::uint32_t> labels,
    std::span<const float> weights, const explain::RefMeasure& measure, std::span<const std::size_t> sel_rows,
    std::size_t n_folds, const PruneConfig& config, std::uint64_t state_limit_bytes);

/// The walk over given class banks (bank k explains `models[k]`): the report
/// with kept and dropped candidates; stages "fold_contribs", "initial_scores"
/// and "walk" end on `stages`.
Result<PruneReport> prune_class_banks(std::span<const explain::TableBank> banks,
                                      std::span<const engine::Model> models, const data::BinnedMatrix& design,
                                      std::span<const std::uint32_t> labels, std::span<const float> weights,
                                      std::span<const std::size_t> sel_rows, std::size_t n_folds,
                                      const PruneConfig& config, std::uint64_t state_limit_bytes,
                                      StageClock& stages);

/// The same with the default limit, drop_one_state_limit().
Result<std::pair<table_model::MultiClassTableModel, PruneReport>> prune_multiclass_to_tables(
    const engine::MultiClassModel& model, const data::BinnedMatrix& design, std::span<const std::uint32_t> labels,
    std::span<const float> weights, const explain::RefMeasure& measure, std::span<const std::size_t> sel_rows,
    std::size_t n_folds, const PruneConfig& config);

}  // namespace norva::prune
