#include "core/engine/hist/quantized.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/hist/row_runs.hpp"
#include "core/util/checked.hpp"
#include "core/util/mix.hpp"
#include "core/util/num_text.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine::hist {

namespace {

constexpr std::uint64_t kQuantStream = 0x3e08d64756aeb12bull;
constexpr std::uint64_t kRoundMul = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t kCoinMul = 0x94d049bb133111ebull;
// 2^30 - 0.5: the largest magnitude lands just below 2^30.
constexpr double kQuantTarget = 1073741823.5;
constexpr double kMinScale = 7.006492321624085e-46;  // 2^-150

// u in (0, 1] from the SplitMix64 finaliser; the coin comes up below 0.5.
bool coin(std::uint64_t key, std::uint64_t k) {
  const std::uint64_t z = util::splitmix64((k * kCoinMul) ^ key);
  const double u = static_cast<double>((z >> 11) + 1) * 0x1.0p-53;
  return u < 0.5;
}

Result<float> quant_scale(double max_abs) {
  const double ratio = max_abs > 0.0 ? kQuantTarget / max_abs : 1.0;
  const double clamped = std::min(ratio, static_cast<double>(std::numeric_limits<float>::max()));
  const float narrowed = static_cast<float>(clamped);
  if (!(clamped > kMinScale) || !std::isfinite(narrowed)) {
    return NrError::invalid_input(fmt::format("quantization scale is not finite: {}", util::num(ratio)));
  }
  return narrowed;
}

// Round to nearest; an exact half goes up when the coin comes up. False when
// the rounded value escapes i32 (`r` then holds it).
[[gnu::always_inline]] inline bool quantize_one(float x, float scale, std::uint64_t key, std::uint64_t k,
                                                std::int32_t& q, double& r) {
  const double v = static_cast<double>(x) * static_cast<double>(scale);
  if (std::fabs(v) < 2147483647.0) [[likely]] {
    // floor(v) and the rounding step in integers, free of branches on the
    // data (baseline x86-64 has no rounding instruction). v - floor(v) is
    // exact, so this is the same rounding as below.
    const std::int32_t t = static_cast<std::int32_t>(v);
    const std::int32_t fi = t - static_cast<std::int32_t>(static_cast<double>(t) > v);
    const double d = v - static_cast<double>(fi);
    q = fi + static_cast<std::int32_t>(d > 0.5);
    if (d == 0.5) [[unlikely]] {
      q = fi + (coin(key, k) ? 1 : 0);
    }
    return true;
  }
  const double f = std::floor(v);
  const double d = v - f;
  r = f;
  if (d > 0.5 || (d == 0.5 && coin(key, k))) r = f + 1.0;
  if (r < -2147483648.0 || r > 2147483647.0) return false;
  q = static_cast<std::int32_t>(r);
  return true;
}

NrError escaped_i32(double r) {
  return NrError::invalid_input(fmt::format("quantized value {} escaped i32", util::num(r)));
}

}  // namespace

