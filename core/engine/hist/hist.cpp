#include "core/engine/hist/hist.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "core/engine/hist/cells.hpp"
#include "core/engine/hist/packed_runs.hpp"
#include "core/engine/hist/row_runs.hpp"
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

namespace {

// Cells zeroed per task when a reused buffer is cleared.
constexpr std::size_t kZeroBlock = 1 << 15;
// Larger-child cells from which the subtraction runs on the pool.
constexpr std::size_t kSubtractParallelCells = 1 << 12;

// v holds n zeros afterwards; v's capacity must be at least n. The cells it
// already held are cleared in blocks on the pool, the rest by the resize.
template <class T>
void zero_resize(std::vector<T>& v, std::size_t n) {
  const std::size_t held = std::min(v.size(), n);
  v.resize(n);
  T* data = v.data();
  util::for_each_index(
      (held + kZeroBlock - 1) / kZeroBlock,
      [&](std::size_t b) {
        const std::size_t begin = b * kZeroBlock;
        std::fill(data + begin, data + std::min(held, begin + kZeroBlock), T{});
      },
      held >= 4 * kZeroBlock);
}

}  // namespace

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
  // Within capacity: no allocation, only the zero fill, spread over the pool.
  zero_resize(out.g, n);
  zero_resize(out.h, n);
  zero_resize(out.wsum, n);
  zero_resize(out.count, n);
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

bool HistPool::RootCounts::matches(const data::BinnedMatrix& m, std::size_t rows,
                                   std::span<const std::uint32_t> level_axes) const {
  if (matrix != &m || n_rows != rows || !std::equal(axes.begin(), axes.end(), level_axes.begin(), level_axes.end())) {
    return false;
  }
  for (std::size_t a = 0; a < axes.size(); ++a) {
    if (axes[a] >= m.columns.size() || columns[a] != m.columns[axes[a]].data()) return false;
  }
  return true;
}

const std::vector<std::uint32_t>* HistPool::root_counts(const data::BinnedMatrix& matrix, std::size_t n_rows,
                                                        std::span<const std::uint32_t> axes) const {
  return root_ && root_->matches(matrix, n_rows, axes) ? &root_->count : nullptr;
}

Status HistPool::keep_root_counts(const data::BinnedMatrix& matrix, std::size_t n_rows,
                                  std::span<const std::uint32_t> axes, std::span<const std::uint32_t> count) {
  root_.reset();
  RootCounts kept;
  kept.matrix = &matrix;
  kept.n_rows = n_rows;
  NR_TRY(util::try_grow("root level counts", [&] {
    kept.axes.assign(axes.begin(), axes.end());
    for (const std::uint32_t a : axes) kept.columns.push_back(matrix.columns[a].data());
    kept.count.assign(count.begin(), count.end());
  }));
  root_ = std::move(kept);
  return {};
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

using detail::add_cell;
using detail::Chunks;
using detail::DstRow;
using detail::fold_dense;
using detail::GhPair;
using detail::kBlockAxes;
using detail::kScratchBins;
using detail::LeafRuns;
using detail::Scratch;
using detail::SlotRows;
using detail::Unit;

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

// The level's axes resolved once: bin column and bin count per position.
struct LevelColumns {
  std::vector<const std::uint8_t*> col;
  std::vector<std::size_t> n_bins;
  std::size_t min_len = std::numeric_limits<std::size_t>::max();
};

Result<LevelColumns> resolve_columns(const data::BinnedMatrix& matrix, std::span<const std::uint32_t> axes) {
  LevelColumns out;
  out.col.reserve(axes.size());
  out.n_bins.reserve(axes.size());
  for (const std::uint32_t axis : axes) {
    if (axis >= matrix.columns.size()) return oob("axis has no column");
    if (axis >= matrix.grids.size()) return oob("axis has no grid");
    const std::size_t nb = matrix.grids[axis].n_bins;
    if (nb > kScratchBins) return oob("bin cells");
    out.col.push_back(matrix.columns[axis].data());
    out.n_bins.push_back(nb);
    out.min_len = std::min(out.min_len, matrix.columns[axis].size());
  }
  return out;
}

// The checks of one row in their reporting order; called only once the fast
// bound test has failed, so one of them fails.
NrError row_error(const HistInputs& in, std::span<const std::uint32_t> axes, std::uint32_t r) {
  const bool single = in.n_leaves == 1;
  if (r >= in.leaf_map.size()) return oob("row out of leaf map");
  if (!single && in.leaf_map[r] >= in.n_leaves) return oob("leaf id out of histogram range");
  if (r >= in.g.size()) return oob("gh.g");
  if (r >= in.h.size()) return oob("gh.h");
  if (!in.wsum_from_counts && r >= in.weights.size()) return oob("weight");
  for (const std::uint32_t axis : axes) {
    if (r >= in.matrix.columns[axis].size()) return oob("row out of column");
  }
  return oob("row out of column");
}


// The unit's slice of the level: its columns and the rows' inputs.
struct PassInputs {
  const std::uint32_t* order;
  const std::uint8_t* const* col;  // the unit's first column
  const float* g;
  const float* h;
  const float* w;
};

// Adds rows order[begin, end) into a slot's rows (kAxes 0 serves any width up
// to eight with a loop). kIdentity: the order is 0, 1, 2, ... and is not read.
// Without kCount the counts are left alone (known from an earlier build).
template <std::size_t kAxes, bool kWeights, bool kIdentity, bool kCount = true>
void scatter(const PassInputs& in, std::size_t begin, std::size_t end, std::size_t n_axes, const SlotRows& s) {
  const std::size_t width = kAxes == 0 ? n_axes : kAxes;
  std::array<const std::uint8_t*, kBlockAxes> col{};
  for (std::size_t j = 0; j < width; ++j) col[j] = in.col[j];
  GhPair* gh = s.gh;
  std::uint32_t* count = s.count;
  double* ws = s.w;
  for (std::size_t i = begin; i < end; ++i) {
    const std::size_t r = kIdentity ? i : in.order[i];
    const GhPair v = {static_cast<double>(in.g[r]), static_cast<double>(in.h[r])};
    double wv = 0.0;
    if constexpr (kWeights) wv = in.w[r];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < width; ++j) {
      const std::size_t c = j * kScratchBins + col[j][r];
      gh[c] += v;
      if constexpr (kCount) count[c] += 1;
      if constexpr (kWeights) ws[c] += wv;
    }
  }
}

