#pragma once
// The prune-fold routine of the cross-validated single-output deploy path:
// for each fold k, a model fitted on the rows whose fold id is not k, its
// contribution-ranked prune path scored on the rows whose fold id is k.
//
//   once:        w_full (weight or ones), offset_full (ln exposure, f32;
//                an exposure that is not finite and > 0 is refused by row),
//                then the weights and every target checked by their row
//   fold task k: split rows by fold id ─> (either side empty: no report)
//                gather the training rows ─> fit (booster seed, ambient pool)
//                ─> bin all rows on the fold model's grids ─> loss of its tag
//                ─> [fold fidelity] ─> prune on the held rows ─> PruneReport
//
// Fold tasks are items of one parallel map on the caller's pool; each fold's
// own parallel loops run on that same pool (isolated, so a waiting thread
// never picks up a second fold on top of its stack). Reports come back in
// fold order; a failure is that of the lowest failing fold, so neither the
// reports nor the error depend on the pool width or on timing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/constraints/monotone_map.hpp"
#include "core/error/error.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/fit/settings.hpp"
#include "core/pipeline/aggregate.hpp"
#include "core/prune/records.hpp"

namespace norva::pipeline {

/// The argument record of one prune-fold call, shared read-only by its folds.
struct PruneFoldsInput {
  fit::BoosterSettings settings;
  std::vector<std::vector<float>> columns;  ///< numeric raw features, n_rows each
  std::vector<float> y;                     ///< fixes n_rows
  std::vector<std::int64_t> fold_of;
  std::uint64_t k_folds = 0;
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<float>> exposure;
  std::optional<std::vector<std::string>> feature_names;
  std::optional<std::vector<std::string>> class_labels;
  constraints::MonotoneMap monotone;
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  std::optional<std::vector<bool>> es_holdout;
  explain::RefMeasure measure;
  prune::PruneConfig config;
  std::size_t n_folds = 1;
  bool reanchor = true;
  std::optional<std::vector<RawIds>> candidates;  ///< handed to every fold's pruning (fold fidelity)
};

/// Shape mismatch "fold_of len {} != n_rows {}".
Status check_fold_count(std::size_t n_fold_ids, std::size_t n_rows);

/// Invalid input naming k_folds at the first id outside 0..k_folds.
Status check_fold_range(std::span<const std::int64_t> fold_of, std::uint64_t k_folds);

/// Shape mismatch "es_holdout len {} != n_rows {}".
Status check_es_holdout_len(std::size_t holdout_len, std::size_t n_rows);

/// The design checks made once x, y, weight and exposure are owned, before
/// any fold starts: every per-row input has n_rows entries ("{name} len {}
/// != n_rows {}"), at least one raw feature, the monotone list, and
/// leave-one-out encodings refused with a validation share. Returns the
/// monotone map.
Result<constraints::MonotoneMap> check_fold_design(const fit::BoosterSettings& settings,
                                                   const std::vector<std::vector<float>>& columns, std::size_t n_rows,
                                                   const std::optional<std::vector<float>>& weight,
                                                   const std::optional<std::vector<float>>& exposure,
                                                   const std::optional<std::vector<std::int8_t>>& monotone,
                                                   const std::optional<std::vector<std::vector<std::string>>>& cat_x);

/// One entry per fold in fold order: absent for a fold without training or
/// held rows, else the fold's report. Runs on the caller's pool.
Result<std::vector<std::optional<prune::PruneReport>>> fit_prune_reports_owned(const PruneFoldsInput& in);

}  // namespace norva::pipeline
