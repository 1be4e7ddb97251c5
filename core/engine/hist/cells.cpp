/*
 * Folds one axis row of a slot's scratch cells into a level histogram row, then zeroes the scratch
 * so it can take the next run or chunk.
 */
#include "core/engine/hist/cells.hpp"

#include <algorithm>
#include <cstring>

namespace norva::engine::hist::detail {

Status fold_dense(const SlotRows& s, std::size_t j, std::size_t nb, const DstRow& d, bool count_checked) {
  const std::size_t row = j * kScratchBins;
  std::uint32_t* count = s.count + row;
  // Cells at or above nb belong to no bin, so a nonzero count there means a row's bin id exceeded
  // the axis's bin count.
  for (std::size_t b = nb; b < kScratchBins; ++b) {
    if (count[b] != 0) return oob("bin id out of histogram range");
  }
  if (count_checked) {
    // When counts can pass the u32 range, each cell goes through add_cell's overflow check
    // instead.
    for (std::size_t b = 0; b < nb; ++b) NR_TRY(add_cell(s, row + b, b, d, true));
    return {};
  }
  for (std::size_t b = 0; b < nb; ++b) d.c[b] += count[b];
  GhPair* gh = s.gh + row;
  std::size_t b = 0;
  // Two bins at a time: their pairs regrouped into (g, g) and (h, h).
  for (; b + 2 <= nb; b += 2) {
    // Lanes 0 and 2 pick g of bins b and b+1, lanes 1 and 3 their h, matching two adjacent doubles
    // of d.g and d.h.
    const GhPair gg = __builtin_shufflevector(gh[b], gh[b + 1], 0, 2);
    const GhPair hh = __builtin_shufflevector(gh[b], gh[b + 1], 1, 3);
    GhPair dg;
    GhPair dh;
    std::memcpy(&dg, d.g + b, sizeof dg);
    std::memcpy(&dh, d.h + b, sizeof dh);
    dg += gg;
    dh += hh;
    std::memcpy(d.g + b, &dg, sizeof dg);
    std::memcpy(d.h + b, &dh, sizeof dh);
  }
  for (; b < nb; ++b) {
    d.g[b] += gh[b][0];
    d.h[b] += gh[b][1];
  }
  if (s.w != nullptr) {
    double* w = s.w + row;
    for (b = 0; b < nb; ++b) d.w[b] += w[b];
    std::fill(w, w + nb, 0.0);
  }
  // Zeroing restores the empty scratch that the next scatter sums from.
  std::fill(gh, gh + nb, GhPair{0.0, 0.0});
  std::fill(count, count + nb, 0u);
  return {};
}

}  // namespace norva::engine::hist::detail