using ScatterFn = void (*)(const PassInputs&, std::size_t, std::size_t, std::size_t, const SlotRows&);

template <bool kWeights, bool kIdentity, bool kCount = true>
ScatterFn pick_scatter_for(std::size_t n_axes) {
  switch (n_axes) {
    case 1: return scatter<1, kWeights, kIdentity, kCount>;
    case 2: return scatter<2, kWeights, kIdentity, kCount>;
    case 3: return scatter<3, kWeights, kIdentity, kCount>;
    case 4: return scatter<4, kWeights, kIdentity, kCount>;
    case 5: return scatter<5, kWeights, kIdentity, kCount>;
    case 6: return scatter<6, kWeights, kIdentity, kCount>;
    case 7: return scatter<7, kWeights, kIdentity, kCount>;
    case 8: return scatter<8, kWeights, kIdentity, kCount>;
    default: return scatter<0, kWeights, kIdentity, kCount>;
  }
}

// `counted` false only for a root level whose counts are already known:
// every row in order, weights not read.
ScatterFn pick_scatter(std::size_t n_axes, bool weights, bool identity, bool counted) {
  if (!counted) return pick_scatter_for<false, true, false>(n_axes);
  if (identity) return weights ? pick_scatter_for<true, true>(n_axes) : pick_scatter_for<false, true>(n_axes);
  return weights ? pick_scatter_for<true, false>(n_axes) : pick_scatter_for<false, false>(n_axes);
}


// The same for a short run: only the cells its rows touched, found by
// reading the run's bins again; each is added at its first row.
Status fold_sparse(const PassInputs& in, std::size_t begin, std::size_t end, const SlotRows& s, std::size_t j,
                   std::size_t nb, const DstRow& d, bool count_checked) {
  const std::uint8_t* col = in.col[j];
  const std::size_t row = j * kScratchBins;
  for (std::size_t i = begin; i < end; ++i) {
    const std::size_t b = col[in.order[i]];
    if (s.count[row + b] == 0) continue;
    if (b >= nb) return oob("bin id out of histogram range");
    NR_TRY(add_cell(s, row + b, b, d, count_checked));
  }
  return {};
}

