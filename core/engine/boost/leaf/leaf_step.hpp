#pragma once
// Building blocks of the leaf refinement shared by the row-by-row paths and
// the closed-form log-link path: the damped Newton delta of one leaf, raw
// scores of member rows under a leaf table, per-leaf row counts, the
// path-smoothing shrink of a step, and the backtracking line search.
//
// One refinement step:
//
//   G, H per leaf ──► delta_l = incremental_leaf_delta(G_l, H_l, …)
//                     (shrunk towards 0 by path smoothing)
//                ──► candidate = leaves + step·delta, projected on the
//                    monotone constraints, for step = 1, 1/2, 1/4, …
//                ──► the first candidate whose deviance is strictly below the
//                    best so far replaces the tree's leaves.
//
// Every per-leaf array is a fixed 256-slot array (a leaf index is a u8).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/mod/model.hpp"
#include "core/engine/split/params.hpp"
#include "core/error/error.hpp"
#include "core/loss/types.hpp"

namespace norva::engine::boost {

inline constexpr std::size_t kLeafSlots = 256;

using LeafCounts = std::array<std::uint64_t, kLeafSlots>;
using LeafDeltas = std::array<float, kLeafSlots>;

/// Per-leaf gradient and hessian sums of one Newton step.
struct LeafSums {
  std::array<double, kLeafSlots> g{};
  std::array<double, kLeafSlots> h{};
};

/// lr × clamp(−soft(G, l1) / (H + lambda), ±cap) as f32 (0 when H + lambda ≤ 0);
/// a result that is not a finite f32 is an invalid-input error.
Result<float> incremental_leaf_delta(double g, double h, double lambda, double l1,
                                     std::optional<double> max_delta_step, double learning_rate);

/// out[i] = base[i] + leaves[membership[i]] (added in f64, checked as f32);
/// the three lists must be equally long.
Status fill_leaf_raw_contiguous(std::span<float> out, std::span<const float> base,
                                std::span<const std::uint8_t> membership, std::span<const float> leaves);

/// raw[r] = base_raw[r] + leaves[leaf] for every member row r and its leaf.
Status apply_membership_leaves(std::span<float> raw, std::span<const float> base_raw,
                               std::span<const std::uint32_t> member_rows, std::span<const std::uint8_t> membership,
                               std::span<const float> leaves);

/// Member rows per leaf; an entry not below n_leaves is an internal error.
Result<LeafCounts> leaf_row_counts(std::span<const std::uint8_t> membership, std::size_t n_leaves);

/// G and H accumulated per leaf from a member-aligned gradient buffer, in member order.
Result<LeafSums> aggregate_member_grad_hess(const loss::GradHess& gh, std::span<const std::uint8_t> membership);

/// The deltas of one Newton step and whether any is significant (|d| > 1e-7).
struct StepDeltas {
  LeafDeltas d{};
  bool significant = false;
};

/// The Newton deltas of all leaves below n_leaves, with the path-smoothing
/// shrink when the params carry one (counts are read only then).
/// `lookup_label` names the (unreachable) leaf-256 guard of the calling path.
Result<StepDeltas> newton_step_deltas(const LeafSums& sums, const LeafCounts& counts, std::size_t n_leaves,
                                      std::size_t n_members, const split::GrowParams& params,
                                      std::string_view lookup_label);

/// The tree's leaf table moved by step × deltas (slots past the deltas keep
/// their values), projected onto the monotone constraints.
Result<std::vector<float>> step_candidate(const ObliviousTree& tree, const LeafDeltas& deltas, float step,
                                          std::optional<std::span<const std::uint8_t>> monotone_signs);

/// Backtracking line search over step sizes 1, 1/2, 1/4, … (at most
/// `backtracks` trials). `eval(candidate)` returns the candidate's deviance.
/// The first candidate strictly below `best` (NaN never is) replaces the
/// tree's leaves and `best`; returns whether one did.
template <class Eval>
Result<bool> backtrack_line_search(ObliviousTree& tree, const LeafDeltas& deltas, std::uint8_t backtracks,
                                   std::optional<std::span<const std::uint8_t>> monotone_signs, double& best,
                                   Eval&& eval) {
  float step = 1.0f;
  unsigned tries = 0;
  for (;;) {
    NR_ASSIGN_OR_RETURN(std::vector<float> candidate, step_candidate(tree, deltas, step, monotone_signs));
    NR_ASSIGN_OR_RETURN(const double deviance, eval(std::as_const(candidate)));
    if (deviance < best) {
      tree.leaves = std::move(candidate);
      best = deviance;
      return true;
    }
    ++tries;
    step *= 0.5f;
    if (tries >= backtracks) return false;
  }
}

/// The Newton loop shared by every refinement path: `sums()` gives a step's
/// G and H, `eval(candidate)` a trial's deviance, `accepted()` runs after a
/// trial was taken. Ends at the first step without a significant delta, at the
/// first failed line search, or after `max_steps` steps (at least one is taken).
template <class Sums, class Eval, class Accepted>
Status newton_refine(std::uint8_t max_steps, std::uint8_t backtracks, ObliviousTree& tree, std::size_t n_leaves,
                     std::size_t n_members, const LeafCounts& counts, const split::GrowParams& params,
                     std::optional<std::span<const std::uint8_t>> monotone_signs, double best,
                     std::string_view lookup_label, Sums&& sums, Eval&& eval, Accepted&& accepted) {
  unsigned steps_taken = 0;
  for (;;) {
    NR_ASSIGN_OR_RETURN(const LeafSums gh, sums());
    NR_ASSIGN_OR_RETURN(const StepDeltas deltas,
                        newton_step_deltas(gh, counts, n_leaves, n_members, params, lookup_label));
    ++steps_taken;
    if (!deltas.significant || backtracks == 0) return {};
    NR_ASSIGN_OR_RETURN(const bool took,
                        backtrack_line_search(tree, deltas.d, backtracks, monotone_signs, best, eval));
    if (!took) return {};
    NR_TRY(accepted());
    if (steps_taken >= max_steps) return {};
  }
}

}  // namespace norva::engine::boost
