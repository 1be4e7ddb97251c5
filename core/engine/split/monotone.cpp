/*
 * Works out which leaves of an oblivious tree can hold rows when one axis is cut at several
 * levels, then applies per-level monotone signs to pairs of reachable leaves. The level-l pair is
 * leaf i (bit l clear) and leaf i + 2^l. monotone_reachable feeds both checks:
 * candidate_monotone_ok takes its table as an argument during split search, and clamp_monotone
 * builds its own from the tree's splits. Clamping averages violating pairs in repeated sweeps up
 * to a budget, then accepts only residuals under a rounding bar relative to the largest leaf.
 */
#include "core/engine/split/monotone.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/engine/split/params.hpp"
#include "core/util/num_text.hpp"

namespace norva::engine::split {

ReachTable monotone_reachable(std::span<const Split> splits) {
  ReachTable reach;
  reach.fill(1);
  // Only the first 8 splits are read, so leaf indices stay below the 256 entries of the table.
  const std::size_t n = std::min<std::size_t>(splits.size(), 8);
  const std::size_t n_leaves = std::size_t{1} << n;
  for (std::size_t s = 0; s < n; ++s) {
    // Each axis is examined once, from its first level.
    bool first = true;
    std::size_t same = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (splits[k].axis != splits[s].axis) continue;
      if (k < s) first = false;
      ++same;
    }
    // An axis cut only once can never empty a leaf; a repeated axis is handled once, from its
    // first level, because later levels would give the same result.
    if (!first || same < 2) continue;
    for (std::size_t i = 0; i < n_leaves; ++i) {
      // Bit set: bin <= bin_le (an upper bound); bit clear: bin > bin_le (a
      // lower bound). No value bin lies in (lo, hi] when lo >= hi.
      int hi = -1;
      int lo = -1;
      bool missing_reaches = true;
      for (std::size_t k = 0; k < n; ++k) {
        if (splits[k].axis != splits[s].axis) continue;
        const bool bit = (i >> k) & 1u;
        const int b = splits[k].bin_le;
        if (bit) {
          hi = hi < 0 ? b : std::min(hi, b);
        } else {
          lo = std::max(lo, b);
        }
        if (bit != splits[k].missing_left) missing_reaches = false;
      }
      // Example: an axis is cut with bin_le 5 at level 0 and bin_le 3 at level 1. Leaf 2 (bit 0
      // clear, bit 1 set) gives lo = 5 and hi = 3, so no value bin reaches it. It stays reachable
      // only if missing rows, which take each split's missing_left bit, land there.
      if (hi >= 0 && lo >= 0 && lo >= hi && !missing_reaches) reach[i] = 0;
    }
  }
  return reach;
}

Result<bool> candidate_monotone_ok(std::span<const double> values, std::size_t n, std::size_t depth,
                                   std::span<const std::uint8_t> signs, std::span<const std::uint8_t> reach,
                                   std::size_t len) {
  // The shift is guarded so that a depth of 64 or more is rejected as a shape error instead of
  // overflowing.
  const std::size_t full = depth < 64 ? std::size_t{1} << depth : 0;
  if (depth >= 64 || n != full || len != full || signs.size() != depth || values.size() < n || reach.size() < len) {
    return internal("monotone candidate shape mismatch");
  }
  for (std::size_t l = 0; l < depth; ++l) {
    const std::uint8_t sign = signs[l];
    if (!constrained_sign(sign)) continue;
    const std::size_t step = std::size_t{1} << l;
    for (std::size_t i = 0; i < n; ++i) {
      if (i & step) continue;
      const std::size_t j = i + step;
      if (j >= len) return internal("monotone reachable low");
      if (!reach[i] || !reach[j]) continue;
      // A comparison with NaN is false, so any NaN in a checked pair rejects the candidate.
      const bool ok = sign == 0 ? values[i] >= values[j] : values[i] <= values[j];
      if (!ok) return false;
    }
  }
  return true;
}

