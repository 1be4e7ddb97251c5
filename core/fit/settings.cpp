/*
 * Turns converted booster options into BoosterSettings. Local helpers map the options onto the
 * engine Config and its ensemble spec. build_booster_settings then builds and validates each part
 * in turn, returning at the first failing step so that nothing later is built. clone copies every
 * field and gives the copy its own clone of the Config.
 */
#include "core/fit/settings.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "core/engine/mod/config_options.hpp"

namespace norva::fit {
namespace {

// The view points into the caller's option string, so it is valid only while the options object
// lives; each parse call below uses it at once.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

boosters::EnsembleSpec ensemble_of(const BoosterOptions& o) {
  boosters::EnsembleSpec spec;
  // With no bags the spec stays at its default. check_leading_options has already refused
  // cell_refit_base without bags, so that option is never silently dropped here.
  if (o.n_bags == 0) return spec;
  boosters::EnsembleSpec::OuterBag bag;
  bag.n_bags = o.n_bags;
  bag.bag_subsample = o.bag_subsample;
  if (o.cell_refit_base) bag.cell_refit = boosters::EnsembleSpec::CellRefit{*o.cell_refit_base, o.cell_refit_gamma};
  spec.kind = bag;
  return spec;
}

engine::Config config_of(const BoosterOptions& o, engine::GatedStepPolicy gated, engine::HurdleMode hurdle,
                         engine::HistPrecision precision) {
  engine::Config c;
  c.n_trees = o.n_trees;
  c.learning_rate = o.learning_rate;
  c.learning_rate_decay = o.learning_rate_decay;
  c.lambda = o.lambda;
  c.lambda_scale_invariant = o.lambda_scale_invariant;
  c.l1_leaf = o.l1_leaf;
  c.min_split_gain = o.min_split_gain;
  c.max_delta_step = o.max_delta_step;
  c.max_delta_step_gated = gated;
  // Sampling is on exactly for a rate below 1 (NaN compares false: off).
  if (o.subsample && *o.subsample < 1.0f) c.subsample = *o.subsample;
  // An option of 0 becomes 1, so the engine never sees a zero minimum.
  c.mvs_min_rows = std::max<std::uint32_t>(o.mvs_min_rows, 1);
  c.colsample_bytree = o.colsample_bytree;
  c.validation_fraction = o.validation_fraction;
  c.early_stopping_rounds = o.early_stopping_rounds;
  c.early_stopping_adaptive = o.early_stopping_adaptive;
  c.early_stopping_min_delta = o.early_stopping_min_delta;
  c.interaction_gain_hurdle = o.interaction_gain_hurdle;
  c.interaction_gain_hurdle_mode = hurdle;
  c.hist_precision = precision;
  c.incremental_mu = o.incremental_mu;
  c.leaf_refine_steps = o.leaf_refine_steps;
  c.leaf_refine_backtracks = o.leaf_refine_backtracks;
  c.refine_closed_form_tier2 = o.refine_closed_form_tier2;
  c.booster.ensemble = ensemble_of(o);
  if (o.ridge_refit_l2) c.booster.refit = boosters::RidgeRefit{*o.ridge_refit_l2, o.ridge_refit_max_iter, std::nullopt};
  if (o.dart_drop_rate) c.booster.dart = boosters::DartSpec{*o.dart_drop_rate, true};
  c.booster.random_strength = o.random_strength;
  c.booster.reanchor = o.reanchor;
  c.booster.reanchor_slope = o.reanchor_slope;
  return c;
}

}  // namespace

BoosterSettings BoosterSettings::clone() const {
  BoosterSettings copy = *this;  // the interaction groups are values, copied element by element
  // The config is replaced by its own clone rather than kept as the member-wise copy made just
  // above.
  copy.config = config.clone();
  return copy;
}

Status check_leading_options(const BoosterOptions& o) {
  // The cell-refit check runs first, so with both options set only this error is reported.
  if (o.cell_refit_base && o.n_bags == 0) {
    return NrError::invalid_config("cell_refit_base requires n_bags >= 2 (OOB cell refit needs bag partitions)");
  }
  if (o.nesterov) {
    return NrError::invalid_config(
        "nesterov/AGBM acceleration is experimental and currently unstable (it diverges; the momentum-correction "
        "step is not yet implemented) \u2014 it is not supported in this release");
  }
  return {};
}

Result<BoosterSettings> build_booster_settings(const BoosterOptions& o, engine::GatedStepPolicy gated) {
  // Steps 1 and 2 are checked again here, so a caller that goes straight to this function gets the
  // same refusals.
  NR_TRY(check_leading_options(o));
  NR_ASSIGN_OR_RETURN(const engine::HurdleMode hurdle, engine::parse_hurdle_mode(view_of(o.interaction_gain_hurdle_mode)));
  NR_ASSIGN_OR_RETURN(const engine::HistPrecision precision, engine::parse_hist_precision(view_of(o.hist_precision)));

  BoosterSettings s;
  s.config = config_of(o, gated, hurdle, precision);
  // The Config is validated before binning, credibility and the other parts are built, so a Config
  // error hides any later one.
  NR_TRY(s.config.validate());

  // Only max_bin comes from the options; the binning subsample, the per-bin row minimum and the
  // equal-count border family are fixed here.
  s.bin_config.subsample_for_binning = 200000;
  s.bin_config.min_rows_per_bin = 0;
  s.bin_config.max_bin = o.max_bin;
  s.bin_config.border_family = data::BorderFamily::EqualCount;
  NR_TRY(s.bin_config.validate());

  s.credibility = {o.min_data_in_leaf, o.min_sum_hessian_in_leaf, o.min_weight_sum_in_leaf, o.path_smooth};
  NR_TRY(s.credibility.validate());

  s.interaction.max_order = o.max_interaction_order;
  s.interaction.max_depth = o.max_depth;
  s.interaction.table_budget_cells = o.table_budget_cells;
  // The table budget beta is fixed at 0.5 and has no option.
  s.interaction.table_budget_beta = 0.5f;
  s.interaction.table_budget_order_shrink = o.table_budget_order_shrink;

  // cat_n_perms and cat_k reach the leakage parser, which decides how they are used.
  NR_ASSIGN_OR_RETURN(s.cat_ts.leakage, cat::parse_cat_leakage(view_of(o.cat_leakage), o.cat_n_perms, o.cat_k));
  NR_ASSIGN_OR_RETURN(s.cat_ts.target, cat::parse_cat_target(view_of(o.cat_target)));
  s.cat_ts.smooth = o.cat_smooth ? cat::Smooth::fixed(*o.cat_smooth) : cat::Smooth::automatic();
  s.cat_ts.target_borders = 16;
  s.cat_ts.one_hot_max_size = o.cat_direct_max_levels;
  s.cat_ts.min_data_per_group = o.cat_min_data_per_group;
  NR_TRY(s.cat_ts.validate());

  NR_ASSIGN_OR_RETURN(s.cat_channels,
                      cat::parse_cat_channels(o.cat_channels ? std::optional<std::span<const std::string>>(*o.cat_channels)
                                                             : std::nullopt));
  if (s.cat_channels.count) {
    // The count channel starts as a copy of the mean channel's settings with only its target
    // swapped. It is validated again because the swapped target may fail where the mean target
    // passed.
    cat::TsConfig count = s.cat_ts;
    count.target = cat::CatTarget::count();
    NR_TRY(count.validate());
    s.cat_count_ts = count;
  }
  // The class-frequency channel reuses the mean-channel settings unchanged, and those were already
  // validated above.
  if (s.cat_channels.class_freq) s.cat_class_freq_ts = s.cat_ts;
  s.cat_count_min_levels = o.cat_count_min_levels;
  s.cat_class_freq_min_levels = o.cat_class_freq_min_levels;

  NR_ASSIGN_OR_RETURN(s.objective, loss::Objective::parse(view_of(o.objective), o.tweedie_rho));

  // A set value of 0 is refused, while an absent value leaves the setting unset. Both checks run
  // before either value is stored.
  if (o.n_jobs && *o.n_jobs == 0) return NrError::invalid_config("n_jobs must be >= 1 when set");
  if (o.fit_pool_width && *o.fit_pool_width == 0) {
    return NrError::invalid_config("fit_pool_width must be >= 1 when set");
  }
  if (o.n_jobs) s.n_jobs = static_cast<std::size_t>(*o.n_jobs);
  if (o.fit_pool_width) s.fit_pool_width = static_cast<std::size_t>(*o.fit_pool_width);
  s.seed = o.seed;
  return s;
}

}  // namespace norva::fit
