#include "core/engine/hist/hist.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <string>

#include "core/engine/hist/chunk_fold.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine::hist {

NrError oob(std::string_view label) { return NrError::internal(std::string(label)); }

Result<std::size_t> Hist::checked_cell_count(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins) {
  std::size_t a = 0;
  std::size_t b = 0;
  if (__builtin_mul_overflow(n_leaves, n_axes, &a) || __builtin_mul_overflow(a, n_bins, &b)) {
    return oob("histogram shape overflows usize");
  }
  return b;
}

Result<std::vector<double>> Hist::try_zeroed_vec(std::size_t n, std::string_view label) {
  return util::try_alloc<double>(n, label);
}

Result<Hist> Hist::try_zeros(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins) {
  NR_ASSIGN_OR_RETURN(const std::size_t n, checked_cell_count(n_leaves, n_axes, n_bins));
  Hist out;
  NR_ASSIGN_OR_RETURN(out.g, util::try_alloc<double>(n, "histogram g"));
  NR_ASSIGN_OR_RETURN(out.h, util::try_alloc<double>(n, "histogram h"));
  NR_ASSIGN_OR_RETURN(out.wsum, util::try_alloc<double>(n, "histogram wsum"));
  NR_ASSIGN_OR_RETURN(out.count, util::try_alloc<std::uint32_t>(n, "histogram count"));
  out.n_leaves = n_leaves;
  out.n_axes = n_axes;
  out.n_bins = n_bins;
  return out;
}

Result<Hist> HistPool::take(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins) {
  NR_ASSIGN_OR_RETURN(const std::size_t n, Hist::checked_cell_count(n_leaves, n_axes, n_bins));
  auto capacity = [](const Hist& h) {
    return std::min({h.g.capacity(), h.h.capacity(), h.wsum.capacity(), h.count.capacity()});
  };
  std::size_t pick = free_.size();
  for (std::size_t i = 0; i < free_.size(); ++i) {
    if (capacity(free_[i]) >= n && (pick == free_.size() || capacity(free_[i]) < capacity(free_[pick]))) pick = i;
  }
  if (pick == free_.size()) return Hist::try_zeros(n_leaves, n_axes, n_bins);
  Hist out = std::move(free_[pick]);
  free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(pick));
  // Within capacity: no allocation, only the zero fill.
  out.g.assign(n, 0.0);
  out.h.assign(n, 0.0);
  out.wsum.assign(n, 0.0);
  out.count.assign(n, 0u);
  out.n_leaves = n_leaves;
  out.n_axes = n_axes;
  out.n_bins = n_bins;
  return out;
}

void HistPool::give(Hist&& h) {
  free_.push_back(std::move(h));
  if (free_.size() > kKeep) {
    auto smallest = std::min_element(free_.begin(), free_.end(), [](const Hist& a, const Hist& b) {
      return a.g.capacity() < b.g.capacity();
    });
    free_.erase(smallest);
  }
}

Result<Hist> zeroed_level_hist(const data::BinnedMatrix& matrix, std::size_t n_leaves,
                               std::span<const std::uint32_t> axes, HistPool* pool) {
  std::size_t n_bins = 0;
  for (const std::uint32_t axis : axes) {
    if (axis >= matrix.grids.size()) return oob("axis has no grid");
    n_bins = std::max<std::size_t>(n_bins, matrix.grids[axis].n_bins);
  }
  if (pool != nullptr) return pool->take(n_leaves, axes.size(), n_bins);
  return Hist::try_zeros(n_leaves, axes.size(), n_bins);
}

