/*
 * Holds the per-step arithmetic shared by every leaf refinement path. It turns per-leaf gradient
 * and hessian sums into damped Newton deltas, writes the raw scores of member rows under a leaf
 * table, counts member rows per leaf, and builds a line-search candidate from the tree's leaves.
 * Per-leaf data live in 256-slot arrays indexed by each member row's u8 leaf. Values are combined
 * in f64 and narrowed to f32 only after a within_f32 check, which turns a non-finite or
 * out-of-range result into an invalid-input error.
 */
#include "core/engine/boost/leaf/leaf_step.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/engine/split/monotone.hpp"
#include "core/util/float.hpp"

namespace norva::engine::boost {

// Example: g = 4, h = 1, lambda = 1, l1 = 1 gives g_soft = 3 and r = −1.5. A cap of 1 clamps r to
// −1, and learning rate 0.1 returns −0.1. A non-positive or NaN denominator leaves r at 0.
Result<float> incremental_leaf_delta(double g, double h, double lambda, double l1,
                                     std::optional<double> max_delta_step, double learning_rate) {
  double r = 0.0;
  const double denom = h + lambda;
  if (denom > 0.0) {
    double g_soft = g;
    if (l1 > 0.0) {
      // sign(G) × max(|G| − l1, 0); a NaN G stays NaN.
      const double shrunk = std::max(std::fabs(g) - l1, 0.0);
      g_soft = std::isnan(g) ? g : std::copysign(shrunk, g);
    }
    r = -g_soft / denom;
  }
  // The clamp comes before the learning rate, so for a non-negative cap one call's delta never
  // exceeds |learning_rate|·cap in magnitude; the log-link reach bound relies on this.
  if (max_delta_step) {
    const double s = *max_delta_step;
    r = std::min(s, std::max(-s, r));
  }
  const double d = learning_rate * r;
  if (!util::within_f32(d)) return NrError::invalid_input("leaf refinement step is not finite/representable");
  return static_cast<float>(d);
}

// Writes by member position for paths that keep member rows gathered contiguously. The leaf index
// is checked against the leaf table's length, not against n_leaves.
Status fill_leaf_raw_contiguous(std::span<float> out, std::span<const float> base,
                                std::span<const std::uint8_t> membership, std::span<const float> leaves) {
  if (out.size() != base.size() || out.size() != membership.size()) {
    return NrError::internal("leaf refinement contiguous fill length mismatch");
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t l = membership[i];
    if (l >= leaves.size()) return NrError::internal("leaf refinement membership leaf escaped");
    const double x = static_cast<double>(leaves[l]) + static_cast<double>(base[i]);
    if (!util::within_f32(x)) return NrError::invalid_input("leaf refinement raw is not finite/representable");
    out[i] = static_cast<float>(x);
  }
  return {};
}

// Writes by row id into a full-length raw array, leaving rows outside member_rows untouched. Pairs
// past the shorter of member_rows and membership are skipped.
Status apply_membership_leaves(std::span<float> raw, std::span<const float> base_raw,
                               std::span<const std::uint32_t> member_rows, std::span<const std::uint8_t> membership,
                               std::span<const float> leaves) {
  const std::size_t n = std::min(member_rows.size(), membership.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = member_rows[i];
    if (r >= base_raw.size()) return NrError::internal("leaf refinement base_raw row escaped");
    const std::uint8_t l = membership[i];
    if (l >= leaves.size()) return NrError::internal("leaf refinement membership leaf escaped");
    const double x = static_cast<double>(leaves[l]) + static_cast<double>(base_raw[r]);
    if (!util::within_f32(x)) return NrError::invalid_input("leaf refinement raw is not finite/representable");
    if (r >= raw.size()) return NrError::internal("leaf refinement out row escaped");
    raw[r] = static_cast<float>(x);
  }
  return {};
}

// A single out-of-range leaf fails the whole count rather than being skipped.
Result<LeafCounts> leaf_row_counts(std::span<const std::uint8_t> membership, std::size_t n_leaves) {
  LeafCounts counts{};
  for (const std::uint8_t l : membership) {
    if (l >= n_leaves) {
      return NrError::internal(fmt::format("leaf membership {} outside 0..{} in leaf_row_counts", l, n_leaves));
    }
    counts[l] += 1;
  }
  return counts;
}

// gh is aligned with membership by member position. Sums are accumulated in f64 in member order,
// so the same input order gives the same sums.
Result<LeafSums> aggregate_member_grad_hess(const loss::GradHess& gh, std::span<const std::uint8_t> membership) {
  LeafSums sums;
  for (std::size_t i = 0; i < membership.size(); ++i) {
    const std::uint8_t l = membership[i];
    if (i >= gh.g.size()) return NrError::internal("leaf refinement gradient row escaped");
    sums.g[l] += static_cast<double>(gh.g[i]);
    if (i >= gh.h.size()) return NrError::internal("leaf refinement hessian row escaped");
    sums.h[l] += static_cast<double>(gh.h[i]);
  }
  return sums;
}

Result<StepDeltas> newton_step_deltas(const LeafSums& sums, const LeafCounts& counts, std::size_t n_leaves,
                                      std::size_t n_members, const split::GrowParams& params,
                                      std::string_view lookup_label) {
  const double path_smooth = static_cast<double>(params.credibility.path_smooth);
  const bool smoothing = path_smooth > 0.0;

  // Mean hessian per member row; rows of weight 0 still count in the divisor.
  double mean_h = 0.0;
  // The mean is taken only under smoothing with at least one member; it stays 0 otherwise, which
  // disables hessian-based smoothing below.
  if (smoothing && n_members > 0) {
    double total = -0.0;
    const std::size_t top = std::min(n_leaves, kLeafSlots);
    for (std::size_t l = 0; l < top; ++l) total += sums.h[l];
    mean_h = total / static_cast<double>(n_members);
  }
  // Hessian-based smoothing is used only when it is requested and the mean hessian is finite and
  // positive; otherwise raw row counts measure how populated a leaf is.
  const bool by_hessian = std::isfinite(mean_h) && mean_h > 0.0 && params.path_smooth_by_hessian;

  StepDeltas out;
  for (std::size_t l = 0; l < n_leaves; ++l) {
    if (l >= kLeafSlots) return NrError::internal(std::string(lookup_label));
    NR_ASSIGN_OR_RETURN(float d, incremental_leaf_delta(sums.g[l], sums.h[l], params.lambda, params.l1_leaf,
                                                        params.max_delta_step, params.learning_rate));
    if (smoothing) {
      // Example with path_smooth 1: a leaf with 3 rows keeps 3/4 of its delta. By hessian, h_l = 6
      // with mean_h = 2 gives n = 3 and the same factor. A leaf with no member rows gets no step
      // at all.
      if (counts[l] == 0) {
        d = 0.0f;
      } else {
        // Thinly populated leaves move less: the step is shrunk by n / (n + path_smooth).
        const double n = by_hessian ? sums.h[l] / mean_h : static_cast<double>(counts[l]);
        d = static_cast<float>(static_cast<double>(d) * n / (n + path_smooth));
      }
    }
    out.d[l] = d;
    // A single leaf moving by more than 1e-7 makes the step significant; with none, newton_refine
    // stops.
    if (std::fabs(d) > 1e-7f) out.significant = true;
  }
  return out;
}

// Deltas at or past n_leaves are zero in StepDeltas, so those slots get nothing added and keep
// their values. The moved table is then projected by clamp_monotone using the tree's splits and
// depth.
Result<std::vector<float>> step_candidate(const ObliviousTree& tree, const LeafDeltas& deltas, float step,
                                          std::optional<std::span<const std::uint8_t>> monotone_signs) {
  // Every slot is copied, so the unaddressed slots of shallow trees keep their values.
  std::vector<float> candidate = tree.leaves;
  const std::size_t top = std::min(candidate.size(), kLeafSlots);
  for (std::size_t i = 0; i < top; ++i) {
    const float moved = deltas[i] * step;  // the step is applied in f32
    const double x = static_cast<double>(moved) + static_cast<double>(candidate[i]);
    if (!util::within_f32(x)) return NrError::invalid_input("leaf refinement value is not finite/representable");
    candidate[i] = static_cast<float>(x);
  }
  NR_TRY(split::clamp_monotone(candidate, tree.splits, tree.depth, monotone_signs));
  return candidate;
}

}  // namespace norva::engine::boost
