#pragma once
// The per-fit inputs that travel beside the `Config`: the objective, the
// interaction limits, the per-row slices (weights, exposure, fixed holdout,
// bag groups), the monotone map, the credibility floor and the seed; and the
// checks every fit entry runs before any work.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/constraints/credibility_floor.hpp"
#include "core/constraints/mono_sign.hpp"
#include "core/data/binned.hpp"
#include "core/engine/mod/config.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/loss/loss.hpp"

namespace norva::engine {

/// Interaction limits and the table budget of a fit; the defaults are the
/// booster's option defaults.
struct InteractionPolicy {
  /// Allowed interaction groups, each with its own order; the booster never sets them.
  std::optional<std::vector<explain::FeatureSet>> groups;
  std::uint8_t max_order = 3;  ///< most distinct raw features one tree may use
  std::uint8_t max_depth = 3;  ///< greatest depth of a tree
  std::uint64_t table_budget_cells = 2'000'000;
  float table_budget_beta = 0.5f;  ///< strength of the table-budget split penalty; 0 switches it off
  float table_budget_order_shrink = 2.0f;
};

/// Everything a fit reads besides the `Config`, the matrix and the target.
/// The slices are borrowed from the caller for the duration of the fit.
struct FitSpec {
  /// Every other field starts empty or at its default; the objective has no default.
  explicit FitSpec(loss::Loss objective) : loss(objective) {}

  InteractionPolicy interaction;
  loss::Loss loss;  ///< immutable; copies share nothing mutable
  std::optional<std::span<const float>> weights;   ///< absent: weight 1 for every row
  std::optional<std::span<const float>> exposure;  ///< turned into a raw-score offset ln(exposure)
  /// Keys name binned axes: "f" followed by the axis index.
  std::map<std::string, constraints::MonoSign> monotone;
  constraints::CredibilityFloor credibility;
  /// Per-row early-stopping holdout (true = validation row); replaces validation_fraction.
  std::optional<std::span<const bool>> fixed_holdout;
  std::optional<std::span<const std::uint32_t>> bag_groups;  ///< per-row group id of the bag draws
  std::uint64_t seed = 0;  ///< seed of every random choice of the fit
};

/// The spec's settings against the config; the first failure as an invalid-config error.
Status validate_fit_spec(const Config& config, const FitSpec& spec);

/// Counts, grids and every bin of a matrix: shape mismatch for disagreeing
/// lengths, invalid input for grid contents and bins out of their grid.
Status validate_binned_matrix(const data::BinnedMatrix& matrix);

/// The entry check of the ensemble and multiclass fits: config, spec, matrix,
/// then a non-empty fit and every per-row slice's length (and the weights' values).
Status validate_ensemble_fit_inputs(const Config& config, const data::BinnedMatrix& matrix, std::size_t y_len,
                                    const FitSpec& spec);

}  // namespace norva::engine