namespace {

// Axes fed by one pass over the rows.
constexpr std::size_t kBlockAxes = 8;
// Scratch row width per leaf: every u8 bin has a cell, so the offset is
// leaf * 256 + bin without looking up the axis's bin count.
constexpr std::size_t kScratchBins = 256;

// Gradient sum, hessian sum and row count of one cell, kept together so one
// row touches one record per axis.
struct GhcCell {
  double g = 0.0;
  double h = 0.0;
  std::uint32_t count = 0;
};

// Inputs shared by the builders; everything is borrowed and only read.
// `leaf_map` and `weights` are indexed by row id; `weights` is read only
// when `wsum_from_counts` is false (then every wsum cell equals its count).
struct HistInputs {
  const data::BinnedMatrix& matrix;
  std::span<const float> g;
  std::span<const float> h;
  std::span<const std::uint32_t> rows;
  std::span<const std::uint8_t> leaf_map;
  std::size_t n_leaves;
  std::span<const float> weights;
  bool wsum_from_counts;
};

// Per-axis scratch of one pass: n_leaves rows of 256 cells, plus the weight
// sums with the same indexing when weights are read.
// `bin_max` is the largest bin seen per axis since the scratch was last
// drained: when it is below the axis's bin count the bins above need no check.
struct BlockScratch {
  std::array<std::vector<GhcCell>, kBlockAxes> ghc;
  std::array<std::vector<double>, kBlockAxes> w;
  std::array<std::uint8_t, kBlockAxes> bin_max{};
};

struct BlockColumns {
  std::size_t n_axes = 0;
  std::array<const std::vector<std::uint8_t>*, kBlockAxes> col{};
  std::array<std::size_t, kBlockAxes> n_bins{};
};

Result<BlockColumns> resolve_block(const data::BinnedMatrix& matrix, std::span<const std::uint32_t> block) {
  if (block.size() > kBlockAxes) return oob("axis pos escaped");
  BlockColumns out;
  out.n_axes = block.size();
  for (std::size_t j = 0; j < block.size(); ++j) {
    const std::uint32_t axis = block[j];
    if (axis >= matrix.columns.size()) return oob("axis has no column");
    if (axis >= matrix.grids.size()) return oob("axis has no grid");
    out.col[j] = &matrix.columns[axis];
    out.n_bins[j] = matrix.grids[axis].n_bins;
  }
  return out;
}

// A zeroed scratch for a full block (a shorter block leaves slots unused).
Result<BlockScratch> make_scratch(std::size_t n_leaves, bool with_weights) {
  if (n_leaves > (std::numeric_limits<std::size_t>::max() >> 8)) return oob("histogram shape overflows usize");
  const std::size_t n = n_leaves * kScratchBins;
  BlockScratch s;
  for (std::size_t j = 0; j < kBlockAxes; ++j) {
    NR_ASSIGN_OR_RETURN(s.ghc[j], util::try_alloc<GhcCell>(n, "histogram bin rows"));
  }
  if (with_weights) {
    for (std::size_t j = 0; j < kBlockAxes; ++j) {
      NR_ASSIGN_OR_RETURN(s.w[j], util::try_alloc<double>(n, "histogram bin rows"));
    }
  }
  return s;
}

// The checks of one row in their reporting order; called only once the fast
// bound test has failed, so one of them fails.
NrError row_error(const HistInputs& in, const BlockColumns& cols, std::uint32_t r, bool with_weights, bool single) {
  if (r >= in.leaf_map.size()) return oob("row out of leaf map");
  if (!single && in.leaf_map[r] >= in.n_leaves) return oob("leaf id out of histogram range");
  if (r >= in.g.size()) return oob("gh.g");
  if (r >= in.h.size()) return oob("gh.h");
  if (with_weights && r >= in.weights.size()) return oob("weight");
  for (std::size_t j = 0; j < cols.n_axes; ++j) {
    if (r >= cols.col[j]->size()) return oob("row out of column");
  }
  return oob("row out of column");
}

// The inner row pass. kAxes is 8 for the unrolled eight-axis form and 0 for
// the looped form serving any block width. kWeights reads the weights into
// their own scratch; kSingle serves a one-leaf level, where the cell is the
// bin alone and the leaf ids are only verified after the pass.
template <std::size_t kAxes, bool kWeights, bool kSingle>
Status scatter(const HistInputs& in, const BlockColumns& cols, std::span<const std::uint32_t> rows,
               BlockScratch& s) {
  const std::size_t n_axes = kAxes == 0 ? cols.n_axes : kAxes;
  std::array<const std::uint8_t*, kBlockAxes> col{};
  std::array<GhcCell*, kBlockAxes> cell{};
  std::array<double*, kBlockAxes> wcell{};
  // One bound covers every per-row check; a row beyond it takes the slow path
  // that names the failing check.
  std::size_t bound = std::min({in.leaf_map.size(), in.g.size(), in.h.size()});
  if constexpr (kWeights) bound = std::min(bound, in.weights.size());
  for (std::size_t j = 0; j < n_axes; ++j) {
    col[j] = cols.col[j]->data();
    cell[j] = s.ghc[j].data();
    if constexpr (kWeights) wcell[j] = s.w[j].data();
    bound = std::min(bound, cols.col[j]->size());
  }
  const std::uint8_t* leaf_map = in.leaf_map.data();
  const float* g = in.g.data();
  const float* h = in.h.data();
  const float* w = in.weights.data();
  const std::size_t n_leaves = in.n_leaves;
  unsigned leaf_or = 0;
  std::array<std::uint8_t, kBlockAxes> bin_max = s.bin_max;

  for (const std::uint32_t r : rows) {
    if (r >= bound) [[unlikely]] {
      return row_error(in, cols, r, kWeights, kSingle);
    }
    const unsigned l = leaf_map[r];
    std::size_t base = 0;
    if constexpr (kSingle) {
      leaf_or |= l;
    } else {
      if (l >= n_leaves) [[unlikely]] {
        return oob("leaf id out of histogram range");
      }
      base = static_cast<std::size_t>(l) * kScratchBins;
    }
    const double gv = g[r];
    const double hv = h[r];
    double wv = 0.0;
    if constexpr (kWeights) wv = w[r];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < n_axes; ++j) {
      const std::uint8_t b = col[j][r];
      bin_max[j] = std::max(bin_max[j], b);
      const std::size_t c = base + b;
      GhcCell& dst = cell[j][c];
      dst.g += gv;
      dst.h += hv;
      dst.count += 1;
      if constexpr (kWeights) wcell[j][c] += wv;
    }
  }
  s.bin_max = bin_max;
  if constexpr (kSingle) {
    if (leaf_or != 0) return oob("leaf id out of histogram range");
  }
  return {};
}