// Adds a slot's sums of the run order[begin, end) of leaf l into the unit's
// cells of that leaf, zeroing the slot.
Status fold_run(const PassInputs& in, std::size_t begin, std::size_t end, const SlotRows& s, const Unit& u,
                std::size_t l, const LevelColumns& cols, Hist& out, bool count_checked, bool counted) {
  for (std::size_t j = 0; j < u.a1 - u.a0; ++j) {
    const std::size_t a = u.a0 + j;
    const std::size_t nb = cols.n_bins[a];
    const DstRow d(out, out.cell(l, a, 0));
    // A run much shorter than the bin count touches few cells; adding a cell
    // alone costs about four times a bin of the dense pass. (The touched
    // cells are told by their counts, so only a counted pass can.)
    if (counted && 4 * (end - begin) < nb) {
      NR_TRY(fold_sparse(in, begin, end, s, j, nb, d, count_checked));
    } else {
      NR_TRY(fold_dense(s, j, nb, d, count_checked));
    }
  }
  return {};
}

// Without weights every wsum cell is its count.
void counts_to_wsum(const Unit& u, const LevelColumns& cols, std::span<const std::size_t> leaf_rows, Hist& out) {
  for (std::size_t l = u.l0; l < u.l1; ++l) {
    if (leaf_rows[l] == 0) continue;
    for (std::size_t a = u.a0; a < u.a1; ++a) {
      const std::size_t dst = out.cell(l, a, 0);
      for (std::size_t b = 0; b < cols.n_bins[a]; ++b) out.wsum[dst + b] = static_cast<double>(out.count[dst + b]);
    }
  }
}

// Everything a unit reads.
struct Level {
  const HistInputs& in;
  const LevelColumns& cols;
  const Chunks& chunks;
  const LeafRuns& runs;
  bool count_checked;  // more rows than the u32 range
  bool counted;        // false: the counts are known, only g and h are summed
};

// One unit on one worker: chunk by chunk, each leaf's run summed from zero and
// added into its cells right away.
Status accumulate_unit(const Level& lv, const Unit& u, Hist& out) {
  const bool weights = !lv.in.wsum_from_counts;
  const std::size_t width = u.a1 - u.a0;
  NR_ASSIGN_OR_RETURN(Scratch s, Scratch::make(1, width, weights));
  const SlotRows slot(s, 0);
  const PassInputs pin{lv.runs.order.data(), lv.cols.col.data() + u.a0, lv.in.g.data(), lv.in.h.data(),
                       lv.in.weights.data()};
  const ScatterFn fn = pick_scatter(width, weights, lv.runs.identity, lv.counted);
  for (std::size_t k = 0; k < lv.chunks.n; ++k) {
    for (std::size_t l = u.l0; l < u.l1; ++l) {
      const std::size_t begin = lv.runs.run_begin(k, l);
      const std::size_t end = lv.runs.run_end(k, l);
      if (begin == end) continue;
      fn(pin, begin, end, width, slot);
      NR_TRY(fold_run(pin, begin, end, slot, u, l, lv.cols, out, lv.count_checked, lv.counted));
    }
  }
  return {};
}

using ScratchPool = util::ScratchPool<Scratch, std::function<Result<Scratch>()>>;

// One unit with its chunks summed in parallel, each into its own scratch with
// a slot per leaf holding rows, and added into the cells strictly in chunk
// order. For levels with fewer units than workers.
Status accumulate_unit_chunked(const Level& lv, const Unit& u, Hist& out) {
  const bool weights = !lv.in.wsum_from_counts;
  const std::size_t width = u.a1 - u.a0;
  std::vector<std::size_t> leaves;
  for (std::size_t l = u.l0; l < u.l1; ++l) {
    if (lv.runs.leaf_rows[l] != 0) leaves.push_back(l);
  }
  ScratchPool pool([&]() { return Scratch::make(leaves.size(), width, weights); });
  const PassInputs pin{lv.runs.order.data(), lv.cols.col.data() + u.a0, lv.in.g.data(), lv.in.h.data(),
                       lv.in.weights.data()};
  const ScatterFn fn = pick_scatter(width, weights, lv.runs.identity, lv.counted);
  return util::ordered_chunk_fold(
      lv.chunks.n_rows, pool,
      [&](Scratch& s, std::size_t begin, std::size_t) -> Status {
        s.chunk = begin / util::kChunkRows;
        for (std::size_t i = 0; i < leaves.size(); ++i) {
          const std::size_t rb = lv.runs.run_begin(s.chunk, leaves[i]);
          const std::size_t re = lv.runs.run_end(s.chunk, leaves[i]);
          if (rb != re) fn(pin, rb, re, width, SlotRows(s, i));
        }
        return {};
      },
      [&](Scratch& s) -> Status {
        for (std::size_t i = 0; i < leaves.size(); ++i) {
          const std::size_t rb = lv.runs.run_begin(s.chunk, leaves[i]);
          const std::size_t re = lv.runs.run_end(s.chunk, leaves[i]);
          if (rb != re) {
            NR_TRY(fold_run(pin, rb, re, SlotRows(s, i), u, leaves[i], lv.cols, out, lv.count_checked, lv.counted));
          }
        }
        return {};
      });
}

