#pragma once
// SplitMix64 finaliser: the hash behind every pseudo-random choice that needs
// no stream (a mix of the seed, a per-purpose constant and the indices).

#include <cstdint>

namespace norva::util {

/// The finaliser alone: no golden-ratio increment is added first.
constexpr std::uint64_t splitmix64(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace norva::util
