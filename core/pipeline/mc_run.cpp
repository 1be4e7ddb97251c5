/*
 * Validates the multiclass pruned run record, fills its derived fields, and builds the settings
 * and scores its later stages share. derive_run is the entry point and must pass before anything
 * else reads the record. It checks lengths, then either the fold ids or the selection-row count,
 * then builds the selection mask and class ids, then checks the weights. n_rows is written only
 * after every check passes, and w_full sizes its default weights by it. fold_settings starts from
 * selection_settings and then caps the tree count. cv_table_scores turns the fold prune reports
 * into one score per realized support for the cross-validated selector.
 */
#include "core/pipeline/mc_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <variant>

#include "core/pipeline/prune_folds.hpp"
#include "core/prune/mc_labels.hpp"
#include "core/util/checked.hpp"
#include "core/util/num_text.hpp"

namespace norva::pipeline {
namespace {

using Ensemble = boosters::EnsembleSpec;

// y's length is the row count, so every length check names y as the reference.
NrError len_vs_y(std::string_view what, std::size_t len, std::size_t n_rows) {
  return NrError::shape_mismatch(fmt::format("{} len {} != y len {}", what, len, n_rows));
}

// Order of checks: every numeric column, then the weight, then every categorical column. The first
// mismatch in that order is the one returned.
Status check_lengths(const MulticlassPrunedRun& run, std::size_t n_rows) {
  for (std::size_t j = 0; j < run.columns.size(); ++j) {
    if (run.columns[j].size() != n_rows) return len_vs_y(fmt::format("x column {}", j), run.columns[j].size(), n_rows);
  }
  if (run.weight && run.weight->size() != n_rows) return len_vs_y("weight", run.weight->size(), n_rows);
  if (run.cat_x) {
    for (std::size_t j = 0; j < run.cat_x->size(); ++j) {
      const std::size_t len = (*run.cat_x)[j].size();
      if (len != n_rows) return len_vs_y(fmt::format("categorical column {}", j), len, n_rows);
    }
  }
  return {};
}

// k_folds is checked before the ids because the range check compares against it. With k_folds 1,
// the run is refused before any id is read.
Status check_folds(const MulticlassPrunedRun& run, std::size_t n_rows) {
  NR_TRY(check_fold_count(run.fold_of->size(), n_rows));
  if (run.cv.k_folds < 2) {
    return NrError::invalid_input(fmt::format("k_folds must be >= 2 for CV selection, got {}", run.cv.k_folds));
  }
  NR_TRY(check_fold_range(*run.fold_of, run.cv.k_folds));
  if (run.fold_es_holdout && run.fold_es_holdout->size() != n_rows) {
    return NrError::shape_mismatch(
        fmt::format("fold_es_holdout len {} != n_rows {}", run.fold_es_holdout->size(), n_rows));
  }
  return {};
}

// The selection rows in the caller's order; repeats and rows past the end
// are refused.
Result<std::vector<std::uint8_t>> selection_mask(std::span<const std::size_t> sel_rows, std::size_t n_rows) {
  // The mask starts all zero and also records which rows have been seen. For sel_rows {3, 3} over
  // 5 rows, the first 3 sets mask[3] and the second is refused. With fold ids, sel_rows may be
  // empty, and the mask then stays all zero.
  NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> mask, util::try_alloc<std::uint8_t>(n_rows, "selection mask", 0));
  for (const std::size_t r : sel_rows) {
    if (r >= n_rows) return NrError::invalid_input(fmt::format("selection row {} out of range for {} rows", r, n_rows));
    if (mask[r]) return NrError::invalid_input(fmt::format("selection row {} appears more than once", r));
    mask[r] = 1;
  }
  return mask;
}

// Produces one id per row and stops at the first bad label. With n_classes 3, the label 2.0 gives
// id 2, while 2.5 fails the trunc test and 3.0 fails the class bound.
Result<std::vector<std::uint32_t>> class_ids(std::span<const float> y, std::uint64_t n_classes) {
  std::vector<std::uint32_t> ids;
  NR_TRY(util::try_reserve(ids, y.size(), "class ids"));
  for (std::size_t row = 0; row < y.size(); ++row) {
    const float v = y[row];
    // False for NaN; -0.0 passes `v >= 0` and is class 0. The bound before
    // the cast keeps it defined (2^64 is exact in f32).
    const bool ok = std::isfinite(v) && v >= 0.0f && std::trunc(v) == v && v < 18446744073709551616.0f &&
                    static_cast<std::uint64_t>(v) < n_classes;
    if (!ok) {
      return NrError::invalid_input(
          fmt::format("multiclass label[{}] must be an integer in 0..{}, got {}", row, n_classes, util::num(v)));
    }
    ids.push_back(static_cast<std::uint32_t>(v));
  }
  return ids;
}

}  // namespace

Status derive_run(MulticlassPrunedRun& run) {
  const std::size_t n_rows = run.y.size();
  if (n_rows == 0) return NrError::invalid_input("multiclass fit-and-prune requires at least one row");
  NR_TRY(check_lengths(run, n_rows));
  if (run.fold_of) {
    NR_TRY(check_folds(run, n_rows));
  } else if (run.sel_rows.empty() || run.sel_rows.size() >= n_rows) {
    return NrError::invalid_input(fmt::format(
        "selection rows must be non-empty and leave training data (got {} of {})", run.sel_rows.size(), n_rows));
  }
  NR_ASSIGN_OR_RETURN(run.selection_mask, selection_mask(run.sel_rows, n_rows));
  NR_ASSIGN_OR_RETURN(run.class_ids, class_ids(run.y, run.n_classes));
  // Weights are checked last, so a bad label is reported before a bad weight.
  if (run.weight) NR_TRY(prune::check_class_weights(*run.weight, "multiclass fit-and-prune"));
  // Set only here, so a run that fails any check keeps its previous n_rows.
  run.n_rows = n_rows;
  return {};
}

