/*
 * Checks the boosting settings of a Config in a fixed order and returns the first failure as an
 * invalid-config error, so a config with several bad settings reports only the earliest one. The
 * booster's own settings are checked last. Messages that carry a number go through one helper,
 * which prints the offending value in the num-text form.
 */
#include "core/engine/mod/config.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/util/float.hpp"
#include "core/util/num_text.hpp"

namespace norva::engine {
namespace {

using util::finite_nonneg;
using util::finite_pos;

// The format string is checked at compile time against a single util::Num argument and formatted
// at run time into the error text.
NrError bad(fmt::format_string<util::Num> text, util::Num value) {
  return NrError::invalid_config(fmt::vformat(text, fmt::make_format_args(value)));
}

}  // namespace

Status Config::validate() const {
  if (n_trees == 0) return NrError::invalid_config("n_trees must be > 0");
  if (!finite_pos(learning_rate)) {
    return bad("learning_rate must be finite and > 0, got {}", util::num(learning_rate));
  }
  if (!finite_nonneg(lambda)) return bad("lambda must be finite and >= 0, got {}", util::num(lambda));
  if (!finite_nonneg(l1_leaf)) return bad("l1_leaf must be finite and >= 0, got {}", util::num(l1_leaf));
  if (!finite_nonneg(min_split_gain)) {
    return bad("min_split_gain must be finite and >= 0, got {}", util::num(min_split_gain));
  }
  // An unset cap passes. A set cap must be finite and strictly positive, so 0 is refused.
  if (max_delta_step && !finite_pos(*max_delta_step)) {
    return bad("max_delta_step must be finite and > 0 when set, got {}", util::num(*max_delta_step));
  }
  // The step held by the policy is checked only for Explicit; Auto and Off skip it.
  if (max_delta_step_gated.kind == GatedStepPolicy::Kind::Explicit) {
    NR_TRY(loss::GatedDeltaStep::validate(max_delta_step_gated.step));
  }
  // mvs_min_rows is checked only when row sampling is on, so a zero passes while subsample is
  // absent. The rate may be exactly 1 but not 0.
  if (subsample) {
    if (!(finite_pos(*subsample) && *subsample <= 1.0f)) {
      return bad("MVS rate must be finite and in (0, 1], got {}", util::num(*subsample));
    }
    if (mvs_min_rows == 0) return NrError::invalid_config("MVS min_rows must be > 0");
  }
  if (!(finite_pos(colsample_bytree) && colsample_bytree <= 1.0f)) {
    return bad("colsample_bytree must be finite and in (0, 1], got {}", util::num(colsample_bytree));
  }
  if (!finite_nonneg(learning_rate_decay)) {
    return bad("learning_rate_decay must be finite and >= 0, got {}", util::num(learning_rate_decay));
  }
  // early_stopping_rounds must be nonzero only when validation_fraction is set. The fraction
  // excludes both 0 and 1.
  if (validation_fraction) {
    if (!(finite_pos(*validation_fraction) && *validation_fraction < 1.0f)) {
      return bad("validation_fraction must be finite and in (0, 1), got {}", util::num(*validation_fraction));
    }
    if (early_stopping_rounds == 0) {
      return NrError::invalid_config("early_stopping_rounds must be > 0 when validation_fraction is set");
    }
  }
  if (early_stopping_adaptive && !finite_pos(*early_stopping_adaptive)) {
    return bad("early_stopping_adaptive must be finite and > 0 when set, got {}",
               util::num(*early_stopping_adaptive));
  }
  if (!(finite_nonneg(early_stopping_min_delta) && early_stopping_min_delta < 1.0)) {
    return bad("early_stopping_min_delta must be finite and in [0.0, 1.0), got {}",
               util::num(early_stopping_min_delta));
  }
  if (!finite_nonneg(interaction_gain_hurdle)) {
    return bad("interaction_gain_hurdle must be finite and >= 0, got {}", util::num(interaction_gain_hurdle));
  }
  // Backtracks matter only when refinement runs, so 0 backtracks passes with 0 steps.
  if (leaf_refine_steps > 0 && leaf_refine_backtracks == 0) {
    return NrError::invalid_config("leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled");
  }
  return booster.validate();
}

}  // namespace norva::engine
