#pragma once
// The grow settings the boosting loops hand to the tree grower, and the
// learning rate of a round.
//
// Most settings are fixed for a whole fit; a loop builds them once and then
// sets, before each round's trees, the round's learning rate and index (and,
// where it varies them, the round's lambda, step cap and realized extent).

#include <cstdint>
#include <optional>
#include <vector>

#include "core/engine/mod/config.hpp"
#include "core/engine/mod/fit_inputs.hpp"
#include "core/engine/split/params.hpp"

namespace norva::engine::boost {

/// learning_rate / (t × learning_rate_decay + 1), in f64.
double round_learning_rate(const Config& config, std::uint32_t t);

/// The settings shared by every tree of a fit: the configured step cap and
/// lambda, the fit spec's table budget (on iff its beta > 0; an order shrink that
/// is not finite or below 1 counts as 1), leaf and split settings, seed,
/// split noise, interaction groups and limits, the given monotone signs, the
/// credibility floor, the histogram precision, "unweighted" iff the fit spec has
/// no weights, and no realized extent. Learning rate and round are left at
/// their defaults for the loop to set.
split::GrowParams fit_grow_params(const Config& config, const FitSpec& spec,
                                  std::optional<std::vector<std::uint8_t>> monotone, bool path_smooth_by_hessian);

}  // namespace norva::engine::boost
