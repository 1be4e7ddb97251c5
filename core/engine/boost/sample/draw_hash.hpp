#pragma once
// Stateless random choices of the boosting loop. Every draw hashes the fit's
// seed with a per-purpose constant D, a round or bag index a and a row, axis,
// tree or draw index b:
//
//     key = splitmix64(seed ^ D ^ a * kIndexMulA ^ b * kIndexMulB)
//
// (wrapping 64-bit products, indices zero-extended), so a choice depends on
// nothing but its own indices and never on thread scheduling. A purpose
// without one of the indices passes 0 for it, which leaves its term out.
// Subsets are chosen as the first k indices by (key, index), unsigned.

#include <cstdint>

#include "core/util/mix.hpp"

namespace norva::engine::boost {

inline constexpr std::uint64_t kIndexMulA = util::kGoldenGamma;  // round or bag
inline constexpr std::uint64_t kIndexMulB = util::kMixMulB;  // row, axis, tree or draw

/// Row-sampling start point (a = round); also the per-bag seed and bootstrap draws (a = bag, b = draw).
inline constexpr std::uint64_t kRowDrawPurpose = 0x7eb08eda39c9cb72ull;
/// Axis sampling (a = round, b = axis).
inline constexpr std::uint64_t kAxisDrawPurpose = 0xfac23b68e7272dc8ull;
/// Dropout mask (a = round, b = tree).
inline constexpr std::uint64_t kDropoutPurpose = 0x3b69f3fbca42480full;
/// Holdout ranking (b = row).
inline constexpr std::uint64_t kHoldoutPurpose = 0xba1a82d6040c1381ull;

/// The key of indices (a, b) under `base` = seed ^ D.
constexpr std::uint64_t draw_key(std::uint64_t base, std::uint64_t a, std::uint64_t b) {
  return util::splitmix64(base ^ (a * kIndexMulA) ^ (b * kIndexMulB));
}

/// A key's top 52 bits as a number in [0, 1).
constexpr double unit_interval(std::uint64_t key) {
  return static_cast<double>(key >> 12) * 0x1.0p-52;
}

}  // namespace norva::engine::boost