template <std::size_t kAxes>
Status scatter_forms(const HistInputs& in, const BlockColumns& cols, std::span<const std::uint32_t> rows,
                     BlockScratch& s) {
  const bool single = in.n_leaves == 1;
  if (in.wsum_from_counts) {
    return single ? scatter<kAxes, false, true>(in, cols, rows, s) : scatter<kAxes, false, false>(in, cols, rows, s);
  }
  return single ? scatter<kAxes, true, true>(in, cols, rows, s) : scatter<kAxes, true, false>(in, cols, rows, s);
}

// scatter_block: exactly eight columns; scatter_rows_dyn: any number.
Status run_scatter(const HistInputs& in, const BlockColumns& cols, std::span<const std::uint32_t> rows,
                   BlockScratch& s) {
  if (cols.n_axes == kBlockAxes) return scatter_forms<kBlockAxes>(in, cols, rows, s);
  return scatter_forms<0>(in, cols, rows, s);
}

// Cells of bins at or above the axis's bin count must have stayed empty.
Status check_unused_bins(const GhcCell* row, std::size_t n_bins) {
  for (std::size_t b = n_bins; b < kScratchBins; ++b) {
    if (row[b].count != 0) return oob("bin id out of histogram range");
  }
  return {};
}

// Offset of bin 0 of (leaf l, axis position a) in `out`, checked.
Result<std::size_t> dest_row(const Hist& out, std::size_t l, std::size_t a, std::size_t nb) {
  NR_ASSIGN_OR_RETURN(const std::size_t la, util::checked_mul(l, out.n_axes, "histogram assembly offset overflow"));
  NR_ASSIGN_OR_RETURN(const std::size_t row, util::checked_add(la, a, "histogram assembly offset overflow"));
  NR_ASSIGN_OR_RETURN(const std::size_t dst, util::checked_mul(row, out.n_bins, "histogram assembly offset overflow"));
  if (dst + nb > out.g.size()) return oob("assemble g");
  if (dst + nb > out.h.size()) return oob("assemble h");
  if (dst + nb > out.wsum.size()) return oob("assemble wsum");
  if (dst + nb > out.count.size()) return oob("assemble count");
  return dst;
}