// Scratch bound of one wave of chunks summed side by side.
constexpr std::size_t kWaveBytes = std::size_t{4} << 20;

// Narrow levels (few axes, few leaves) skip the regrouping: every row of a
// chunk goes straight into its leaf's slot of a scratch with one slot per
// leaf, which then covers few enough cells to stay in cache. A cell still
// sums its chunk's rows in list order from zero, and the chunks are added in
// chunk order, exactly as after the regrouping.
constexpr std::size_t kDirectMaxAxes = 4;
constexpr std::size_t kDirectMaxSlots = 128;  // leaves × axes

// On a wide pool, levels of more leaves do better regrouped: their leaf
// ranges give every worker cells of its own and no joins between waves.
constexpr std::size_t kDirectMaxLeafWorkers = 16;  // leaves × pool width

bool direct_fits(std::size_t n_axes, std::size_t n_leaves, const Chunks& chunks) {
  return n_leaves > 1 && n_leaves <= detail::kLeafIds && chunks.n > 1 && n_axes <= kDirectMaxAxes &&
         n_leaves * n_axes <= kDirectMaxSlots && n_leaves * util::pool_width() <= kDirectMaxLeafWorkers;
}

// Beyond those, a level of few axes on a wide pool copies its rows into runs
// by leaf (packed_runs.hpp).
bool packed_fits(std::size_t n_axes, std::size_t n_leaves, const Chunks& chunks) {
  return util::pool_width() > 1 && n_leaves > 1 && chunks.n > 1 && n_axes <= detail::kPackedMaxAxes;
}

struct DirectScratch {
  Scratch s;
  std::array<std::uint32_t, detail::kLeafIds> leaf_n{};  // the chunk's rows per leaf
};

// Adds rows[begin, end) into their leaves' slots; slot l's axis j row starts
// at (l * width + j) * 256. Stops at the first row failing the bound or leaf
// test and returns its position (else `end`).
template <std::size_t kAxes, bool kWeights>
std::size_t scatter_by_leaf(const HistInputs& in, const std::uint8_t* const* cols, std::size_t begin,
                            std::size_t end, std::size_t n_axes, std::size_t bound, DirectScratch& ds) {
  const std::size_t width = kAxes == 0 ? n_axes : kAxes;
  std::array<const std::uint8_t*, kDirectMaxAxes> col{};
  for (std::size_t j = 0; j < width; ++j) col[j] = cols[j];
  GhPair* gh = ds.s.gh.data();
  std::uint32_t* count = ds.s.count.data();
  double* ws = ds.s.w.data();
  const std::uint32_t* rows = in.rows.data();
  const std::uint8_t* leaves = in.leaf_map.data();
  const float* g = in.g.data();
  const float* h = in.h.data();
  const std::size_t n_leaves = in.n_leaves;
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t r = rows[i];
    if (r >= bound) [[unlikely]] return i;
    const std::size_t l = leaves[r];
    if (l >= n_leaves) [[unlikely]] return i;
    ++ds.leaf_n[l];
    const GhPair v = {static_cast<double>(g[r]), static_cast<double>(h[r])};
    double wv = 0.0;
    if constexpr (kWeights) wv = in.weights[r];
    const std::size_t base = l * width * kScratchBins;
#pragma GCC unroll 4
    for (std::size_t j = 0; j < width; ++j) {
      const std::size_t c = base + j * kScratchBins + col[j][r];
      gh[c] += v;
      count[c] += 1;
      if constexpr (kWeights) ws[c] += wv;
    }
  }
  return end;
}

using DirectFn = std::size_t (*)(const HistInputs&, const std::uint8_t* const*, std::size_t, std::size_t,
                                 std::size_t, std::size_t, DirectScratch&);

