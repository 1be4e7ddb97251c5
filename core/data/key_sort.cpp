#include "core/data/key_sort.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace norva::data::keys {
namespace {

constexpr unsigned kDigitBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;

// One counting pass per digit, lowest digit first; each pass is stable, so
// the final order is by the whole key. All digit counts come from one read.
template <class K>
void lsd_sort(std::span<K> keys, std::span<K> scratch) {
  constexpr unsigned kPasses = (8 * sizeof(K) + kDigitBits - 1) / kDigitBits;
  const std::size_t n = keys.size();
  if (n < 2) return;
  std::vector<std::array<std::size_t, kBuckets>> counts(kPasses);
  for (auto& c : counts) c.fill(0);
  for (std::size_t i = 0; i < n; ++i) {
    const K k = keys[i];
    for (unsigned p = 0; p < kPasses; ++p) ++counts[p][(k >> (p * kDigitBits)) & (kBuckets - 1)];
  }
  K* src = keys.data();
  K* dst = scratch.data();
  for (unsigned p = 0; p < kPasses; ++p) {
    std::array<std::size_t, kBuckets>& c = counts[p];
    const unsigned shift = p * kDigitBits;
    // Every key shares this digit: the pass would not move anything.
    if (c[(src[0] >> shift) & (kBuckets - 1)] == n) continue;
    std::size_t pos = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t len = c[b];
      c[b] = pos;
      pos += len;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const K k = src[i];
      dst[c[(k >> shift) & (kBuckets - 1)]++] = k;
    }
    std::swap(src, dst);
  }
  if (src != keys.data()) std::copy(src, src + n, keys.data());
}

}  // namespace

void radix_sort(std::span<std::uint32_t> keys, std::span<std::uint32_t> scratch) { lsd_sort(keys, scratch); }
void radix_sort(std::span<std::uint64_t> keys, std::span<std::uint64_t> scratch) { lsd_sort(keys, scratch); }

}  // namespace norva::data::keys
