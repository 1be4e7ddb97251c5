/*
 * Turns a fit's config and fit spec into the tree grower's settings, and gives each round's
 * decayed learning rate. A loop calls fit_grow_params once per fit, then overwrites the learning
 * rate and round on that copy before each round's trees.
 */
#include "core/engine/boost/loop/grow_settings.hpp"

#include <cmath>
#include <utility>

namespace norva::engine::boost {

double round_learning_rate(const Config& config, std::uint32_t t) {
  const double decay = static_cast<double>(config.learning_rate_decay);
  // At round 0 this is the configured rate; with rate 0.1 and decay 0.01, round 100 gives 0.1 /
  // (100 × 0.01 + 1) = 0.05.
  return static_cast<double>(config.learning_rate) / (static_cast<double>(t) * decay + 1.0);
}

split::GrowParams fit_grow_params(const Config& config, const FitSpec& spec,
                                  std::optional<std::vector<std::uint8_t>> monotone, bool path_smooth_by_hessian) {
  const InteractionPolicy& ip = spec.interaction;
  split::GrowParams p;
  // With no step cap configured, the grower's default stays in place.
  if (config.max_delta_step) p.max_delta_step = static_cast<double>(*config.max_delta_step);
  p.table_budget_active = ip.table_budget_beta > 0.0f;
  p.table_budget_beta = static_cast<double>(ip.table_budget_beta);
  p.table_budget_cells = ip.table_budget_cells;
  const double shrink = static_cast<double>(ip.table_budget_order_shrink);
  // When the budget is off, the shrink is forced to 1 whatever was configured, so a stray value
  // cannot act.
  p.table_budget_order_shrink = p.table_budget_active && std::isfinite(shrink) && shrink >= 1.0 ? shrink : 1.0;
  p.lambda = static_cast<double>(config.lambda);
  p.l1_leaf = static_cast<double>(config.l1_leaf);
  p.min_split_gain = static_cast<double>(config.min_split_gain);
  p.interaction_gain_hurdle = static_cast<double>(config.interaction_gain_hurdle);
  p.seed = spec.seed;
  p.random_strength = static_cast<double>(config.booster.random_strength);
  p.groups = ip.groups;
  p.axis_monotone = std::move(monotone);
  p.realized_extent = nullptr;
  p.credibility = spec.credibility;
  p.quantized_histograms = config.hist_precision == HistPrecision::Quantized;
  p.path_smooth_by_hessian = path_smooth_by_hessian;
  p.unweighted = !spec.weights.has_value();
  p.histogram_subtraction = true;
  p.max_interaction_order = ip.max_order;
  p.max_depth = ip.max_depth;
  return p;
}

}  // namespace norva::engine::boost