template <bool kWeights>
DirectFn pick_direct(std::size_t n_axes) {
  switch (n_axes) {
    case 1: return scatter_by_leaf<1, kWeights>;
    case 2: return scatter_by_leaf<2, kWeights>;
    case 3: return scatter_by_leaf<3, kWeights>;
    case 4: return scatter_by_leaf<4, kWeights>;
    default: return scatter_by_leaf<0, kWeights>;
  }
}

// Chunks go in waves of a few per worker: every chunk of a wave is summed
// into its own scratch in parallel, then every (leaf, axis) row of cells adds
// the wave's chunks in chunk order, the rows in parallel. Unlike a fold of
// whole chunks on one thread at a time, the adding is spread over the pool.
Status accumulate_direct(const HistInputs& in, const LevelColumns& cols, const Chunks& chunks,
                         const detail::RowChecks& checks, bool count_checked, Hist& out) {
  const bool weights = !in.wsum_from_counts;
  const std::size_t width = cols.col.size();
  const std::size_t n_leaves = in.n_leaves;
  // Four chunks per worker, within a bound on the wave's scratch.
  const std::size_t scratch_bytes = n_leaves * width * kScratchBins * (sizeof(GhPair) + sizeof(std::uint32_t) +
                                                                       (weights ? sizeof(double) : 0));
  const std::size_t fit_in_bound = std::max<std::size_t>(2, kWaveBytes / scratch_bytes);
  const std::size_t wave = std::min({chunks.n, std::max<std::size_t>(2, 4 * util::pool_width()), fit_in_bound});
  std::vector<DirectScratch> scratch;
  scratch.reserve(wave);
  for (std::size_t i = 0; i < wave; ++i) {
    DirectScratch ds;
    NR_ASSIGN_OR_RETURN(ds.s, Scratch::make(n_leaves, width, weights));
    scratch.push_back(std::move(ds));
  }
  const DirectFn fn = weights ? pick_direct<true>(width) : pick_direct<false>(width);
  for (std::size_t k0 = 0; k0 < chunks.n; k0 += wave) {
    const std::size_t n_wave = std::min(wave, chunks.n - k0);
    std::vector<std::uint8_t> bad_rows(n_wave, 0);
    Status checked = util::for_each_index(n_wave, [&](std::size_t i) -> Status {
      const std::size_t begin = chunks.begin(k0 + i);
      const std::size_t end = chunks.end(k0 + i);
      DirectScratch& ds = scratch[i];
      ds.leaf_n.fill(0);
      const std::size_t bad = fn(in, cols.col.data(), begin, end, width, checks.bound, ds);
      if (bad != end) [[unlikely]] {
        bad_rows[i] = 1;
        return checks.error(begin, bad);
      }
      return {};
    });
    // The chunks before a failing one are added first: an error they raise
    // comes first in chunk order.
    const std::size_t n_add =
        static_cast<std::size_t>(std::find(bad_rows.begin(), bad_rows.end(), 1) - bad_rows.begin());
    NR_TRY(util::for_each_index(n_leaves * width, [&](std::size_t item) -> Status {
      const std::size_t l = item / width;
      const std::size_t j = item % width;
      const DstRow d(out, out.cell(l, j, 0));
      for (std::size_t i = 0; i < n_add; ++i) {
        if (scratch[i].leaf_n[l] == 0) continue;
        NR_TRY(fold_dense(SlotRows(scratch[i].s, l), j, cols.n_bins[j], d, count_checked));
      }
      return {};
    }));
    NR_TRY(std::move(checked));
  }
  return {};
}

}  // namespace

