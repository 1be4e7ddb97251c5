/*
 * Builds seeded 128-bit PCG streams. nr_rng folds (seed, stream, purpose, index) into one 64-bit
 * key and passes it through splitmix64. pcg_from_u64 expands that key with a 64-bit LCG into a
 * 128-bit state and an odd increment. uniform_inclusive then draws bounded integers from any such
 * stream by rejection. No step reads shared state, so identical arguments give identical draws
 * wherever they run.
 */
#include "core/backend/rng.hpp"

#include "core/util/mix.hpp"

namespace norva::backend {
namespace {

// One 32-bit word of the standard 64-bit seeding expansion (PCG-XSH-RR 64/32).
std::uint32_t seed_word(std::uint64_t& s) {
  // One step of a 64-bit LCG with wrap-around. Because s is advanced in place, eight successive
  // calls yield eight successive words from a single seed.
  s = s * 6364136223846793005ull + 11634580027462260723ull;
  const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
  // The top five bits of s pick a rotation in 0..31. Masking the left shift with 31 turns rot = 0
  // into a shift by 0 rather than by 32, which would be undefined on a 32-bit value.
  const unsigned rot = static_cast<unsigned>(s >> 59);
  return (x >> rot) | (x << ((32u - rot) & 31u));
}

}  // namespace

Pcg128 nr_rng(std::uint64_t seed, std::uint32_t stream, std::uint8_t purpose, std::uint32_t index) {
  // Each field is scaled by its own constant before the XOR, so one value contributes different
  // bits depending on which field it sits in. splitmix64 then spreads the combined key before
  // expansion.
  const std::uint64_t key = seed ^ (std::uint64_t{stream} * util::kGoldenGamma) ^
                            (std::uint64_t{purpose} * util::kMixMulA) ^
                            (std::uint64_t{index} * util::kMixMulB);
  return pcg_from_u64(util::splitmix64(key));
}

Pcg128 pcg_from_u64(std::uint64_t seed) {
  std::uint64_t s = seed;
  // The words are 32-bit values held in 128-bit slots, so the shifts by 64 and 96 below stay
  // within the type.
  unsigned __int128 w[8];
  for (auto& word : w) word = seed_word(s);
  unsigned __int128 state = w[0] | (w[1] << 32) | (w[2] << 64) | (w[3] << 96);
  // Setting the low bit keeps the increment odd, which a power-of-two-modulus LCG needs for its
  // full period.
  const unsigned __int128 increment = (w[4] | (w[5] << 32) | (w[6] << 64) | (w[7] << 96)) | 1u;
  state += increment;
  // The same recurrence as Pcg128::next_u64, applied once. The first draw from the returned
  // generator is therefore already two steps past the raw words.
  state = state * Pcg128::kMultiplier + increment;
  return Pcg128(state, increment);
}

std::uint64_t uniform_inclusive(Pcg128& rng, std::uint64_t hi) {
  // r = hi + 1 is the number of possible results. When hi is 2^64 - 1, r wraps to 0 and
  // __builtin_clzll(0) is undefined, which is why the header excludes that value.
  const std::uint64_t r = hi + 1;
  // Worked example for hi = 5: r = 6 and clz(6) = 61, so r << 61 = 3·2^62 and zone = 3·2^62 - 1.
  // About a quarter of draws land above the zone and are drawn again.
  const std::uint64_t zone = (r << __builtin_clzll(r)) - 1;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(rng.next_u64()) * r;
    // The high half of v·r lies in [0, r - 1], which is [0, hi].
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

}  // namespace norva::backend
