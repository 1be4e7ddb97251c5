#pragma once
// Closed-form leaf refinement for the log-link losses. The member rows are
// folded once into per-leaf coefficients (loglink_coeffs.hpp); the Newton
// steps and line search then run against the closed-form deviance, so a trial
// costs O(leaves) instead of a pass over rows. For Poisson and Gamma (with
// `refine_closed_form_tier2`) the per-leaf gradients and hessians also come
// from the coefficients, and the whole refinement reads the rows once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/engine/mod/config.hpp"
#include "core/engine/mod/model.hpp"
#include "core/engine/split/params.hpp"
#include "core/error/error.hpp"
#include "core/loss/loss.hpp"

namespace norva::engine::boost {

/// Refines the tree's leaves on the member rows (targets, weights and base
/// raw scores in member order, one leaf each) when the closed form applies
/// and returns true; returns false, with the tree untouched, when it declines
/// (not a log-link loss, no step cap, or scores that could reach the ±30 clamp).
Result<bool> refine_leaves_loglink_closed(const Config& config, const loss::Loss& loss,
                                          std::span<const float> member_y, std::span<const float> member_w,
                                          std::span<const float> member_base,
                                          std::span<const std::uint8_t> membership,
                                          std::optional<std::span<const std::uint8_t>> monotone_signs,
                                          ObliviousTree& tree, const split::GrowParams& params, std::size_t n_leaves);

}  // namespace norva::engine::boost
