#pragma once
// A booster's settings: its 58 options, converted, turned into the engine's
// `Config` and the settings the fit drivers need beside it (interaction
// limits, objective, credibility floor, binning, categorical encoding, seed,
// pool widths), checked in one fixed order. The settings hold no data and
// never change; every fit works on a clone.
//
// Order of the checks (the first failure is reported alone):
//    1  ensemble: cell_refit_base needs n_bags           2  nesterov refused
//    3  gated step (parsed by the caller, see below)     4  hurdle mode, histogram precision
//    5-6  Config, then Config::validate                  7  binning
//    8  credibility floor                                9  interaction limits (checked by the fit)
//   10  mean-channel encoding                           11  channels (count channel checked)
//   12  objective                                       13-14  n_jobs, fit_pool_width
//
// The gated-step option may be a Python object of several shapes, so the
// binding parses it itself, between `check_leading_options` (steps 1-2) and
// `build_booster_settings` (steps 4-15).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cat/options.hpp"
#include "core/cat/types.hpp"
#include "core/constraints/credibility_floor.hpp"
#include "core/data/grid.hpp"
#include "core/engine/mod/config.hpp"
#include "core/engine/mod/fit_inputs.hpp"
#include "core/error/error.hpp"
#include "core/loss/objective.hpp"

namespace norva::fit {

/// The options after conversion, in option order, with their defaults
/// (`max_delta_step_gated` aside). Absent optionals were given as None.
struct BoosterOptions {
  std::uint32_t n_trees = 1000;
  float learning_rate = 0.05f;
  float lambda = 1.0f;  ///< option `lambda_`
  bool lambda_scale_invariant = false;
  float l1_leaf = 0.0f;
  float min_split_gain = 0.0f;
  std::optional<float> max_delta_step;
  std::uint8_t max_bin = 254;
  std::optional<std::string> objective;
  float tweedie_rho = 1.5f;
  std::uint32_t min_data_in_leaf = 0;
  float min_sum_hessian_in_leaf = 0.0f;
  float min_weight_sum_in_leaf = 0.0f;
  float path_smooth = 0.0f;
  std::optional<float> subsample;
  float colsample_bytree = 1.0f;
  float learning_rate_decay = 0.0f;
  std::optional<float> validation_fraction;
  std::uint32_t early_stopping_rounds = 50;
  std::optional<double> early_stopping_adaptive;
  double early_stopping_min_delta = 0.0;
  float interaction_gain_hurdle = 0.0f;
  std::optional<std::string> interaction_gain_hurdle_mode;
  std::uint8_t leaf_refine_steps = 0;
  std::uint8_t leaf_refine_backtracks = 4;
  bool refine_closed_form_tier2 = true;
  bool incremental_mu = false;
  std::uint32_t mvs_min_rows = 1;
  std::optional<std::string> hist_precision;
  std::uint16_t n_bags = 0;
  float bag_subsample = 1.0f;
  std::optional<float> ridge_refit_l2;
  std::uint8_t ridge_refit_max_iter = 5;
  bool nesterov = false;
  std::optional<float> dart_drop_rate;
  float random_strength = 0.0f;
  bool reanchor = false;
  bool reanchor_slope = false;
  std::uint8_t max_interaction_order = 3;
  std::uint8_t max_depth = 3;
  std::uint64_t table_budget_cells = 2'000'000;
  float table_budget_order_shrink = 2.0f;
  std::optional<float> cat_smooth;
  std::optional<std::string> cat_target;
  std::optional<std::string> cat_leakage;
  std::uint32_t cat_n_perms = 1;
  std::uint32_t cat_k = 5;
  float cat_min_data_per_group = 10.0f;
  std::uint32_t cat_direct_max_levels = 16;
  std::optional<std::vector<std::string>> cat_channels;
  std::uint32_t cat_count_min_levels = 20;
  std::uint32_t cat_class_freq_min_levels = 3;
  std::optional<double> cell_refit_base;
  double cell_refit_gamma = 2.0;
  std::uint64_t seed = 0;
  std::optional<std::uint64_t> n_jobs;
  std::optional<std::uint64_t> fit_pool_width;
};

/// Everything a fit of this booster reads besides its data.
struct BoosterSettings {
  engine::Config config;
  std::optional<std::size_t> n_jobs;          ///< global pool request and width of a fit's own pool
  std::optional<std::size_t> fit_pool_width;  ///< width of a fit's own pool, before n_jobs
  engine::InteractionPolicy interaction;
  loss::Objective objective;
  constraints::CredibilityFloor credibility;
  std::uint64_t seed = 0;  ///< binning, holdout draw and the engine's FitSpec
  cat::TsConfig cat_ts;    ///< the mean channel of every categorical feature
  std::optional<cat::TsConfig> cat_count_ts;       ///< present when cat_channels asks for counts
  std::optional<cat::TsConfig> cat_class_freq_ts;  ///< present when cat_channels asks for class channels
  data::BinConfig bin_config;
  std::uint32_t cat_count_min_levels = 20;
  std::uint32_t cat_class_freq_min_levels = 3;
  cat::ChannelFlags cat_channels;

  /// An independent copy (the config through `Config::clone`, which shares
  /// its round observer).
  BoosterSettings clone() const;
};

/// Steps 1 and 2: cell refit without bags, then Nesterov.
Status check_leading_options(const BoosterOptions& options);

/// Every step but the gated-step parse, in order (steps 1 and 2 again).
Result<BoosterSettings> build_booster_settings(const BoosterOptions& options, engine::GatedStepPolicy gated);

}  // namespace norva::fit
