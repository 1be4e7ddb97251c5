#pragma once
// Leaf refinement after growth: up to `leaf_refine_steps` further Newton steps
// on a grown tree's leaf values, each accepted only through a backtracking
// line search on the deviance of the member rows.
//
// Strategy by objective:
//   squared error        quadratic path: the deviance of any leaf vector comes
//                        from three per-leaf sums, so trials read no rows;
//   Poisson/Gamma/Tweedie the closed-form log-link refinement first; when it
//                        declines, the general path;
//   everything else      general path: member rows gathered once, every trial
//                        evaluated through the loss's own deviance.
//
// Only the tree's leaf values change; the caller's raw scores are untouched.

#include <cstdint>
#include <optional>
#include <span>

#include "core/data/binned.hpp"
#include "core/engine/mod/config.hpp"
#include "core/engine/mod/model.hpp"
#include "core/engine/split/params.hpp"
#include "core/error/error.hpp"
#include "core/loss/loss.hpp"

namespace norva::engine::boost {

/// Targets and weights already gathered for exactly the member rows, in member order.
struct MemberCache {
  std::span<const float> y;
  std::span<const float> weights;
};

/// Refines the tree's leaves on the member rows. `base_raw` holds the raw
/// scores of every row before this tree and must cover the matrix's rows;
/// `leaf_map` (row id → leaf over all rows) replaces the tree walk when given.
Status refine_tree_leaves_after_grow(const Config& config, const loss::Loss& loss, std::span<const float> y,
                                     std::span<const float> weights, std::span<const float> base_raw,
                                     const data::BinnedMatrix& matrix, std::span<const std::uint32_t> member_rows,
                                     std::optional<std::span<const std::uint8_t>> monotone_signs,
                                     ObliviousTree& tree, const split::GrowParams& params,
                                     std::optional<std::span<const std::uint8_t>> leaf_map,
                                     std::optional<MemberCache> member_cache);

/// The squared-error path on a computed membership (one leaf per member row).
Status refine_tree_leaves_se_quadratic(const Config& config, const loss::Loss& loss, std::span<const float> y,
                                       std::span<const float> weights, std::span<const float> base_raw,
                                       std::span<const std::uint32_t> member_rows,
                                       std::span<const std::uint8_t> membership,
                                       std::optional<std::span<const std::uint8_t>> monotone_signs,
                                       ObliviousTree& tree, const split::GrowParams& params);

namespace detail {

/// The row-by-row Newton path on gathered member lists (targets, weights and
/// base raw scores in member order), without offering the tree to the
/// closed form first.
Status refine_member_rows(const Config& config, const loss::Loss& loss, std::span<const float> member_y,
                          std::span<const float> member_w, std::span<const float> member_base,
                          std::span<const std::uint8_t> membership,
                          std::optional<std::span<const std::uint8_t>> monotone_signs, ObliviousTree& tree,
                          const split::GrowParams& params, std::size_t n_leaves);

}  // namespace detail

}  // namespace norva::engine::boost
