#pragma once
// Scratch cells of a histogram pass and their folding into a level histogram;
// shared by the builders of hist.cpp and packed_runs.cpp.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/hist/hist.hpp"
#include "core/engine/hist/row_runs.hpp"
#include "core/error/error.hpp"
#include "core/util/checked.hpp"

namespace norva::engine::hist::detail {

// Gradient and hessian sums of a cell as one vector, added with one SSE2
// instruction: each lane is the same IEEE addition as a scalar one.
typedef double GhPair __attribute__((vector_size(16)));

// The pass scratch of a unit: for each of `slots` leaves and each axis of the
// unit a row of 256 cells (so the cell is the bin itself): g and h as one
// pair, the row count and, when the weights are read, the weight sum. `chunk`
// is the chunk whose sums it holds (in a chunk-parallel pass).
struct Scratch {
  std::vector<GhPair> gh;
  std::vector<std::uint32_t> count;
  std::vector<double> w;
  std::size_t width = 0;
  std::size_t chunk = 0;

  static Result<Scratch> make(std::size_t slots, std::size_t width, bool weights) {
    Scratch s;
    s.width = width;
    std::size_t n = 0;
    if (__builtin_mul_overflow(slots, width * kScratchBins, &n)) return oob("histogram shape overflows usize");
    NR_ASSIGN_OR_RETURN(s.gh, util::try_alloc<GhPair>(n, "histogram bin rows"));
    NR_ASSIGN_OR_RETURN(s.count, util::try_alloc<std::uint32_t>(n, "histogram bin rows"));
    if (weights) {
      NR_ASSIGN_OR_RETURN(s.w, util::try_alloc<double>(n, "histogram bin rows"));
    }
    return s;
  }
};

// The scratch rows of one leaf slot; axis j's row starts at j * 256.
struct SlotRows {
  GhPair* gh;
  std::uint32_t* count;
  double* w;

  SlotRows(Scratch& s, std::size_t slot)
      : gh(s.gh.data() + slot * s.width * kScratchBins), count(s.count.data() + slot * s.width * kScratchBins),
        w(s.w.empty() ? nullptr : s.w.data() + slot * s.width * kScratchBins) {}
};

// Destination channels of one (leaf, axis position) row of `out`.
struct DstRow {
  double* g;
  double* h;
  double* w;
  std::uint32_t* c;

  DstRow(Hist& out, std::size_t off)
      : g(out.g.data() + off), h(out.h.data() + off), w(out.wsum.data() + off), c(out.count.data() + off) {}
};

/// Adds cell c of a slot's rows into bin b of d and zeroes it.
inline Status add_cell(const SlotRows& s, std::size_t c, std::size_t b, const DstRow& d, bool count_checked) {
  if (count_checked) {
    if (__builtin_add_overflow(d.c[b], s.count[c], &d.c[b])) return oob("axis histogram chunk count overflow");
  } else {
    d.c[b] += s.count[c];
  }
  d.g[b] += s.gh[c][0];
  d.h[b] += s.gh[c][1];
  if (s.w != nullptr) {
    d.w[b] += s.w[c];
    s.w[c] = 0.0;
  }
  s.gh[c] = GhPair{0.0, 0.0};
  s.count[c] = 0;
  return {};
}

/// Adds axis row j of a slot (one chunk's sums of one leaf) into its cells and
/// zeroes it again, bin by bin. Cells of bins at or above the axis's bin count
/// must have stayed empty. (Adding an untouched +0 cell changes nothing, as a
/// sum started from +0 is never -0.)
Status fold_dense(const SlotRows& s, std::size_t j, std::size_t nb, const DstRow& d, bool count_checked);

}  // namespace norva::engine::hist::detail