// Both passes run over fixed 8192-row chunks in parallel; every row's value
// depends only on the row, the largest magnitudes on the set of rows, and of
// several failing rows the first in row order is reported, as in one pass.
Result<QuantGradHess> quantize_grad_hess(const loss::GradHess& gh, std::uint64_t seed, std::uint32_t round) {
  if (gh.g.size() != gh.h.size()) {
    return NrError::shape_mismatch(fmt::format("GradHess g len {} != h len {}", gh.g.size(), gh.h.size()));
  }
  const std::size_t n = gh.g.size();
  const float* gs = gh.g.data();
  const float* hs = gh.h.data();
  struct Extent {
    std::size_t bad = std::numeric_limits<std::size_t>::max();  // first non-finite row
    double max_g = 0.0;
    double max_h = 0.0;
  };
  NR_ASSIGN_OR_RETURN(const std::vector<Extent> extents,
                      util::map_row_chunks(n, util::kParallelRows, [&](std::size_t begin, std::size_t end) -> Result<Extent> {
                        Extent e;
                        for (std::size_t i = begin; i < end; ++i) {
                          if (!std::isfinite(gs[i]) || !std::isfinite(hs[i])) {
                            e.bad = i;
                            break;
                          }
                          e.max_g = std::max(e.max_g, std::fabs(static_cast<double>(gs[i])));
                          e.max_h = std::max(e.max_h, std::fabs(static_cast<double>(hs[i])));
                        }
                        return e;
                      }));
  double max_g = 0.0;
  double max_h = 0.0;
  for (const Extent& e : extents) {
    if (e.bad != std::numeric_limits<std::size_t>::max()) {
      return NrError::invalid_input(fmt::format("GradHess row {} must be finite before quantization", e.bad));
    }
    max_g = std::max(max_g, e.max_g);
    max_h = std::max(max_h, e.max_h);
  }
  QuantGradHess out;
  NR_ASSIGN_OR_RETURN(out.scale_g, quant_scale(max_g));
  NR_ASSIGN_OR_RETURN(out.scale_h, quant_scale(max_h));
  const std::uint64_t key = seed ^ kQuantStream ^ (static_cast<std::uint64_t>(round) * kRoundMul);
  NR_ASSIGN_OR_RETURN(out.g, util::try_alloc<std::int32_t>(n, "quantized gradients"));
  NR_ASSIGN_OR_RETURN(out.h, util::try_alloc<std::int32_t>(n, "quantized hessians"));
  // Each chunk stops at its first failing row; the error returned is the
  // first failing chunk's, so it names the first failing row.
  NR_TRY(util::map_row_chunks(n, util::kParallelRows, [&](std::size_t begin, std::size_t end) -> Status {
    std::int32_t* qg = out.g.data();
    std::int32_t* qh = out.h.data();
    const float scale_g = out.scale_g;
    const float scale_h = out.scale_h;
    for (std::size_t i = begin; i < end; ++i) {
      if (i > std::numeric_limits<std::uint32_t>::max()) {
        return NrError::invalid_input("quantization supports at most u32::MAX rows");
      }
      if (i >= (std::size_t{1} << 31)) {
        return NrError::invalid_input("quantization row coordinate overflowed");
      }
      const std::uint64_t k = static_cast<std::uint64_t>(i) * 2;
      double r = 0.0;
      if (!quantize_one(gs[i], scale_g, key, k, qg[i], r) || !quantize_one(hs[i], scale_h, key, k + 1, qh[i], r)) {
        return escaped_i32(r);
      }
    }
    return {};
  }));
  return out;
}

namespace {

struct QuantPass {
  const std::vector<std::uint8_t>& column;
  const QuantGradHess& qgh;
  std::span<const std::uint8_t> leaf_map;
  std::size_t n_leaves;
  std::size_t n_bins;
  std::span<const float> weights;
  bool wsum_from_counts;
};

Result<AxisQHistHot> make_hot(std::size_t n_leaves, std::size_t n_bins) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(n_leaves, n_bins, &n)) return oob("histogram shape overflows usize");
  AxisQHistHot hot;
  NR_ASSIGN_OR_RETURN(hot.ghc, util::try_alloc<QhotCell>(n, "axis quant hot ghc"));
  NR_ASSIGN_OR_RETURN(hot.wsum, util::try_alloc<double>(n, "axis quant hot wsum"));
  return hot;
}

// The checks of one row in their reporting order (the fast bound failed).
NrError quant_row_error(const QuantPass& p, std::uint32_t r) {
  if (r >= p.column.size()) return oob("quant row out of column");
  if (r >= p.leaf_map.size()) return oob("quant row out of leaf map");
  if (p.column[r] >= p.n_bins || p.leaf_map[r] >= p.n_leaves) return oob("leaf or bin id out of quant histogram range");
  if (r >= p.qgh.g.size()) return oob("qgh.g");
  if (r >= p.qgh.h.size()) return oob("qgh.h");
  return oob("quant weight");
}

