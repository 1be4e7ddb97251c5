#pragma once
// The fused drop-one deviance kernel: one chunk of one fold for up to 4
// entries, with the loss's row rule inlined (no virtual call, no switch per
// row). Rows go in blocks of 256, each in three passes over small stack
// arrays:
//
//   raw[j]  = f32(s[r] - c[r]) (+ offset[r] in f32)        in row order
//   term[q] = rule's term at (y[q], raw[q], w[q])           in the block's
//             (rules with a mean: mean[j] first, then       class order
//             deviance_at(y, mean, w), which is what the
//             rule's unit_deviance computes)
//   acc[e] += term[e][j]                                    in row order,
//                                                           4 entries' chains
//                                                           side by side
//
// The class order visits first the rows whose target is 0 (or below), then
// those at 1 or above, then the fractional ones, each class in row order:
// the rules branch on y > 0 and 1 - y > 0, so the branches stay predictable.
// Terms are values, so the order in which they are computed changes nothing;
// each sum still runs in row order from 0.0, the loss's chunk sum bit for bit.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace norva::prune::detail {

/// Rows per block; block b covers rows [256·b, 256·b + 256) of its fold, so
/// every chunk of 8192 rows starts a block.
inline constexpr std::size_t kBlockRows = 256;

/// Entries evaluated together by one work item: their sums run as
/// independent chains in one loop, which hides the latency of each addition.
inline constexpr std::size_t kGroupEntries = 4;

/// The rows of one fold: targets, weights, scores, the offsets (null: none)
/// and the class order of every block.
struct FoldRows {
  const float* y;
  const float* w;
  const double* scores;
  const float* offset;
  const std::uint8_t* order;
};

/// The class order of every block of a fold: entry r holds the offset inside
/// its block of the row visited at position r mod 256; the block's rows with
/// y <= 0 come first, then y >= 1, then 0 < y < 1, each in row order.
inline void fill_block_order(std::span<const float> y, std::span<std::uint8_t> order) {
  auto rank = [](float v) { return v > 0.0f ? (v < 1.0f ? 2u : 1u) : 0u; };
  for (std::size_t b = 0; b < y.size(); b += kBlockRows) {
    const std::size_t len = std::min(kBlockRows, y.size() - b);
    std::size_t at = b;
    for (unsigned cls = 0; cls < 3; ++cls) {
      for (std::size_t j = 0; j < len; ++j) {
        if (rank(y[b + j]) == cls) order[at++] = static_cast<std::uint8_t>(j);
      }
    }
  }
}

/// Rules whose term is deviance_at(y, mean(raw), w).
template <class Rule>
concept MeanFirstRule = requires(const Rule& rule, float v) { rule.deviance_at(v, rule.mean(v), v); };

// raw[j] for rows begin + j; false when one of them is not finite.
template <bool kDrop, bool kOffset>
bool fill_raw(const FoldRows& in, const double* drop, std::size_t begin, std::size_t len, float* raw) {
  bool finite = true;
  for (std::size_t j = 0; j < len; ++j) {
    const std::size_t r = begin + j;
    // One narrowing of the f64 difference, then the offset in f32.
    float v = static_cast<float>(kDrop ? in.scores[r] - drop[r] : in.scores[r]);
    if constexpr (kOffset) v += in.offset[r];
    raw[j] = v;
    finite &= std::isfinite(v);
  }
  return finite;
}

inline bool fill_raw_any(const FoldRows& in, const double* drop, std::size_t begin, std::size_t len, float* raw) {
  if (drop) {
    return in.offset ? fill_raw<true, true>(in, drop, begin, len, raw)
                     : fill_raw<true, false>(in, drop, begin, len, raw);
  }
  return in.offset ? fill_raw<false, true>(in, drop, begin, len, raw)
                   : fill_raw<false, false>(in, drop, begin, len, raw);
}

// The terms of one block of one entry, at its raw scores, in class order.
template <class Rule>
void block_terms(const Rule& rule, const FoldRows& in, std::size_t b, std::size_t len, const float* raw,
                 double* term) {
  const float* y = in.y + b;
  const float* w = in.w + b;
  const std::uint8_t* order = in.order + b;
  if constexpr (MeanFirstRule<Rule>) {
    using Mean = std::remove_cvref_t<decltype(rule.mean(0.0f))>;
    std::array<Mean, kBlockRows> mean;
    for (std::size_t j = 0; j < len; ++j) mean[j] = rule.mean(raw[j]);
    for (std::size_t j = 0; j < len; ++j) {
      const std::size_t q = order[j];
      term[q] = rule.deviance_at(y[q], mean[q], w[q]);
    }
  } else {
    for (std::size_t j = 0; j < len; ++j) {
      const std::size_t q = order[j];
      term[q] = rule.unit_deviance(y[q], raw[q], w[q]);
    }
  }
}

/// For each of up to kGroupEntries entries, the one dropping `drops[e]`
/// (null: nothing), the deviance terms of rows [begin, end) (begin a multiple
/// of 256) added in row order from 0.0, as the loss adds one chunk, into
/// sums[e]; finite[e] is false when one of the entry's raw scores is not.
template <class Rule>
void chunk_sums(const Rule& rule, const FoldRows& in, std::span<const double* const> drops, std::size_t begin,
                std::size_t end, double* sums, bool* finite) {
  std::array<float, kBlockRows> raw;
  std::array<std::array<double, kBlockRows>, kGroupEntries> term{};
  std::array<double, kGroupEntries> acc{};
  const std::size_t n = std::min(drops.size(), kGroupEntries);
  for (std::size_t e = 0; e < n; ++e) finite[e] = true;
  for (std::size_t b = begin; b < end; b += kBlockRows) {
    const std::size_t len = std::min(kBlockRows, end - b);
    for (std::size_t e = 0; e < n; ++e) {
      // A non-finite raw score only marks the entry; its terms are dropped.
      if (!fill_raw_any(in, drops[e], b, len, raw.data())) finite[e] = false;
      block_terms(rule, in, b, len, raw.data(), term[e].data());
    }
    // Entries past n keep their zero terms; each chain is one entry's sum.
    static_assert(kGroupEntries == 4);
    for (std::size_t j = 0; j < len; ++j) {
      acc[0] += term[0][j];
      acc[1] += term[1][j];
      acc[2] += term[2][j];
      acc[3] += term[3][j];
    }
  }
  for (std::size_t e = 0; e < n; ++e) sums[e] = acc[e];
}

}  // namespace norva::prune::detail
