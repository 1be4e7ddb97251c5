#pragma once
// Monotone constraints on oblivious trees.
//
// A level whose axis is constrained orders every pair of leaves that differ
// only in that level's bit l: leaf i (bit clear, rows above bin_le) and leaf
// j = i + 2^l (bit set, rows at or below bin_le). Non-decreasing (sign 0)
// wants value(i) >= value(j); non-increasing (sign 1) the reverse. When two
// levels cut the same axis, some leaves can receive no rows at all; those are
// left out of every comparison.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::engine::split {

/// Leaf table size: every leaf index of a depth-8 tree.
inline constexpr std::size_t kMaxLeaves = 256;
using ReachTable = std::array<std::uint8_t, kMaxLeaves>;

/// Sign bytes: 0 non-decreasing, 1 non-increasing; 2 and 255 unconstrained.
/// An axis without a sign gets kUnconstrainedSign.
inline constexpr std::uint8_t kUnconstrainedSign = 255;
inline bool constrained_sign(std::uint8_t s) { return s == 0 || s == 1; }

/// Entry i is 1 when leaf i of a tree with these splits (at most 8 are read)
/// can receive rows, 0 otherwise.
ReachTable monotone_reachable(std::span<const Split> splits);

/// True when the 2^depth child values respect every constrained level sign
/// on all pairs of reachable leaves; a comparison with NaN fails.
Result<bool> candidate_monotone_ok(std::span<const double> values, std::size_t n, std::size_t depth,
                                   std::span<const std::uint8_t> signs, std::span<const std::uint8_t> reach,
                                   std::size_t len);

/// Projects the leaves onto the monotone constraints of the tree's levels by
/// repeated pairwise averaging; fails when it cannot get within the rounding
/// bar. Leaves are unchanged without a sign table or constrained level.
Status clamp_monotone(std::span<float> leaves, std::span<const Split> splits, std::size_t depth,
                      std::optional<std::span<const std::uint8_t>> axis_monotone);

}  // namespace norva::engine::split