// Adds `rows` into a zeroed (or partly filled) pass accumulator.
template <bool kWeights>
Status quant_scan(const QuantPass& p, std::span<const std::uint32_t> rows, AxisQHistHot& hot) {
  std::size_t bound = std::min({p.column.size(), p.leaf_map.size(), p.qgh.g.size(), p.qgh.h.size()});
  if constexpr (kWeights) bound = std::min(bound, p.weights.size());
  const std::uint8_t* col = p.column.data();
  const std::uint8_t* leaf = p.leaf_map.data();
  const std::int32_t* g = p.qgh.g.data();
  const std::int32_t* h = p.qgh.h.data();
  const float* w = p.weights.data();
  QhotCell* cells = hot.ghc.data();
  double* ws = hot.wsum.data();
  const std::size_t n_cells = hot.ghc.size();
  if (kWeights && hot.wsum.size() < n_cells) return oob("quant weight");
  // A pass shorter than the u32 range cannot bring a cell count to its maximum.
  const bool count_checked = rows.size() >= std::numeric_limits<std::uint32_t>::max();
  for (const std::uint32_t r : rows) {
    if (r >= bound) [[unlikely]] {
      return quant_row_error(p, r);
    }
    const std::size_t b = col[r];
    const std::size_t l = leaf[r];
    if (b >= p.n_bins || l >= p.n_leaves) [[unlikely]] {
      return oob("leaf or bin id out of quant histogram range");
    }
    const std::size_t c = l * p.n_bins + b;
    if (c >= n_cells) [[unlikely]] {
      return oob("quant ghc cell");
    }
    QhotCell& cell = cells[c];
    cell.g += g[r];
    cell.h += h[r];
    if (count_checked && cell.count == std::numeric_limits<std::uint32_t>::max()) {
      return oob("quant bin count overflow");
    }
    cell.count += 1;
    if constexpr (kWeights) ws[c] += static_cast<double>(w[r]);
  }
  return {};
}

Status run_quant_scan(const QuantPass& p, std::span<const std::uint32_t> rows, AxisQHistHot& hot) {
  if (p.wsum_from_counts) {
    NR_TRY(quant_scan<false>(p, rows, hot));
    for (std::size_t i = 0; i < hot.ghc.size() && i < hot.wsum.size(); ++i) {
      hot.wsum[i] = static_cast<double>(hot.ghc[i].count);
    }
    return {};
  }
  return quant_scan<true>(p, rows, hot);
}

Result<const std::vector<std::uint8_t>*> quant_column(std::span<const std::vector<std::uint8_t>> columns,
                                                      std::uint32_t axis) {
  if (axis >= columns.size()) return oob("axis has no column");
  return &columns[axis];
}

}  // namespace

Result<AxisQHistHot> accumulate_axis_quantized_sequential(std::span<const std::vector<std::uint8_t>> columns,
                                                          std::uint32_t axis, const QuantGradHess& qgh,
                                                          std::span<const std::uint32_t> rows,
                                                          std::span<const std::uint8_t> leaf_map,
                                                          std::size_t n_leaves, std::size_t n_bins,
                                                          std::span<const float> weights, bool wsum_from_counts) {
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint8_t>* col, quant_column(columns, axis));
  NR_ASSIGN_OR_RETURN(AxisQHistHot hot, make_hot(n_leaves, n_bins));
  const QuantPass p{*col, qgh, leaf_map, n_leaves, n_bins, weights, wsum_from_counts};
  NR_TRY(run_quant_scan(p, rows, hot));
  return hot;
}

Status add_qhot_into_qhist(AxisQHist& qhist, const AxisQHistHot& qhot) {
  if (qhist.g.size() != qhot.ghc.size() || qhist.wsum.size() != qhot.wsum.size()) {
    return oob("axis quant histogram chunk shape mismatch");
  }
  const std::size_t n = qhot.ghc.size();
  if (qhist.h.size() < n) return oob("qhist h cell");
  if (qhist.count.size() < n) return oob("qhist count cell");
  for (std::size_t i = 0; i < n; ++i) {
    const QhotCell& c = qhot.ghc[i];
    qhist.g[i] += c.g;
    qhist.h[i] += c.h;
    if (__builtin_add_overflow(qhist.count[i], c.count, &qhist.count[i])) {
      return oob("axis quant histogram chunk count overflow");
    }
  }
  for (std::size_t i = 0; i < n; ++i) qhist.wsum[i] += qhot.wsum[i];
  return {};
}

