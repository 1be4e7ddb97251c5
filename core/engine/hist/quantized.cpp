#include "core/engine/hist/quantized.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/engine/hist/chunk_fold.hpp"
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

// Round to nearest; an exact half goes up when the coin comes up.
Result<std::int32_t> quantize_one(float x, float scale, std::uint64_t key, std::uint64_t k) {
  const double v = static_cast<double>(x) * static_cast<double>(scale);
  const double f = std::floor(v);
  const double d = v - f;
  double r = f;
  if (d > 0.5 || (d == 0.5 && coin(key, k))) r = f + 1.0;
  if (r < -2147483648.0 || r > 2147483647.0) {
    return NrError::invalid_input(fmt::format("quantized value {} escaped i32", util::num(r)));
  }
  return static_cast<std::int32_t>(r);
}

}  // namespace

Result<QuantGradHess> quantize_grad_hess(const loss::GradHess& gh, std::uint64_t seed, std::uint32_t round) {
  if (gh.g.size() != gh.h.size()) {
    return NrError::shape_mismatch(fmt::format("GradHess g len {} != h len {}", gh.g.size(), gh.h.size()));
  }
  const std::size_t n = gh.g.size();
  double max_g = 0.0;
  double max_h = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const float g = gh.g[i];
    const float h = gh.h[i];
    if (!std::isfinite(g) || !std::isfinite(h)) {
      return NrError::invalid_input(fmt::format("GradHess row {} must be finite before quantization", i));
    }
    max_g = std::max(max_g, std::fabs(static_cast<double>(g)));
    max_h = std::max(max_h, std::fabs(static_cast<double>(h)));
  }
  QuantGradHess out;
  NR_ASSIGN_OR_RETURN(out.scale_g, quant_scale(max_g));
  NR_ASSIGN_OR_RETURN(out.scale_h, quant_scale(max_h));
  const std::uint64_t key = seed ^ kQuantStream ^ (static_cast<std::uint64_t>(round) * kRoundMul);
  NR_ASSIGN_OR_RETURN(out.g, util::try_alloc<std::int32_t>(n, "quantized gradients"));
  NR_ASSIGN_OR_RETURN(out.h, util::try_alloc<std::int32_t>(n, "quantized hessians"));
  for (std::size_t i = 0; i < n; ++i) {
    if (i > std::numeric_limits<std::uint32_t>::max()) {
      return NrError::invalid_input("quantization supports at most u32::MAX rows");
    }
    if (i >= (std::size_t{1} << 31)) return NrError::invalid_input("quantization row coordinate overflowed");
    const std::uint64_t k = static_cast<std::uint64_t>(i) * 2;
    NR_ASSIGN_OR_RETURN(out.g[i], quantize_one(gh.g[i], out.scale_g, key, k));
    NR_ASSIGN_OR_RETURN(out.h[i], quantize_one(gh.h[i], out.scale_h, key, k + 1));
  }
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

using HotPool = detail::ScratchPool<AxisQHistHot, std::function<Result<AxisQHistHot>()>>;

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
  if (rows.size() < kParallelRows) {
    NR_ASSIGN_OR_RETURN(AxisQHistHot * hot, pool.acquire());
    NR_TRY(run_quant_scan(p, rows, *hot));
    NR_TRY(drain_hot(out, *hot));
    pool.release(hot);
    return out;
  }
  NR_TRY(detail::ordered_chunk_fold(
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

Result<Hist> build_quantized_histogram(const data::BinnedMatrix& matrix, const QuantGradHess& qgh,
                                       std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                                       std::size_t n_leaves, std::span<const std::uint32_t> axes,
                                       std::span<const float> weights, bool wsum_from_counts, HistPool* hist_pool) {
  NR_ASSIGN_OR_RETURN(Hist out, zeroed_level_hist(matrix, n_leaves, axes, hist_pool));
  const std::size_t n_bins = out.n_bins;
  // Conversion multiplies by the f64 reciprocal of the scale (a product, not
  // a quotient).
  const double ig = 1.0 / static_cast<double>(qgh.scale_g);
  const double ih = 1.0 / static_cast<double>(qgh.scale_h);
  // Pass accumulators are shared by every axis and chunk of this build.
  HotPool pool([&]() { return make_hot(n_leaves, n_bins); });
  // Every axis converts into its own cells of `out`, so axes finish in parallel.
  NR_TRY(util::parallel_map(axes.size(), [&](std::size_t a) -> Status {
    NR_ASSIGN_OR_RETURN(const AxisQHist q, accumulate_axis_pooled(matrix, axes[a], qgh, rows, leaf_map, n_leaves,
                                                                  n_bins, weights, wsum_from_counts, pool));
    for (std::size_t l = 0; l < n_leaves; ++l) {
      NR_ASSIGN_OR_RETURN(const std::size_t src, util::checked_mul(l, n_bins, "quant axis histogram offset overflow"));
      constexpr const char* kAssembly = "quant histogram assembly offset overflow";
      NR_ASSIGN_OR_RETURN(const std::size_t la, util::checked_mul(l, axes.size(), kAssembly));
      NR_ASSIGN_OR_RETURN(const std::size_t row, util::checked_add(la, a, kAssembly));
      NR_ASSIGN_OR_RETURN(const std::size_t dst, util::checked_mul(row, n_bins, kAssembly));
      if (src + n_bins > q.g.size()) return oob("sub quant g");
      if (src + n_bins > q.h.size()) return oob("sub quant h");
      if (src + n_bins > q.wsum.size()) return oob("sub quant wsum");
      if (src + n_bins > q.count.size()) return oob("sub quant count");
      if (dst + n_bins > out.g.size()) return oob("assemble quant g");
      if (dst + n_bins > out.h.size()) return oob("assemble quant h");
      if (dst + n_bins > out.wsum.size()) return oob("assemble quant wsum");
      if (dst + n_bins > out.count.size()) return oob("assemble quant count");
      for (std::size_t b = 0; b < n_bins; ++b) {
        out.g[dst + b] = static_cast<double>(q.g[src + b]) * ig;
        out.h[dst + b] = static_cast<double>(q.h[src + b]) * ih;
        out.wsum[dst + b] = q.wsum[src + b];
        out.count[dst + b] = q.count[src + b];
      }
    }
    return {};
  }));
  return out;
}

}  // namespace norva::engine::hist