// Moves one pass's scratch into the block's cells of `out`: a plain copy for
// a single pass (kAdd false) or an addition for a chunk folded in order (kAdd
// true). The scratch is zeroed as it is read, so it goes back to the pool
// clean; the unused bins were verified to be zero already.
template <bool kAdd>
Status drain_scratch(const HistInputs& in, const BlockColumns& cols, std::size_t first_pos, BlockScratch& s,
                     Hist& out) {
  const bool weights = !in.wsum_from_counts;
  for (std::size_t j = 0; j < cols.n_axes; ++j) {
    const std::size_t nb = cols.n_bins[j];
    if (nb > kScratchBins) return oob("bin cells");
    if (s.ghc[j].size() < in.n_leaves * kScratchBins) return oob("compact ghc");
    if (weights && s.w[j].size() < in.n_leaves * kScratchBins) return oob("bin wsum");
    if (first_pos + j >= out.n_axes) return oob("axis pos escaped");
    const bool check_high = s.bin_max[j] >= nb;
    s.bin_max[j] = 0;
    for (std::size_t l = 0; l < in.n_leaves; ++l) {
      GhcCell* src = s.ghc[j].data() + l * kScratchBins;
      if (check_high) NR_TRY(check_unused_bins(src, nb));
      NR_ASSIGN_OR_RETURN(const std::size_t dst, dest_row(out, l, first_pos + j, nb));
      double* g = out.g.data() + dst;
      double* h = out.h.data() + dst;
      std::uint32_t* c = out.count.data() + dst;
      for (std::size_t b = 0; b < nb; ++b) {
        if constexpr (kAdd) {
          g[b] += src[b].g;
          h[b] += src[b].h;
          if (__builtin_add_overflow(c[b], src[b].count, &c[b])) return oob("axis histogram chunk count overflow");
        } else {
          g[b] = src[b].g;
          h[b] = src[b].h;
          c[b] = src[b].count;
        }
      }
      std::fill(src, src + nb, GhcCell{});
      if (weights) {
        double* ws = s.w[j].data() + l * kScratchBins;
        double* wd = out.wsum.data() + dst;
        for (std::size_t b = 0; b < nb; ++b) {
          if constexpr (kAdd) {
            wd[b] += ws[b];
          } else {
            wd[b] = ws[b];
          }
        }
        std::fill(ws, ws + nb, 0.0);
      }
    }
  }
  return {};
}

// Without weights every wsum cell of the block is its count.
Status counts_to_wsum(const HistInputs& in, const BlockColumns& cols, std::size_t first_pos, Hist& out) {
  for (std::size_t j = 0; j < cols.n_axes; ++j) {
    const std::size_t nb = cols.n_bins[j];
    for (std::size_t l = 0; l < in.n_leaves; ++l) {
      NR_ASSIGN_OR_RETURN(const std::size_t dst, dest_row(out, l, first_pos + j, nb));
      for (std::size_t b = 0; b < nb; ++b) out.wsum[dst + b] = static_cast<double>(out.count[dst + b]);
    }
  }
  return {};
}

using BlockPool = detail::ScratchPool<BlockScratch, std::function<Result<BlockScratch>()>>;

// One block of at most eight axes into its cells of `out`. Below the parallel
// threshold: one pass over all rows. Otherwise 8192-row chunks accumulated in
// parallel, each from zero, and added into the (zero) cells in chunk order.
Status accumulate_block(const HistInputs& in, std::span<const std::uint32_t> block, std::size_t first_pos,
                        BlockPool& pool, Hist& out) {
  NR_ASSIGN_OR_RETURN(const BlockColumns cols, resolve_block(in.matrix, block));
  for (std::size_t j = 0; j < cols.n_axes; ++j) {
    if (cols.n_bins[j] > kScratchBins) return oob("bin cells");
  }
  if (in.rows.size() < kParallelRows) {
    NR_ASSIGN_OR_RETURN(BlockScratch* s, pool.acquire());
    NR_TRY(run_scatter(in, cols, in.rows, *s));
    NR_TRY(drain_scratch<false>(in, cols, first_pos, *s, out));
    pool.release(s);
  } else {
    NR_TRY(detail::ordered_chunk_fold(
        in.rows.size(), pool,
        [&](BlockScratch& s, std::size_t begin, std::size_t end) {
          return run_scatter(in, cols, in.rows.subspan(begin, end - begin), s);
        },
        [&](BlockScratch& s) { return drain_scratch<true>(in, cols, first_pos, s, out); }));
  }
  if (in.wsum_from_counts) NR_TRY(counts_to_wsum(in, cols, first_pos, out));
  return {};
}

}  // namespace