namespace {

using HotPool = util::ScratchPool<AxisQHistHot, std::function<Result<AxisQHistHot>()>>;

// Adds the hot accumulator into `qhist` and zeroes it for its next pass.
Status drain_hot(AxisQHist& qhist, AxisQHistHot& hot) {
  NR_TRY(add_qhot_into_qhist(qhist, hot));
  std::fill(hot.ghc.begin(), hot.ghc.end(), QhotCell{});
  std::fill(hot.wsum.begin(), hot.wsum.end(), 0.0);
  return {};
}

Result<AxisQHist> accumulate_axis_pooled(const data::BinnedMatrix& matrix, std::uint32_t axis,
                                         const QuantGradHess& qgh, std::span<const std::uint32_t> rows,
                                         std::span<const std::uint8_t> leaf_map, std::size_t n_leaves,
                                         std::size_t n_bins, std::span<const float> weights, bool wsum_from_counts,
                                         HotPool& pool) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(n_leaves, n_bins, &n)) return oob("histogram shape overflows usize");
  AxisQHist out;
  NR_ASSIGN_OR_RETURN(out.g, util::try_alloc<std::int64_t>(n, "axis quant histogram g"));
  NR_ASSIGN_OR_RETURN(out.h, util::try_alloc<std::int64_t>(n, "axis quant histogram h"));
  NR_ASSIGN_OR_RETURN(out.wsum, util::try_alloc<double>(n, "axis quant histogram wsum"));
  NR_ASSIGN_OR_RETURN(out.count, util::try_alloc<std::uint32_t>(n, "axis quant histogram count"));
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint8_t>* col, quant_column(matrix.columns, axis));
  const QuantPass p{*col, qgh, leaf_map, n_leaves, n_bins, weights, wsum_from_counts};
  if (rows.size() < util::kParallelRows) {
    NR_ASSIGN_OR_RETURN(AxisQHistHot * hot, pool.acquire());
    NR_TRY(run_quant_scan(p, rows, *hot));
    NR_TRY(drain_hot(out, *hot));
    pool.release(hot);
    return out;
  }
  NR_TRY(util::ordered_chunk_fold(
      rows.size(), pool,
      [&](AxisQHistHot& hot, std::size_t begin, std::size_t end) {
        return run_quant_scan(p, rows.subspan(begin, end - begin), hot);
      },
      [&](AxisQHistHot& hot) { return drain_hot(out, hot); }));
  return out;
}

}  // namespace

Result<AxisQHist> accumulate_axis_quantized(const data::BinnedMatrix& matrix, std::uint32_t axis,
                                            const QuantGradHess& qgh, std::span<const std::uint32_t> rows,
                                            std::span<const std::uint8_t> leaf_map, std::size_t n_leaves,
                                            std::size_t n_bins, std::span<const float> weights,
                                            bool wsum_from_counts) {
  HotPool pool([&]() { return make_hot(n_leaves, n_bins); });
  return accumulate_axis_pooled(matrix, axis, qgh, rows, leaf_map, n_leaves, n_bins, weights, wsum_from_counts, pool);
}

namespace {

using detail::Chunks;
using detail::kScratchBins;
using detail::LeafRuns;
using detail::Unit;

// A row's quantized gradient and hessian widened to i64, added to a cell with
// one SSE2 instruction (integer sums: exact in any order).
typedef long long QPair __attribute__((vector_size(16)));

// Everything a unit reads.
struct QuantLevel {
  const QuantGradHess& qgh;
  std::span<const float> weights;
  bool weighted;
  const LeafRuns& runs;
  std::vector<const std::uint8_t*> col;  // per axis position
  std::size_t n_bins;                    // the level's bin stride
  bool count_checked;                    // more rows than the u32 range
};

// Integer sums need no chunk order, so each leaf of a unit that holds rows
// keeps one slot of sums over all chunks: per axis a row of 256 cells (cell =
// bin) of g and h as one i64 pair and of row counts. The f64 weight sums do
// follow the chunk order: they are summed per run and added into the cells
// run by run.
struct QuantScratch {
  std::vector<QPair> gh;  // (slot, axis j, bin)
  std::vector<std::uint32_t> count;
  std::vector<double> w;  // (slot, axis j, bin), one run at a time
  std::size_t chunk = 0;  // the chunk whose sums it holds (chunk-parallel pass)

