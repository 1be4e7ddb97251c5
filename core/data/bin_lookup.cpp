/*
 * Builds and applies the serving bin lookup of a border grid. build checks the grid, sizes a table
 * of per-bucket border ranges from the order keys of the end borders, and pads the borders. bin
 * picks one of four loops per call from what build recorded.
 */
#include "core/data/bin_lookup.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/data/bin.hpp"
#include "core/util/checked.hpp"

namespace norva::data::bin {
namespace {

// With at most 254 borders, 1 + n_below fits in a byte, and lo and span each fit in the eight bits
// an entry gives them.
constexpr std::size_t kMaxBorders = 254;

// The arithmetic shift gives all ones for negative floats, so every bit of a negative float flips
// and only the sign bit of a non-negative float flips; NaNs land past the infinities' keys.
std::uint32_t order_key(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return bits ^ (static_cast<std::uint32_t>(static_cast<std::int32_t>(bits) >> 31) | 0x80000000u);
}

float from_key(std::uint32_t key) {
  return std::bit_cast<float>((key & 0x80000000u) != 0 ? key ^ 0x80000000u : ~key);
}

// Borders strictly below v among the n ascending borders (the bisection of
// bin_values).
std::size_t borders_below(const float* borders, std::size_t n, float v) {
  if (n == 0) return 0;
  const float* base = borders;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half] < v ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - borders) + (*base < v ? 1 : 0);
}

}  // namespace

bool BinLookup::covers(const BorderGrid& grid) {
  const std::vector<float>& borders = grid.borders;
  if (borders.size() > kMaxBorders) return false;
  for (std::size_t k = 0; k < borders.size(); ++k) {
    if (!std::isfinite(borders[k]) || (k > 0 && !(borders[k - 1] < borders[k]))) return false;
  }
  return true;
}

Result<std::optional<BinLookup>> BinLookup::build(const BorderGrid& grid) {
  if (!covers(grid)) return std::optional<BinLookup>();
  const std::vector<float>& borders = grid.borders;
  const std::size_t n = borders.size();
  BinLookup out;
  out.missing_bin_ = grid.missing_bin;
  NR_TRY(util::try_grow("bin lookup", [&] {
    out.borders_ = borders;
    // The pads let borders_[lo + k] be read for k < kProbes with lo up to n, and a +inf pad is
    // below no value.
    out.borders_.resize(n + kProbes, std::numeric_limits<float>::infinity());
  }));
  if (n == 0) {
    // With no borders there is one zero entry, so every value probes only a pad and gets bin 1.
    NR_TRY(util::try_resize(out.entries_, 1, "bin lookup"));
    return std::optional<BinLookup>(std::move(out));
  }
  const std::uint32_t lowest = order_key(borders.front());
  const std::uint32_t highest = order_key(borders.back());
  while ((highest >> out.shift_) - (lowest >> out.shift_) + std::size_t{1} > kMaxEntries) ++out.shift_;
  out.first_ = lowest >> out.shift_;
  out.last_ = highest >> out.shift_;
  // When every prefix fits, the table covers them all and keys need no clamp.
  const std::uint32_t top = 0xFFFFFFFFu >> out.shift_;
  // From shift 17 on, top is at most 32767, so all 32768 prefixes fit in the table.
  if (std::size_t{top} + 1 <= kMaxEntries) {
    out.first_ = 0;
    out.last_ = top;
    out.clamp_ = false;
  }
  const std::size_t count = std::size_t{out.last_} - out.first_ + 1;
  NR_TRY(util::try_resize(out.entries_, count, "bin lookup"));
  // 64-bit keys keep (prefix + 1) << shift from overflowing, and clamping to the infinities keeps
  // NaN keys out.
  const std::uint64_t neg_inf = order_key(-std::numeric_limits<float>::infinity());
  const std::uint64_t pos_inf = order_key(std::numeric_limits<float>::infinity());
  std::size_t lo = 0;
  std::size_t hi = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t prefix = std::uint64_t{out.first_} + i;
    // The bucket's smallest and largest non-NaN values (a bucket of NaNs
    // alone gets an infinity); the end buckets of a clamped table run on to
    // the infinities.
    const std::uint64_t key_lo = i == 0 ? neg_inf : std::clamp(prefix << out.shift_, neg_inf, pos_inf);
    const std::uint64_t key_hi =
        i + 1 == count ? pos_inf : std::clamp(((prefix + 1) << out.shift_) - 1, neg_inf, pos_inf);
    const float v_min = from_key(static_cast<std::uint32_t>(key_lo));
    const float v_max = from_key(static_cast<std::uint32_t>(key_hi));
    while (lo < n && borders[lo] < v_min) ++lo;
    while (hi < n && borders[hi] < v_max) ++hi;
    out.entries_[i] = static_cast<std::uint16_t>(lo | (hi - lo) << 8);
    out.max_span_ = std::max(out.max_span_, hi - lo);
  }
  return std::optional<BinLookup>(std::move(out));
}

