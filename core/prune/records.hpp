#pragma once
// The records every held-out pruning run shares: its settings, the points of
// the backward-elimination path, the drop-one evidence of each table and the
// report handed back to the caller; and the penalised objective that judges a
// point of the path.
//
// A "table" of the path is any effect of a bank: a dense or sparse effect
// table or a factored effect. Effects are numbered in bank order, the effect
// tables first, then the factored effects; only factored effects carry boxes.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/explain/feature_set.hpp"

namespace norva::prune {

using explain::FeatureSet;

struct PrunePoint;

/// Settings of one pruning run; read-only.
struct PruneConfig {
  double se_rule = 1.0;        ///< multiplier of the best point's standard error in the point choice
  double lambda_boxes = 0.0;   ///< penalty per remaining box
  double lambda_tables = 0.0;  ///< penalty per remaining table of arity >= table_min_arity
  std::uint8_t table_min_arity = 3;  ///< read clamped to 1..=8
  bool prune_main_effects = false;   ///< false: arity-1 tables are scored but never dropped

  /// The point's penalised objective:
  ///   both terms   (lambda_boxes × n_boxes + mean_deviance) + lambda_tables × count
  ///   boxes only   lambda_boxes × n_boxes + mean_deviance
  ///   tables only  mean_deviance + lambda_tables × count
  /// A term counts only when its weight is finite and > 0; count is the
  /// saturating number of tables of arity clamp(table_min_arity, 1, 8) or more.
  double objective(const PrunePoint& p) const;
};

/// One point of the backward path; the first point is the full set.
struct PrunePoint {
  std::uint32_t n_tables = 0;
  std::uint32_t n_boxes = 0;
  std::array<std::uint32_t, 8> n_tables_by_arity{};  ///< entry a-1: tables of arity a
  std::optional<FeatureSet> dropped;                   ///< absent on the first point
  double mean_deviance = 0.0;  ///< mean over folds of the per-fold mean deviance
  double se = 0.0;             ///< standard error of that mean over the folds
  friend bool operator==(const PrunePoint&, const PrunePoint&) = default;
};

/// Drop-one evidence of one table against the full set.
struct PruneTableScore {
  FeatureSet u;
  std::uint8_t order = 0;
  double mean_gain = 0.0;  ///< mean deviance without the table minus the full set's (> 0: it helps)
  double se_gain = 0.0;
  double variance = 0.0;   ///< as stored in the bank
  bool sticky = false;     ///< arity 1 while main effects are not pruned
  bool selected = true;    ///< present at the chosen point
  friend bool operator==(const PruneTableScore&, const PruneTableScore&) = default;
};

/// The result of one pruning run.
struct PruneReport {
  std::vector<FeatureSet> kept;     ///< bank order: effect tables, then factored effects
  std::vector<FeatureSet> dropped;  ///< removal order, up to the chosen point
  std::uint8_t effective_order = 0;  ///< largest arity among kept, 0 when empty
  std::vector<PrunePoint> path;
  std::vector<PruneTableScore> table_scores;  ///< one per table of the full set, bank order
  double delta_vs_full = 0.0;  ///< first point's mean deviance minus the chosen point's
  friend bool operator==(const PruneReport&, const PruneReport&) = default;
};

/// Standard error of the mean of `values` about `mean`:
/// sqrt(Σ (v - mean)² / (n - 1) / n), 0 for fewer than two values.
double fold_se(const std::vector<double>& values, double mean);

/// Σ values (from -0.0, in order) / n; NaN for an empty list.
double fold_mean(const std::vector<double>& values);

}  // namespace norva::prune
