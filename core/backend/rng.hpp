#pragma once
// Seeded random streams: PCG-XSL-RR-128/64 seeded from (seed, stream,
// purpose, index) through SplitMix64 and the standard 64-bit seeding
// procedure. The same arguments give the same draws on any thread.

#include <cstdint>

namespace norva::backend {

class Pcg128 {
 public:
  Pcg128(unsigned __int128 state, unsigned __int128 increment) : state_(state), increment_(increment) {}

  /// Advances one step and returns the XSL-RR output of the new state.
  std::uint64_t next_u64() {
    state_ = state_ * kMultiplier + increment_;
    const auto hi = static_cast<std::uint64_t>(state_ >> 64);
    const auto lo = static_cast<std::uint64_t>(state_);
    const std::uint64_t x = hi ^ lo;
    const unsigned rot = static_cast<unsigned>(hi >> 58);
    return (x >> rot) | (x << ((64u - rot) & 63u));
  }

  static constexpr unsigned __int128 kMultiplier =
      (static_cast<unsigned __int128>(0x2360ed051fc65da4ull) << 64) | 0x4385df649fccf645ull;

 private:
  unsigned __int128 state_;
  unsigned __int128 increment_;
};

/// Purposes of the streams in use.
inline constexpr std::uint8_t kPurposeGridSubsample = 1;
inline constexpr std::uint8_t kPurposeSubagging = 2;            // stream = bag, index 0
inline constexpr std::uint8_t kPurposeStratifiedSubagging = 4;  // stream = bag, index = stratum

/// The generator for (seed, stream, purpose, index). Never fails.
Pcg128 nr_rng(std::uint64_t seed, std::uint32_t stream, std::uint8_t purpose, std::uint32_t index);

/// The generator seeded straight from a 64-bit value by the standard
/// expansion: eight PCG-XSH-RR 64/32 words give the state (bytes 0-15) and
/// the increment (bytes 16-31, forced odd); then state += increment and one
/// step.
Pcg128 pcg_from_u64(std::uint64_t seed);

/// A uniform integer in [0, hi] by the widening multiply: r = hi + 1, zone =
/// (r << leading zeros of r) - 1; draw v until the low half of v × r is at
/// most zone and return its high half. hi must be below 2^64 - 1.
std::uint64_t uniform_inclusive(Pcg128& rng, std::uint64_t hi);

/// A uniform double in [0, 1): the top 53 bits of one output times 2^-53.
inline double unit_f64(Pcg128& rng) { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; }

}  // namespace norva::backend