  static Result<QuantScratch> make(std::size_t slots, std::size_t width, bool weights, std::size_t weight_slots) {
    QuantScratch s;
    std::size_t n = 0;
    if (__builtin_mul_overflow(slots, width * kScratchBins, &n)) return oob("histogram shape overflows usize");
    NR_ASSIGN_OR_RETURN(s.gh, util::try_alloc<QPair>(n, "axis quant hot ghc"));
    NR_ASSIGN_OR_RETURN(s.count, util::try_alloc<std::uint32_t>(n, "axis quant hot ghc"));
    if (weights) {
      NR_ASSIGN_OR_RETURN(s.w, util::try_alloc<double>(weight_slots * width * kScratchBins, "axis quant hot wsum"));
    }
    return s;
  }
};

// Adds the run order[begin, end) into one leaf's scratch rows (kAxes 0 serves
// any width up to eight with a loop).
template <std::size_t kAxes, bool kWeights>
void quant_scatter(const QuantLevel& q, const std::uint8_t* const* cols, std::size_t n_axes, std::size_t begin,
                   std::size_t end, QPair* gh, std::uint32_t* count, double* ws) {
  const std::size_t width = kAxes == 0 ? n_axes : kAxes;
  std::array<const std::uint8_t*, detail::kBlockAxes> col{};
  for (std::size_t j = 0; j < width; ++j) col[j] = cols[j];
  const std::uint32_t* order = q.runs.order.data();
  const std::int32_t* g = q.qgh.g.data();
  const std::int32_t* h = q.qgh.h.data();
  const float* w = q.weights.data();
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t r = order[i];
    const QPair v = {g[r], h[r]};
    double wv = 0.0;
    if constexpr (kWeights) wv = w[r];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < width; ++j) {
      const std::size_t c = j * kScratchBins + col[j][r];
      gh[c] += v;
      count[c] += 1;
      if constexpr (kWeights) ws[c] += wv;
    }
  }
}

using QuantScatterFn = void (*)(const QuantLevel&, const std::uint8_t* const*, std::size_t, std::size_t, std::size_t,
                                QPair*, std::uint32_t*, double*);

template <bool kWeights>
QuantScatterFn pick_quant_scatter(std::size_t n_axes) {
  switch (n_axes) {
    case 1: return quant_scatter<1, kWeights>;
    case 2: return quant_scatter<2, kWeights>;
    case 3: return quant_scatter<3, kWeights>;
    case 4: return quant_scatter<4, kWeights>;
    case 8: return quant_scatter<8, kWeights>;
    default: return quant_scatter<0, kWeights>;
  }
}

// Adds one run's weight sums of one axis into the leaf's wsum cells (runs in
// chunk order) and zeroes them. A short run visits only its rows' cells; a
// cell met again adds +0, which changes nothing, as a sum started from +0 is
// never -0. (A bin beyond the stride is caught by the counts at the end.)
void quant_fold_weights(const QuantLevel& q, const std::uint8_t* col, std::size_t begin, std::size_t end, double* ws,
                        double* dst) {
  const std::size_t nb = q.n_bins;
  if (2 * (end - begin) < nb) {
    const std::uint32_t* order = q.runs.order.data();
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t b = col[order[i]];
      if (b < nb) dst[b] += ws[b];
      ws[b] = 0.0;
    }
    return;
  }
  for (std::size_t b = 0; b < nb; ++b) dst[b] += ws[b];
  std::fill(ws, ws + kScratchBins, 0.0);
}

// Adds a slot's integer sums into another slot (count checked when the build
// holds more rows than the u32 range) and zeroes them.
Status quant_add_slot(const QuantLevel& q, std::size_t n, QPair* gh, std::uint32_t* count, QPair* acc_gh,
                      std::uint32_t* acc_count) {
  for (std::size_t c = 0; c < n; ++c) acc_gh[c] += gh[c];
  if (q.count_checked) {
    for (std::size_t c = 0; c < n; ++c) {
      if (__builtin_add_overflow(acc_count[c], count[c], &acc_count[c])) {
        return oob("axis quant histogram chunk count overflow");
      }
    }
  } else {
    for (std::size_t c = 0; c < n; ++c) acc_count[c] += count[c];
  }
  std::fill(gh, gh + n, QPair{0, 0});
  std::fill(count, count + n, 0u);
  return {};
}

// Adds a run's weight sums, axis by axis, into leaf l's wsum cells.
void quant_fold_run_weights(const QuantLevel& q, const Unit& u, const std::uint8_t* const* col, std::size_t l,
                            std::size_t begin, std::size_t end, double* ws, Hist& out) {
  for (std::size_t j = 0; j < u.a1 - u.a0; ++j) {
    quant_fold_weights(q, col[j], begin, end, ws + j * kScratchBins, out.wsum.data() + out.cell(l, u.a0 + j, 0));
  }
}