template <bool Clamp, std::size_t Probes, class Out>
void BinLookup::bin_into(const float* values, std::size_t stride, std::size_t n, Out* out) const {
  const float* borders = borders_.data();
  const std::uint16_t* entries = entries_.data();
  const std::uint32_t first = first_;
  const std::uint32_t last = last_;
  const unsigned shift = shift_;
  const std::size_t missing = missing_bin_;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = values[i * stride];
    std::uint32_t prefix = order_key(v) >> shift;
    if constexpr (Clamp) {
      // Keys outside first_..last_, NaN keys among them, fall into the end buckets.
      prefix = prefix < first ? first : prefix;
      prefix = prefix > last ? last : prefix;
    }
    const std::uint16_t entry = entries[prefix - first];
    const std::size_t lo = entry & 0xFFu;
    std::size_t below = lo;
    // A span of at most Probes is settled by a fixed number of compares; a wider span bisects from
    // lo.
    if ((entry >> 8) <= Probes) [[likely]] {
      for (std::size_t k = 0; k < Probes; ++k) below += static_cast<std::size_t>(borders[lo + k] < v);
    } else {
      below += borders_below(borders + lo, entry >> 8, v);
    }
    // A NaN still indexes some bucket, but its count is discarded in favour of missing_bin.
    out[i] = static_cast<Out>(v != v ? missing : 1 + below);
  }
}

template <class Out>
void BinLookup::bin_into(const float* values, std::size_t stride, std::size_t n, Out* out) const {
  // One probe suffices when no bucket holds two borders, and full-range tables drop the clamp.
  if (!clamp_) {
    if (max_span_ <= 1) return bin_into<false, 1>(values, stride, n, out);
    return bin_into<false, kProbes>(values, stride, n, out);
  }
  if (max_span_ <= 1) return bin_into<true, 1>(values, stride, n, out);
  return bin_into<true, kProbes>(values, stride, n, out);
}

void BinLookup::bin(const float* values, std::size_t stride, std::size_t n, std::uint8_t* out) const {
  bin_into(values, stride, n, out);
}

void BinLookup::bin(const float* values, std::size_t stride, std::size_t n, std::uint32_t* out) const {
  bin_into(values, stride, n, out);
}

Result<std::vector<std::uint8_t>> bin_values_fast(std::span<const float> values, const BorderGrid& grid) {
  // Short columns and uncovered grids go to bin_values; otherwise covers has already passed, so
  // build's optional is never empty.
  if (values.size() < kLookupRows || !BinLookup::covers(grid)) return bin_values(values, grid);
  NR_ASSIGN_OR_RETURN(const std::optional<BinLookup> lookup, BinLookup::build(grid));
  NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> out, util::try_alloc<std::uint8_t>(values.size(), "bin column"));
  lookup->bin(values.data(), 1, values.size(), out.data());
  return out;
}

}  // namespace norva::data::bin
