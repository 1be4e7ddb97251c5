#pragma once
// The multiclass pruned deployment's run record and what its stages share:
//
//   the binding          fills the record from its arguments (lock held)
//   derive_run           the checks made before any fit, then the class ids
//                        and the selection mask (lock released)
//   the stages           read the record: w_full, the prune settings of every
//                        multiclass walk, the booster settings of the
//                        selection fits, and the stage timer mc_stage
//
// Once derive_run has passed: n_rows >= 1; every numeric column, the weight
// and every categorical column hold n_rows entries; the mask is true exactly
// at the selection rows, which are distinct and below n_rows; without fold
// ids there are 1..n_rows-1 of them; with fold ids there are n_rows ids, each
// in 0..k_folds with k_folds >= 2, and fold_es_holdout (when given) has
// n_rows entries; every class id is below n_classes; every weight is finite
// and >= 0. The lengths of es_holdout, deploy_es_holdout and bag_groups are
// checked by the stages that use them.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/fit/settings.hpp"
#include "core/prune/records.hpp"

namespace norva::pipeline {

/// Everything one multiclass pruned deployment reads, owned; nothing in it
/// refers to a Python object.
struct MulticlassPrunedRun {
  fit::BoosterSettings settings;  ///< the stages' copy carries no pool settings
  std::vector<std::vector<float>> columns;
  std::vector<float> y;                      ///< class ids as numbers; fixes n_rows
  std::vector<std::uint32_t> class_ids;      ///< derived
  std::vector<std::uint8_t> selection_mask;  ///< derived: 1 exactly at the selection rows
  std::vector<std::size_t> sel_rows;         ///< in the caller's order
  std::size_t n_rows = 0;                    ///< derived
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<std::string>> feature_names;
  std::optional<std::vector<std::int8_t>> monotone;
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  std::optional<std::vector<bool>> es_holdout;
  std::optional<std::vector<bool>> deploy_es_holdout;
  std::optional<std::vector<bool>> fold_es_holdout;
  std::optional<std::vector<std::int64_t>> fold_of;
  std::optional<std::vector<std::uint32_t>> bag_groups;
  std::optional<std::uint32_t> fold_es_patience;
  explain::RefMeasure measure;
  std::uint64_t n_classes = 0;
  std::vector<std::string> class_labels;

  struct Selection {
    double se_rule = 0.0;
    double lambda_boxes = 0.0;
    double lambda_tables = 0.0;
    std::uint8_t table_min_arity = 3;
    bool prune_main_effects = false;
    std::size_t n_folds = 5;
    std::uint16_t sel_bags = 1;
  } selection;

  struct CrossValidation {
    std::uint64_t k_folds = 0;
    double min_stability = 0.5;
    double min_mean_gain = 0.0;
    std::optional<double> drop_z;
    std::uint64_t keep_budget = 0;
  } cv;

  struct RankedPath {
    bool ranked_path = false;
    std::uint64_t path_steps = 32;
    double path_fraction = 1.0;
    double path_tolerance = 0.0;
    std::uint64_t prune_guard_min_rows = 500;
    double path_min_share = 0.0;
  } ranked;

  struct KeepSet {
    std::uint64_t box_budget = 0;
    std::uint64_t table_budget = 0;
    bool rebalance = false;
  } keepset;

  struct Banding {
    std::optional<double> band_tolerance;
    double band_deviance_cap = 0.001;
  } banding;
};

/// The checks made before any fit, in order (the first failure is returned):
/// rows, lengths, fold ids or the selection-row count, the selection rows,
/// the class ids, the weights (finite and >= 0, named by row). Fills n_rows,
/// selection_mask and class_ids.
Status derive_run(MulticlassPrunedRun& run);

/// The weight, or n_rows ones.
Result<std::vector<float>> w_full(const MulticlassPrunedRun& run);

/// The settings of every multiclass prune walk of the run.
prune::PruneConfig prune_settings(const MulticlassPrunedRun& run);

/// The booster settings of a selection fit: outer bagging with `sel_bags`
/// bags (the booster's bag subsample when it bags already, else 1.0; no cell
/// refit) from 2 bags on, else a single fit.
fit::BoosterSettings selection_settings(const fit::BoosterSettings& settings, std::uint16_t sel_bags);

/// The booster settings of the cross-validated fold fits: the selection
/// ensemble, n_trees capped at min(max(2q, 64), n_trees) with q the deploy
/// fit's trees per bag (at least 1), and fold_es_patience as the patience.
fit::BoosterSettings fold_settings(const fit::BoosterSettings& settings, std::uint16_t sel_bags,
                                   std::size_t deploy_trees, std::optional<std::uint32_t> fold_es_patience);

/// Per realized support, its fold gains in fold order: mean (0.0 without
/// gains), the standard error of the mean (NaN under two gains), and the
/// cross-validated table scores built from them.
std::vector<prune::PruneTableScore> cv_table_scores(
    std::span<const std::pair<explain::FeatureSet, double>> realized,
    std::span<const std::optional<prune::PruneReport>> fold_reports, std::span<const explain::FeatureSet> kept,
    bool prune_main_effects);

/// "[mc-prune] {stage} {seconds:.2}s", the clock read around `work`, while
/// NORVA_PROFILE is set (to any value; read anew for every stage).
template <class F>
auto mc_stage(std::string_view stage, F&& work) {
  const bool on = std::getenv("NORVA_PROFILE") != nullptr;
  const auto start = std::chrono::steady_clock::now();
  auto result = work();
  if (on) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double seconds = took.count() > 0.0 ? took.count() : 0.0;
    fmt::print(stderr, "[mc-prune] {} {:.2f}s\n", stage, seconds);
  }
  return result;
}

}  // namespace norva::pipeline
