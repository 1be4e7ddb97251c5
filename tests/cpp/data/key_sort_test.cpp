/*
 * Checks that value_of_key undoes util::total_order_key bit for bit, and that radix_sort puts 32-
 * and 64-bit keys into the same order std::sort gives, with a second span of equal length passed
 * alongside the keys.
 */
#include "core/data/key_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace norva::data::keys {
namespace {

TEST(KeySort, ValueOfKeyInvertsTheTotalOrderKey) {
  const float inf = std::numeric_limits<float>::infinity();
  // The inputs include both infinities, subnormals (±1e-40), and both signed zeros; comparing bit
  // patterns rather than floats tells -0.0 from 0.0.
  for (const float v : {-inf, -3.5f, -1e-40f, -0.0f, 0.0f, 1e-40f, 2.0f, inf}) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(value_of_key(util::total_order_key(v))), std::bit_cast<std::uint32_t>(v));
  }
}

// Short and long lists of keys from narrow and wide ranges (digits shared
// by every key, many duplicates) come out as std::sort leaves them.
TEST(KeySort, SortsLikeStdSort) {
  std::mt19937_64 rng(5);
  for (const std::size_t n : {0u, 1u, 2u, 63u, 64u, 65u, 300u, 5000u, 70000u}) {
    for (const std::uint64_t range : {std::uint64_t{3}, std::uint64_t{1} << 12, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
      std::vector<std::uint64_t> k64(n);
      // Every key has the top bit set, so all keys share leading digits; for the full range a
      // second draw is added with wraparound, spreading keys over all 64 bits.
      for (auto& k : k64) k = (0x8000000000000000ull | (rng() % range)) + (range == ~std::uint64_t{0} ? rng() : 0);
      std::vector<std::uint32_t> k32(n);
      // Ranges above 2^32 keep the upper half of each key and smaller ranges the lower half, so
      // range 3 gives 32-bit keys 0..2 with heavy duplication.
      for (std::size_t i = 0; i < n; ++i) k32[i] = static_cast<std::uint32_t>(k64[i] >> (range > (1ull << 32) ? 32 : 0));
      std::vector<std::uint64_t> want64 = k64;
      std::vector<std::uint32_t> want32 = k32;
      std::sort(want64.begin(), want64.end());
      std::sort(want32.begin(), want32.end());
      std::vector<std::uint64_t> s64(n);
      std::vector<std::uint32_t> s32(n);
      // The sorted keys are expected back in the first span; the second only needs the same
      // length.
      radix_sort(std::span<std::uint64_t>(k64), std::span<std::uint64_t>(s64));
      radix_sort(std::span<std::uint32_t>(k32), std::span<std::uint32_t>(s32));
      EXPECT_EQ(k64, want64) << n << " " << range;
      EXPECT_EQ(k32, want32) << n << " " << range;
    }
  }
}

}  // namespace
}  // namespace norva::data::keys