Result<std::vector<float>> w_full(const MulticlassPrunedRun& run) {
  if (run.weight) {
    std::vector<float> w;
    NR_TRY(util::try_grow("w_full", [&] { w = *run.weight; }));
    return w;
  }
  // Without a weight, the ones are sized by n_rows, which is 0 until derive_run has passed.
  return util::try_alloc<float>(run.n_rows, "w_full", 1.0f);
}

// Only these five fields come from the run. selection.n_folds and sel_bags are passed to their
// users separately, and every other PruneConfig field keeps its default.
prune::PruneConfig prune_settings(const MulticlassPrunedRun& run) {
  prune::PruneConfig c;
  c.se_rule = run.selection.se_rule;
  c.lambda_boxes = run.selection.lambda_boxes;
  c.lambda_tables = run.selection.lambda_tables;
  c.table_min_arity = run.selection.table_min_arity;
  c.prune_main_effects = run.selection.prune_main_effects;
  return c;
}

fit::BoosterSettings selection_settings(const fit::BoosterSettings& settings, std::uint16_t sel_bags) {
  fit::BoosterSettings s = settings.clone();
  Ensemble& ensemble = s.config.booster.ensemble;
  // For example, a booster already bagged with subsample 0.8 and sel_bags 4 becomes OuterBag{4,
  // 0.8, nullopt}. A sel_bags of 0 or 1 turns bagging off.
  if (sel_bags >= 2) {
    const auto* bagged = std::get_if<Ensemble::OuterBag>(&ensemble.kind);
    ensemble.kind = Ensemble::OuterBag{sel_bags, bagged ? bagged->bag_subsample : 1.0f, std::nullopt};
  } else {
    ensemble.kind = Ensemble::Off{};
  }
  return s;
}

fit::BoosterSettings fold_settings(const fit::BoosterSettings& settings, std::uint16_t sel_bags,
                                   std::size_t deploy_trees, std::optional<std::uint32_t> fold_es_patience) {
  fit::BoosterSettings s = selection_settings(settings, sel_bags);
  // Trees per bag of the deploy fit (its first class model holds every
  // bag's trees).
  std::uint64_t bags = 1;
  // The bag count comes from the deploy settings, not the selection ones, because deploy_trees
  // counts the deploy fit's trees across all its bags.
  if (const auto* bagged = std::get_if<Ensemble::OuterBag>(&settings.config.booster.ensemble.kind)) {
    bags = std::max<std::uint64_t>(bagged->n_bags, 1);
  }
  // Ceiling division. For example, 250 trees over 5 bags gives 50 per bag, so the cap is max(100,
  // 64) = 100 and n_trees becomes min(100, the configured n_trees). With 0 deploy trees, q is 1
  // and the cap is 64. If per_bag exceeds the int32 range, n_trees keeps the value from
  // selection_settings.
  const std::uint64_t per_bag = (static_cast<std::uint64_t>(deploy_trees) + bags - 1) / bags;
  if (per_bag <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    const std::uint64_t q = std::max<std::uint64_t>(per_bag, 1);
    const std::uint64_t cap = std::max<std::uint64_t>(2 * q, 64);
    s.config.n_trees = static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, settings.config.n_trees));
  }
  if (fold_es_patience) s.config.early_stopping_rounds = *fold_es_patience;
  return s;
}

std::vector<prune::PruneTableScore> cv_table_scores(
    std::span<const std::pair<explain::FeatureSet, double>> realized,
    std::span<const std::optional<prune::PruneReport>> fold_reports, std::span<const explain::FeatureSet> kept,
    bool prune_main_effects) {
  // Gains are keyed by FeatureSet and collected from each present report in fold order. A support
  // that is not in `realized` is never read back.
  std::map<explain::FeatureSet, std::vector<double>> gains;
  for (const std::optional<prune::PruneReport>& report : fold_reports) {
    if (!report) continue;
    for (const prune::PruneTableScore& score : report->table_scores) gains[score.u].push_back(score.mean_gain);
  }
  const std::set<explain::FeatureSet> kept_set(kept.begin(), kept.end());
  std::vector<prune::PruneTableScore> out;
  out.reserve(realized.size());
  // Output follows `realized` order, with one score per realized support, whether or not any fold
  // reported it.
  for (const auto& [u, variance] : realized) {
    prune::PruneTableScore s;
    s.u = u;
    s.order = static_cast<std::uint8_t>(std::min<std::size_t>(u.order(), 255));
    const auto it = gains.find(u);
    const std::size_t n = it == gains.end() ? 0 : it->second.size();
    s.mean_gain = 0.0;
    s.se_gain = std::numeric_limits<double>::quiet_NaN();
    if (n > 0) {
      double sum = 0.0;
      for (const double g : it->second) sum += g;
      s.mean_gain = sum / static_cast<double>(n);
      if (n >= 2) {
        double ss = 0.0;
        for (const double g : it->second) ss += (g - s.mean_gain) * (g - s.mean_gain);
        // Sample standard deviation divided by sqrt(n). For gains 1 and 3, the mean is 2, ss is 2,
        // and se is sqrt(2 / 1 / 2) = 1.
        s.se_gain = std::sqrt(ss / static_cast<double>(n - 1) / static_cast<double>(n));
      }
    }
    s.variance = variance;
    // Order-1 supports are sticky whenever main effects are not pruned.
    s.sticky = !prune_main_effects && u.order() == 1;
    s.selected = kept_set.count(u) > 0;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace norva::pipeline
