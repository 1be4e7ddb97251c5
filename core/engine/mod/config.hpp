#pragma once
// The engine's record of boosting settings. The booster builds one from its
// options; every fit validates it on entry and works on a clone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/boosters/booster_config.hpp"
#include "core/engine/mod/fit_reports.hpp"
#include "core/error/error.hpp"
#include "core/loss/gated_delta_step.hpp"

namespace norva::engine {

/// Called after every round; true asks the loop to stop.
using RoundObserver = std::function<bool(const RoundEvent&)>;

/// The rate-collapse gate: the loss's own gated step, none, or an explicit one.
struct GatedStepPolicy {
  enum class Kind : std::uint32_t { Auto = 0, Off = 1, Explicit = 2 };
  Kind kind = Kind::Auto;
  loss::GatedDeltaStep step{};  ///< read only when kind is Explicit
};

/// Whether the interaction gain hurdle is fixed or scaled by the loop's hurdle reference.
enum class HurdleMode : std::uint8_t { Fixed = 0, Adaptive = 1 };

/// Histogram arithmetic of the grower.
enum class HistPrecision : std::uint8_t { Full = 0, Quantized = 1 };

/// Boosting settings; the defaults are the booster's option defaults.
struct Config {
  std::uint32_t n_trees = 1000;
  float learning_rate = 0.05f;
  /// Round t (from 0) uses learning_rate / (t * learning_rate_decay + 1).
  float learning_rate_decay = 0.0f;
  float lambda = 1.0f;
  /// Each round's penalty becomes lambda times the mean training hessian.
  bool lambda_scale_invariant = false;
  float l1_leaf = 0.0f;
  float min_split_gain = 0.0f;
  /// Explicit leaf step cap; absent: the loss's own cap applies.
  std::optional<float> max_delta_step;
  GatedStepPolicy max_delta_step_gated;
  /// Minimum-variance row sampling rate; absent: no row sampling.
  std::optional<float> subsample;
  std::uint32_t mvs_min_rows = 1;
  float colsample_bytree = 1.0f;
  /// Share of rows carved out for early stopping when no fixed holdout is given.
  std::optional<float> validation_fraction;
  std::uint32_t early_stopping_rounds = 50;
  std::optional<double> early_stopping_adaptive;
  /// Relative improvement a round must bring to count as better.
  double early_stopping_min_delta = 0.0;
  float interaction_gain_hurdle = 0.0f;
  HurdleMode interaction_gain_hurdle_mode = HurdleMode::Fixed;
  HistPrecision hist_precision = HistPrecision::Full;
  bool incremental_mu = false;
  std::uint8_t leaf_refine_steps = 0;
  std::uint8_t leaf_refine_backtracks = 4;
  bool refine_closed_form_tier2 = true;
  boosters::BoosterConfig booster;
  /// Set by the fit driver, never by an option; shared by every copy.
  std::shared_ptr<const RoundObserver> observer;
  /// Index of the bag this copy fits; set per bag by the ensemble driver.
  std::uint32_t bag_index = 0;

  /// Success, or the first failing setting as an invalid-config error.
  Status validate() const;

  /// A field-by-field copy; the observer is shared, not copied.
  Config clone() const { return *this; }
};

}  // namespace norva::engine