Status clamp_monotone(std::span<float> leaves, std::span<const Split> splits, std::size_t depth,
                      std::optional<std::span<const std::uint8_t>> axis_monotone) {
  if (depth >= 9 || splits.size() < depth || leaves.size() < (std::size_t{1} << depth)) {
    return internal(fmt::format("clamp_monotone shape: depth {} (cap {}), {} splits, {} leaves", depth, 8,
                                splits.size(), leaves.size()));
  }
  if (!axis_monotone || depth == 0 || splits.empty()) return {};
  std::array<std::uint8_t, 8> sign{};
  bool any = false;
  for (std::size_t l = 0; l < depth; ++l) {
    const std::uint32_t axis = splits[l].axis;
    // An axis past the end of the sign table counts as unconstrained.
    sign[l] = axis < axis_monotone->size() ? (*axis_monotone)[axis] : kUnconstrainedSign;
    any = any || constrained_sign(sign[l]);
  }
  if (!any) return {};
  const ReachTable reach = monotone_reachable(splits.first(depth));
  const std::size_t n_leaves = std::size_t{1} << depth;
  // Example: depth 3 has 8 leaves, so the budget is max(64, 128) = 128 sweeps.
  const std::size_t budget = std::max<std::size_t>(64, 16 * n_leaves);

  // Visits every constrained reachable pair (i above, j at or below bin_le);
  // `low_label` names the check of j against the leaf count.
  auto for_pairs = [&](std::string_view low_label, auto&& f) -> Status {
    for (std::size_t l = 0; l < depth; ++l) {
      if (!constrained_sign(sign[l])) continue;
      const std::size_t step = std::size_t{1} << l;
      for (std::size_t i = 0; i < n_leaves; ++i) {
        if (i & step) continue;
        const std::size_t j = i + step;
        // This checks against the fixed table size before the caller's span, because reach is
        // indexed up to kMaxLeaves.
        if (j >= kMaxLeaves) return internal("clamp reachable low");
        if (j >= leaves.size()) return internal(low_label);
        if (!reach[i] || !reach[j]) continue;
        f(sign[l], i, j);
      }
    }
    return {};
  };

  for (std::size_t sweep = 0; sweep < budget; ++sweep) {
    bool changed = false;
    NR_TRY(for_pairs("clamp low", [&](std::uint8_t s, std::size_t i, std::size_t j) {
      const bool violated = s == 0 ? leaves[j] > leaves[i] : leaves[i] > leaves[j];
      if (!violated) return;  // also when either side is NaN
      // Averaging keeps the pair's sum and makes the pair equal, which satisfies that pair; a
      // later pair may break it again, hence the repeated sweeps.
      const float mid = (leaves[i] + leaves[j]) * 0.5f;
      leaves[i] = mid;
      leaves[j] = mid;
      changed = true;
    }));
    // A sweep with no averaging means every reachable constrained pair already holds.
    if (!changed) return {};
  }

  // Out of sweeps: accept residual violations within float rounding.
  float largest = 0.0f;
  for (std::size_t i = 0; i < n_leaves; ++i) largest = std::fmax(largest, std::fabs(leaves[i]));
  // Example: if the largest absolute leaf is 4, the bar is 4 × 2^-20, about 3.8e-6.
  const float bar = 0x1.0p-20f * std::fmax(1.0f, largest);
  float worst = 0.0f;
  NR_TRY(for_pairs("clamp low recheck", [&](std::uint8_t s, std::size_t i, std::size_t j) {
    const float residual = s == 0 ? leaves[j] - leaves[i] : leaves[i] - leaves[j];
    worst = std::fmax(worst, std::fmax(residual, 0.0f));
  }));
  if (worst <= bar) return {};
  return internal(fmt::format(
      "clamp_monotone did not reach the monotone cone in {} sweeps (depth {}, {} leaves): worst residual violation "
      "{} exceeds the {} rounding bar, so these leaves would break a declared monotone constraint on the served "
      "model",
      budget, depth, n_leaves, util::exp_num(worst), util::exp_num(bar)));
}

}  // namespace norva::engine::split
