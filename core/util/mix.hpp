#pragma once
// SplitMix64 finaliser: the hash behind every pseudo-random choice that needs
// no stream (a mix of the seed, a per-purpose constant and the indices).

#include <cstdint>

namespace norva::util {

/// The 64-bit golden ratio (SplitMix64's increment), and the finaliser's two
/// multipliers. Hash keys multiply indices by them (wrapping) before mixing.
inline constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;
inline constexpr std::uint64_t kMixMulA = 0xBF58476D1CE4E5B9ull;
inline constexpr std::uint64_t kMixMulB = 0x94D049BB133111EBull;

/// The finaliser alone: no golden-ratio increment is added first.
constexpr std::uint64_t splitmix64(std::uint64_t x) {
  x = (x ^ (x >> 30)) * kMixMulA;
  x = (x ^ (x >> 27)) * kMixMulB;
  return x ^ (x >> 31);
}

}  // namespace norva::util