// One unit. Its leaves' integer sums go into `acc` (a slot per leaf holding
// rows), its weight sums into the cells run by run in chunk order; then the
// integer sums are converted into the cells once: the sums times the f64
// reciprocal of the scale (a product, not a quotient). Without weights every
// wsum cell is its count. With `chunk_parallel` the chunks are summed in
// parallel, each into its own scratch, and added in chunk order.
Status quant_unit(const QuantLevel& q, const Chunks& chunks, const Unit& u, bool chunk_parallel, Hist& out) {
  const std::size_t width = u.a1 - u.a0;
  const std::size_t per_leaf = width * kScratchBins;
  const LeafRuns& runs = q.runs;
  std::vector<std::size_t> leaves;
  for (std::size_t l = u.l0; l < u.l1; ++l) {
    if (runs.leaf_rows[l] != 0) leaves.push_back(l);
  }
  const std::size_t n_slots = leaves.size();
  NR_ASSIGN_OR_RETURN(QuantScratch acc, QuantScratch::make(n_slots, width, q.weighted, chunk_parallel ? 0 : 1));
  const std::uint8_t* const* col = q.col.data() + u.a0;
  const QuantScatterFn scatter = q.weighted ? pick_quant_scatter<true>(width) : pick_quant_scatter<false>(width);

  if (!chunk_parallel) {
    // Only a build of more rows than the u32 range can bring a slot count to
    // its limit: then the slot goes into a spare slot before it could.
    QuantScratch spare;
    std::vector<std::size_t> pending(q.count_checked ? n_slots : 0, 0);
    if (q.count_checked) {
      NR_ASSIGN_OR_RETURN(spare, QuantScratch::make(n_slots, width, false, 0));
    }
    for (std::size_t k = 0; k < chunks.n; ++k) {
      for (std::size_t i = 0; i < n_slots; ++i) {
        const std::size_t begin = runs.run_begin(k, leaves[i]);
        const std::size_t end = runs.run_end(k, leaves[i]);
        if (begin == end) continue;
        const std::size_t slot = i * per_leaf;
        if (q.count_checked) {
          if (pending[i] + (end - begin) > std::numeric_limits<std::uint32_t>::max()) {
            NR_TRY(quant_add_slot(q, per_leaf, acc.gh.data() + slot, acc.count.data() + slot, spare.gh.data() + slot,
                                  spare.count.data() + slot));
            pending[i] = 0;
          }
          pending[i] += end - begin;
        }
        scatter(q, col, width, begin, end, acc.gh.data() + slot, acc.count.data() + slot, acc.w.data());
        if (q.weighted) quant_fold_run_weights(q, u, col, leaves[i], begin, end, acc.w.data(), out);
      }
    }
    if (q.count_checked) {
      for (std::size_t i = 0; i < n_slots; ++i) {
        const std::size_t slot = i * per_leaf;
        NR_TRY(quant_add_slot(q, per_leaf, spare.gh.data() + slot, spare.count.data() + slot, acc.gh.data() + slot,
                              acc.count.data() + slot));
      }
    }
  } else {
    using Pool = util::ScratchPool<QuantScratch, std::function<Result<QuantScratch>()>>;
    Pool pool([&]() { return QuantScratch::make(n_slots, width, q.weighted, n_slots); });
    NR_TRY(util::ordered_chunk_fold(
        chunks.n_rows, pool,
        [&](QuantScratch& s, std::size_t begin, std::size_t) -> Status {
          s.chunk = begin / util::kChunkRows;
          for (std::size_t i = 0; i < n_slots; ++i) {
            const std::size_t rb = runs.run_begin(s.chunk, leaves[i]);
            const std::size_t re = runs.run_end(s.chunk, leaves[i]);
            const std::size_t slot = i * per_leaf;
            if (rb != re) {
              scatter(q, col, width, rb, re, s.gh.data() + slot, s.count.data() + slot,
                      q.weighted ? s.w.data() + slot : nullptr);
            }
          }
          return {};
        },
        [&](QuantScratch& s) -> Status {
          for (std::size_t i = 0; i < n_slots; ++i) {
            const std::size_t rb = runs.run_begin(s.chunk, leaves[i]);
            const std::size_t re = runs.run_end(s.chunk, leaves[i]);
            if (rb == re) continue;
            const std::size_t slot = i * per_leaf;
            NR_TRY(quant_add_slot(q, per_leaf, s.gh.data() + slot, s.count.data() + slot, acc.gh.data() + slot,
                                  acc.count.data() + slot));
            if (q.weighted) quant_fold_run_weights(q, u, col, leaves[i], rb, re, s.w.data() + slot, out);
          }
          return {};
        }));
  }

  const std::size_t nb = q.n_bins;
  const double ig = 1.0 / static_cast<double>(q.qgh.scale_g);
  const double ih = 1.0 / static_cast<double>(q.qgh.scale_h);
  for (std::size_t i = 0; i < n_slots; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      const std::size_t src = i * per_leaf + j * kScratchBins;
      const QPair* gh = acc.gh.data() + src;
      const std::uint32_t* count = acc.count.data() + src;
      for (std::size_t b = nb; b < kScratchBins; ++b) {
        if (count[b] != 0) return oob("leaf or bin id out of quant histogram range");
      }
      const std::size_t dst = out.cell(leaves[i], u.a0 + j, 0);
      for (std::size_t b = 0; b < nb; ++b) {
        out.g[dst + b] = static_cast<double>(gh[b][0]) * ig;
        out.h[dst + b] = static_cast<double>(gh[b][1]) * ih;
        out.count[dst + b] = count[b];
        if (!q.weighted) out.wsum[dst + b] = static_cast<double>(count[b]);
      }
    }
  }
  return {};
}

}  // namespace