Result<Hist> build_histogram(const data::BinnedMatrix& matrix, const loss::GradHess& gh,
                             std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                             std::size_t n_leaves, std::span<const std::uint32_t> axes, std::span<const float> weights,
                             bool wsum_from_counts, HistPool* hist_pool) {
  NR_ASSIGN_OR_RETURN(Hist out, zeroed_level_hist(matrix, n_leaves, axes, hist_pool));
  if (axes.empty()) return out;
  const HistInputs in{matrix, gh.g, gh.h, rows, leaf_map, n_leaves, weights, wsum_from_counts};
  NR_ASSIGN_OR_RETURN(const LevelColumns cols, resolve_columns(matrix, axes));
  // One bound covers every per-row check; a row beyond it takes the slow path
  // that names the failing check.
  std::size_t bound = std::min({leaf_map.size(), gh.g.size(), gh.h.size(), cols.min_len});
  if (!wsum_from_counts) bound = std::min(bound, weights.size());
  const Chunks chunks(rows.size());
  detail::RowChecks checks;
  checks.bound = bound;
  checks.late_single_leaf = true;
  checks.late_leaf_error = "leaf id out of histogram range";
  checks.error = [&](std::size_t, std::size_t pos) {
    const std::uint32_t r = rows[pos];
    return r >= bound ? row_error(in, axes, r) : oob("leaf id out of histogram range");
  };
  const bool count_checked = rows.size() > std::numeric_limits<std::uint32_t>::max();
  if (direct_fits(axes.size(), n_leaves, chunks)) {
    NR_TRY(accumulate_direct(in, cols, chunks, checks, count_checked, out));
    if (wsum_from_counts) {
      const std::vector<std::size_t> every_leaf(n_leaves, 1);
      counts_to_wsum(Unit{0, axes.size(), 0, n_leaves}, cols, every_leaf, out);
    }
    return out;
  }
  if (packed_fits(axes.size(), n_leaves, chunks)) {
    const detail::PackedLevel lv{rows,      leaf_map, n_leaves, gh.g.data(), gh.h.data(), weights.data(),
                                 !wsum_from_counts, cols.col, cols.n_bins, &chunks, &checks, count_checked};
    NR_TRY(detail::accumulate_packed(lv, out));
    if (wsum_from_counts) {
      const std::vector<std::size_t> every_leaf(n_leaves, 1);
      counts_to_wsum(Unit{0, axes.size(), 0, n_leaves}, cols, every_leaf, out);
    }
    return out;
  }
  NR_ASSIGN_OR_RETURN(const LeafRuns runs, detail::group_by_leaf(rows, leaf_map, n_leaves, chunks, checks));
  if (chunks.n == 0) return out;
  const detail::Plan plan = detail::plan_units(axes.size(), runs.leaf_rows, chunks.n);
  // A root level of every row in order has the same counts in every tree.
  const bool root = hist_pool != nullptr && n_leaves == 1 && runs.identity && wsum_from_counts;
  const std::vector<std::uint32_t>* known = root ? hist_pool->root_counts(matrix, rows.size(), axes) : nullptr;
  const Level lv{in, cols, chunks, runs, count_checked, known == nullptr};
  // Units write disjoint cells of `out`, so they run in parallel.
  NR_TRY(util::parallel_map(plan.units.size(), [&](std::size_t i) -> Status {
    const Unit& u = plan.units[i];
    NR_TRY(plan.chunk_parallel ? accumulate_unit_chunked(lv, u, out) : accumulate_unit(lv, u, out));
    if (wsum_from_counts && known == nullptr) counts_to_wsum(u, cols, runs.leaf_rows, out);
    return {};
  }));
  if (known != nullptr) {
    std::copy(known->begin(), known->end(), out.count.begin());
    std::transform(known->begin(), known->end(), out.wsum.begin(), [](std::uint32_t c) { return static_cast<double>(c); });
  } else if (root) {
    NR_TRY(hist_pool->keep_root_counts(matrix, rows.size(), axes, out.count));
  }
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
  // One item per (pair, axis position), in parallel when no two pairs share
  // a leaf (items then touch disjoint cells); the error returned is that of
  // the first failing item in (pair, axis) order, as a plain double loop
  // would report it.
  const std::size_t n_items = pairs.size() * axis_map.size();
  bool parallel = n_items * nb >= kSubtractParallelCells;
  std::vector<std::size_t> owner(parallel ? child.n_leaves : 0, 0);  // pair index + 1
  for (std::size_t i = 0; i < pairs.size() && parallel; ++i) {
    for (const std::size_t leaf : {pairs[i].smaller, pairs[i].larger}) {
      if (leaf >= owner.size() || (owner[leaf] != 0 && owner[leaf] != i + 1)) {
        parallel = false;
        break;
      }
      owner[leaf] = i + 1;
    }
  }
  return util::for_each_index(
      n_items,
      [&](std::size_t item) -> Status {
        const SiblingPair& pr = pairs[item / axis_map.size()];
        const std::size_t a = item % axis_map.size();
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
        return {};
      },
      parallel);
}

}  // namespace norva::engine::hist