Result<Hist> build_histogram(const data::BinnedMatrix& matrix, const loss::GradHess& gh,
                             std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                             std::size_t n_leaves, std::span<const std::uint32_t> axes, std::span<const float> weights,
                             bool wsum_from_counts, HistPool* hist_pool) {
  NR_ASSIGN_OR_RETURN(Hist out, zeroed_level_hist(matrix, n_leaves, axes, hist_pool));
  const HistInputs in{matrix, gh.g, gh.h, rows, leaf_map, n_leaves, weights, wsum_from_counts};
  const std::size_t n_blocks = (axes.size() + kBlockAxes - 1) / kBlockAxes;
  // Scratches are shared by every block and chunk of this build.
  BlockPool pool([&]() -> Result<BlockScratch> { return make_scratch(n_leaves, !wsum_from_counts); });
  // Blocks write disjoint cells of `out`, so they run in parallel.
  NR_TRY(util::parallel_map(n_blocks, [&](std::size_t k) -> Status {
    const std::size_t first = k * kBlockAxes;
    return accumulate_block(in, axes.subspan(first, std::min(kBlockAxes, axes.size() - first)), first, pool, out);
  }));
  return out;
}

Status subtract_sibling_into(Hist& child, const Hist& parent, std::span<const SiblingPair> pairs,
                             std::span<const std::size_t> axis_map) {
  if (child.n_leaves != 2 * parent.n_leaves) {
    return NrError::shape_mismatch(fmt::format("subtract_sibling_into: child n_leaves {} != 2·parent {}",
                                               child.n_leaves, parent.n_leaves));
  }
  if (child.n_axes != axis_map.size()) {
    return NrError::shape_mismatch(
        fmt::format("subtract_sibling_into: child n_axes {} != axis_map len {}", child.n_axes, axis_map.size()));
  }
  if (child.n_bins > parent.n_bins) {
    return NrError::shape_mismatch(
        fmt::format("subtract_sibling_into: child n_bins {} > parent n_bins {}", child.n_bins, parent.n_bins));
  }
  if (pairs.empty() || axis_map.empty()) return {};
  const std::size_t nb = child.n_bins;
  // Offset of bin 0 of (leaf, axis position) in a histogram, checked.
  auto row_offset = [](const Hist& hh, std::size_t leaf, std::size_t pos,
                       std::string_view label) -> Result<std::size_t> {
    if (leaf >= hh.n_leaves || pos >= hh.n_axes) return oob(label);
    std::size_t x = 0;
    if (__builtin_mul_overflow(leaf, hh.n_axes, &x) || __builtin_add_overflow(x, pos, &x) ||
        __builtin_mul_overflow(x, hh.n_bins, &x)) {
      return oob(label);
    }
    return x;
  };
  auto fits = [nb](std::size_t off, std::size_t size) { return off <= size && nb <= size - off; };
  for (const SiblingPair& pr : pairs) {
    for (std::size_t a = 0; a < axis_map.size(); ++a) {
      NR_ASSIGN_OR_RETURN(const std::size_t p,
                          row_offset(parent, pr.parent, axis_map[a], "subtract_sibling parent offset"));
      NR_ASSIGN_OR_RETURN(const std::size_t s, row_offset(child, pr.smaller, a, "subtract_sibling smaller offset"));
      NR_ASSIGN_OR_RETURN(const std::size_t l, row_offset(child, pr.larger, a, "subtract_sibling larger offset"));
      if (!fits(p, parent.g.size())) return oob("subtract_sibling parent g");
      if (!fits(s, child.g.size())) return oob("subtract_sibling small g");
      if (!fits(l, child.g.size())) return oob("subtract_sibling g cell");
      if (!fits(p, parent.h.size())) return oob("subtract_sibling parent h");
      if (!fits(s, child.h.size())) return oob("subtract_sibling small h");
      if (!fits(l, child.h.size())) return oob("subtract_sibling h cell");
      if (!fits(p, parent.wsum.size())) return oob("subtract_sibling parent wsum");
      if (!fits(s, child.wsum.size())) return oob("subtract_sibling small wsum");
      if (!fits(l, child.wsum.size())) return oob("subtract_sibling wsum cell");
      if (!fits(p, parent.count.size())) return oob("subtract_sibling parent count");
      if (!fits(s, child.count.size())) return oob("subtract_sibling small count");
      if (!fits(l, child.count.size())) return oob("subtract_sibling count cell");
      for (std::size_t b = 0; b < nb; ++b) {
        child.g[l + b] = parent.g[p + b] - child.g[s + b];
        child.h[l + b] = parent.h[p + b] - child.h[s + b];
        child.wsum[l + b] = parent.wsum[p + b] - child.wsum[s + b];
        if (parent.count[p + b] < child.count[s + b]) return oob("subtract_sibling count underflow");
        child.count[l + b] = parent.count[p + b] - child.count[s + b];
      }
    }
  }
  return {};
}

}  // namespace norva::engine::hist