Result<Hist> build_quantized_histogram(const data::BinnedMatrix& matrix, const QuantGradHess& qgh,
                                       std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                                       std::size_t n_leaves, std::span<const std::uint32_t> axes,
                                       std::span<const float> weights, bool wsum_from_counts, HistPool* hist_pool) {
  NR_ASSIGN_OR_RETURN(Hist out, zeroed_level_hist(matrix, n_leaves, axes, hist_pool));
  if (axes.empty()) return out;
  const std::size_t n_bins = out.n_bins;
  const bool weighted = !wsum_from_counts;
  std::vector<const std::uint8_t*> col;
  col.reserve(axes.size());
  std::size_t bound = std::min({leaf_map.size(), qgh.g.size(), qgh.h.size()});
  if (weighted) bound = std::min(bound, weights.size());
  for (const std::uint32_t axis : axes) {
    NR_ASSIGN_OR_RETURN(const std::vector<std::uint8_t>* c, quant_column(matrix.columns, axis));
    col.push_back(c->data());
    bound = std::min(bound, c->size());
  }
  // The checks of each axis's pass over the failing row, axis by axis; a bin
  // beyond the stride on an earlier row of the chunk comes first.
  auto row_failure = [&](std::size_t begin, std::size_t pos) -> NrError {
    for (std::size_t i = begin; i < pos; ++i) {
      for (const std::uint8_t* c : col) {
        if (c[rows[i]] >= n_bins) return oob("leaf or bin id out of quant histogram range");
      }
    }
    const std::uint32_t r = rows[pos];
    for (const std::uint32_t axis : axes) {
      const std::vector<std::uint8_t>& column = matrix.columns[axis];
      if (r >= column.size()) return oob("quant row out of column");
      if (r >= leaf_map.size()) return oob("quant row out of leaf map");
      if (column[r] >= n_bins || leaf_map[r] >= n_leaves) return oob("leaf or bin id out of quant histogram range");
      if (r >= qgh.g.size()) return oob("qgh.g");
      if (r >= qgh.h.size()) return oob("qgh.h");
      if (weighted && r >= weights.size()) return oob("quant weight");
    }
    return oob("leaf or bin id out of quant histogram range");
  };
  const Chunks chunks(rows.size());
  detail::RowChecks checks;
  checks.bound = bound;
  checks.error = row_failure;
  NR_ASSIGN_OR_RETURN(const LeafRuns runs, detail::group_by_leaf(rows, leaf_map, n_leaves, chunks, checks));
  if (chunks.n == 0) return out;
  const QuantLevel q{qgh, weights, weighted, runs, std::move(col), n_bins,
                     rows.size() > std::numeric_limits<std::uint32_t>::max()};
  const detail::Plan plan = detail::plan_units(axes.size(), runs.leaf_rows, chunks.n);
  // Units write disjoint cells of `out`, so they run in parallel.
  NR_TRY(util::parallel_map(plan.units.size(),
                            [&](std::size_t i) { return quant_unit(q, chunks, plan.units[i], plan.chunk_parallel, out); }));
  return out;
}

}  // namespace norva::engine::hist
