/*
 * Checks booster-level settings before a fit and returns the first failing one as an
 * invalid-config error. BoosterConfig::validate checks the refit first, then the ensemble, then
 * DART, then random_strength. The ensemble check dispatches on the variant, and greedy selection
 * also checks every candidate list of its grid. An optional section that is not set is not
 * checked.
 */
#include "core/boosters/booster_config.hpp"

#include <fmt/format.h>

#include "core/util/float.hpp"
#include "core/util/num_text.hpp"

namespace norva::boosters {
namespace {

using util::finite_nonneg;
using util::finite_pos;

// An l2 of 0 passes, while a max_iter of 0 is refused; every_k_trees is checked only when set.
Status validate_refit(const RidgeRefit& r) {
  if (!finite_nonneg(r.l2)) {
    return NrError::invalid_config(fmt::format("refit l2 must be finite and >= 0, got {}", util::num(r.l2)));
  }
  if (r.max_iter == 0) return NrError::invalid_config("refit max_iter must be > 0");
  if (r.every_k_trees && *r.every_k_trees == 0) {
    return NrError::invalid_config("refit every_k_trees must be > 0 when set");
  }
  return {};
}

// bag_subsample only has to be positive, so values above 1 pass.
Status validate_outer_bag(const EnsembleSpec::OuterBag& b) {
  if (b.n_bags == 0) return NrError::invalid_config("OuterBag n_bags must be > 0");
  if (!finite_pos(b.bag_subsample)) {
    return NrError::invalid_config("OuterBag bag_subsample must be finite and > 0");
  }
  if (b.cell_refit) {
    if (!finite_pos(b.cell_refit->base)) {
      return NrError::invalid_config("OuterBag cell_refit base must be finite and > 0");
    }
    if (!finite_nonneg(b.cell_refit->gamma)) {
      return NrError::invalid_config("OuterBag cell_refit gamma must be finite and >= 0");
    }
    // The correction is fitted on out-of-bag residuals; one bag has none.
    if (b.n_bags == 1) {
      return NrError::invalid_config("OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)");
    }
  }
  return {};
}

Status validate_grid(const HpGrid& g) {
  if (g.max_bin.empty() || g.lambda.empty() || g.learning_rate.empty() || g.n_trees.empty() ||
      g.max_interaction_order.empty() || g.random_strength.empty()) {
    // Any empty candidate list is refused before the values in the lists are checked.
    return NrError::invalid_config("HpGrid candidate lists must be non-empty");
  }
  for (std::uint16_t v : g.max_bin) {
    // Both bounds are inclusive: 2 and 254 pass, 1 and 255 fail.
    if (v < 2 || v > 254) {
      return NrError::invalid_config(fmt::format("HpGrid max_bin must be in 2..=254, got {}", unsigned{v}));
    }
  }
  for (float v : g.lambda) {
    if (!finite_nonneg(v)) {
      return NrError::invalid_config(fmt::format("HpGrid lambda must be finite and >= 0, got {}", util::num(v)));
    }
  }
  for (float v : g.learning_rate) {
    if (!finite_pos(v)) {
      return NrError::invalid_config(
          fmt::format("HpGrid learning_rate must be finite and > 0, got {}", util::num(v)));
    }
  }
  for (std::uint32_t v : g.n_trees) {
    if (v == 0) return NrError::invalid_config("HpGrid n_trees must be > 0");
  }
  for (std::uint8_t v : g.max_interaction_order) {
    // Orders run from 1 through kMaxInteractionOrder (8), both inclusive.
    if (v < 1 || v > kMaxInteractionOrder) {
      return NrError::invalid_config(fmt::format("HpGrid max_interaction_order must be in 1..={}, got {}",
                                                 unsigned{kMaxInteractionOrder}, unsigned{v}));
    }
  }
  for (float v : g.random_strength) {
    if (!finite_nonneg(v)) {
      return NrError::invalid_config(
          fmt::format("HpGrid random_strength must be finite and >= 0, got {}", util::num(v)));
    }
  }
  return {};
}

Status validate_greedy(const EnsembleSpec::GreedySelect& s) {
  if (s.library_size == 0) return NrError::invalid_config("GreedySelect library_size must be > 0");
  if (s.selection_bags == 0) return NrError::invalid_config("GreedySelect selection_bags must be > 0");
  // E.g. a library_size of 10 allows a seed_top_n from 1 to 10.
  if (s.seed_top_n < 1 || s.seed_top_n > s.library_size) {
    return NrError::invalid_config("GreedySelect seed_top_n must be in 1..=library_size");
  }
  // The grid is checked last, so count errors are reported first.
  return validate_grid(s.grid);
}

Status validate_ensemble(const EnsembleSpec& e) {
  if (const auto* bag = std::get_if<EnsembleSpec::OuterBag>(&e.kind)) return validate_outer_bag(*bag);
  if (const auto* greedy = std::get_if<EnsembleSpec::GreedySelect>(&e.kind)) return validate_greedy(*greedy);
  // Off has nothing to check.
  return {};
}

}  // namespace

Status BoosterConfig::validate() const {
  if (refit) NR_TRY(validate_refit(*refit));
  NR_TRY(validate_ensemble(ensemble));
  if (dart) {
    // A drop_rate of exactly 1 is refused, as is any negative or non-finite rate.
    if (!(finite_nonneg(dart->drop_rate) && dart->drop_rate < 1.0f)) {
      return NrError::invalid_config(
          fmt::format("DART drop_rate must be finite and in [0, 1), got {}", util::num(dart->drop_rate)));
    }
    // DART refuses any acceleration whatever its rate; acceleration without DART passes.
    if (acceleration) {
      return NrError::invalid_config("DART and Nesterov/AGBM cannot be combined in the v1.5 booster pipeline");
    }
  }
  // Checked last, so a bad random_strength is reported only when every other setting passes.
  if (!finite_nonneg(random_strength)) {
    return NrError::invalid_config(
        fmt::format("random_strength must be finite and >= 0, got {}", util::num(random_strength)));
  }
  return {};
}

}  // namespace norva::boosters
