#include "core/engine/split/grow.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/engine/hist/quantized.hpp"
#include "core/engine/split/monotone.hpp"
#include "core/engine/split/scan.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/parallel.hpp"
#include "core/util/small_vec.hpp"

namespace norva::engine::split {

namespace {

// The per-level lists of a tree hold at most 8 entries.
template <class T>
using LevelList = util::SmallVec<T, 8>;

// An axis is usable when it has provenance and a grid, and either more than
// two bins or a column holding both missing and present values (an axis of
// two bins with only one of them cannot separate any rows).
bool usable_axis(const data::BinnedMatrix& m, std::uint32_t axis) {
  if (axis >= m.provenance.size() || axis >= m.grids.size()) return false;
  if (m.grids[axis].n_bins > 2) return true;
  if (axis >= m.columns.size()) return false;
  const auto& col = m.columns[axis];
  const bool has_missing = std::find(col.begin(), col.end(), std::uint8_t{0}) != col.end();
  const bool has_present = std::find_if(col.begin(), col.end(), [](std::uint8_t b) { return b != 0; }) != col.end();
  return has_missing && has_present;
}

std::optional<double> level_hurdle(std::size_t level, const GrowParams& params, const HurdleReference& ref,
                                   const LevelList<double>& gains, std::size_t k) {
  const double h = params.interaction_gain_hurdle;
  if (level < 1 || !(h > 0.0) || gains.empty()) return std::nullopt;
  const double g1 = gains[0];
  if (!ref.adaptive || k == 0) return h * g1;
  double reference = g1;
  if (ref.reference_gain && std::isfinite(*ref.reference_gain) && *ref.reference_gain > 0.0) {
    reference = *ref.reference_gain;
  }
  double s = 1.0;
  if (reference > 0.0 && std::isfinite(g1)) s = 0.25 + 0.75 * std::sqrt(std::min(1.0, std::max(0.0, g1 / reference)));
  double hurdle = std::ldexp(1.0, static_cast<int>(k) - 1) * h * s * g1;
  const double g_prev = gains.back();
  if (k >= 2 && std::isfinite(g_prev) && g_prev > 0.0) hurdle = std::fmax(hurdle, s * h * g_prev);
  return hurdle;
}

std::optional<std::span<const std::uint8_t>> sign_table(const GrowParams& params) {
  if (!params.axis_monotone) return std::nullopt;
  return std::span<const std::uint8_t>(*params.axis_monotone);
}

// Projection and optional path smoothing of freshly computed leaves.
Status finish_leaves(std::vector<float>& leaves, std::span<const Split> splits, std::size_t depth,
                     const GrowParams& params, const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                     std::span<const std::uint8_t> leaf_map) {
  NR_TRY(clamp_monotone(leaves, splits, depth, sign_table(params)));
  const double path_smooth = params.credibility.path_smooth;
  if (path_smooth > 0.0) {
    NR_ASSIGN_OR_RETURN(const LeafAggregates agg, leaf_aggregates(gh, rows, leaf_map, depth));
    NR_TRY(apply_path_smooth(leaves, agg, params.lambda, params.l1_leaf, params.learning_rate, params.max_delta_step,
                             path_smooth, depth, params.path_smooth_by_hessian));
    NR_TRY(clamp_monotone(leaves, splits, depth, sign_table(params)));
  }
  return {};
}

// True when rows lists every row id 0, 1, ..., n_rows - 1 in order.
bool rows_in_order(std::span<const std::uint32_t> rows, std::size_t n_rows) {
  if (rows.size() != n_rows) return false;
  const std::vector<std::uint32_t> off =
      util::map_row_chunks(rows.size(), util::kParallelRows, [&](std::size_t begin, std::size_t end) {
        std::uint32_t o = 0;
        for (std::size_t i = begin; i < end; ++i) o |= rows[i] ^ static_cast<std::uint32_t>(i);
        return o;
      });
  return std::all_of(off.begin(), off.end(), [](std::uint32_t o) { return o == 0; });
}

// The split of one level as the byte operations of the leaf update: a row
// goes left (gets `bit`) when its bin is 0 and the missing rows go left, or
// its bin is in 1..=bin_le.
struct LeafBit {
  std::uint8_t bit;
  std::uint8_t bin_le;
  bool missing_left;
};

// Rows begin..end of a list of every row in order: no row-id indirection and
// no aliasing between rows, so the byte loop vectorises. `(b - 1) mod 256 <
// bin_le` holds exactly for b in 1..=bin_le (bin 0 wraps to 255 > bin_le).
void set_leaf_bit_in_order(const std::uint8_t* bins, std::uint8_t* leaves, std::size_t begin, std::size_t end,
                           LeafBit s) {
  const std::uint8_t keep = static_cast<std::uint8_t>(~s.bit);
  const std::uint8_t missing = s.missing_left ? s.bit : 0;
  const std::uint8_t bit = s.bit;
  const std::uint8_t le = s.bin_le;
  for (std::size_t r = begin; r < end; ++r) {
    const std::uint8_t b = bins[r];
    const std::uint8_t low = static_cast<std::uint8_t>(static_cast<std::uint8_t>(b - 1) < le ? bit : 0);
    const std::uint8_t miss = static_cast<std::uint8_t>(b == 0 ? missing : 0);
    leaves[r] = static_cast<std::uint8_t>((leaves[r] & keep) | low | miss);
  }
}

// Listed rows, looked up per bin in a table rather than decided by branches.
// A row id listed twice gets the same byte from either write; the relaxed
// atomic access keeps that well defined.
Status set_leaf_bit_listed(const std::uint32_t* row_ids, const std::uint8_t* bins, std::uint8_t* leaves,
                           std::size_t bound, std::size_t n_bins_col, std::size_t begin, std::size_t end, LeafBit s) {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t b = 0; b < table.size(); ++b) {
    const bool left = b == 0 ? s.missing_left : b <= s.bin_le;
    table[b] = left ? s.bit : 0;
  }
  const std::uint8_t keep = static_cast<std::uint8_t>(~s.bit);
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t row = row_ids[i];
    if (row >= bound) [[unlikely]] {
      return internal(row >= n_bins_col ? "split bin" : "leaf set");
    }
    std::atomic_ref<std::uint8_t> slot(leaves[row]);
    const std::uint8_t old = slot.load(std::memory_order_relaxed);
    slot.store(static_cast<std::uint8_t>((old & keep) | table[bins[row]]), std::memory_order_relaxed);
  }
  return {};
}

// Rows per leaf id of one chunk; two counter sets (even and odd positions) so
// that runs of rows in one leaf do not wait on one counter.
template <class LeafOf>
ChunkLeafCounts count_leaves(std::size_t begin, std::size_t end, LeafOf leaf_of) {
  ChunkLeafCounts c{};
  ChunkLeafCounts c2{};
  std::size_t i = begin;
  for (; i + 2 <= end; i += 2) {
    ++c[leaf_of(i)];
    ++c2[leaf_of(i + 1)];
  }
  if (i < end) ++c[leaf_of(i)];
  for (std::size_t l = 0; l < c.size(); ++l) c[l] += c2[l];
  return c;
}

// Rows of leaf `id` among bytes [begin, end): sixteen bytes compared at a
// time, the matches counted in byte lanes that are emptied before they can
// wrap.
std::uint32_t count_leaf_id(const std::uint8_t* leaves, std::size_t begin, std::size_t end, std::uint8_t id) {
  typedef std::uint8_t Bytes __attribute__((vector_size(16)));
  const Bytes want = {id, id, id, id, id, id, id, id, id, id, id, id, id, id, id, id};
  std::uint32_t total = 0;
  std::size_t r = begin;
  while (r + 16 <= end) {
    Bytes lanes{};
    const std::size_t stop = std::min(end, r + 255 * 16);
    for (; r + 16 <= stop; r += 16) {
      Bytes v;
      std::memcpy(&v, leaves + r, sizeof v);
      lanes -= reinterpret_cast<Bytes>(v == want);  // a match is all ones: -1
    }
    for (int i = 0; i < 16; ++i) total += lanes[i];
  }
  for (; r < end; ++r) total += leaves[r] == id ? 1u : 0u;
  return total;
}

// With few leaves, one vectorised pass per leaf id beats bumping counters row
// by row; every row must then be found in those ids.
ChunkLeafCounts count_leaves_in_order(const std::uint8_t* leaves, std::size_t begin, std::size_t end,
                                      std::size_t n_leaves) {
  if (n_leaves <= 4) {
    ChunkLeafCounts c{};
    std::size_t found = 0;
    for (std::size_t l = 0; l < n_leaves; ++l) {
      c[l] = count_leaf_id(leaves, begin, end, static_cast<std::uint8_t>(l));
      found += c[l];
    }
    if (found == end - begin) return c;
  }
  return count_leaves(begin, end, [&](std::size_t r) { return leaves[r]; });
}

ChunkLeafCounts count_leaves_listed(const std::uint32_t* row_ids, const std::uint8_t* leaves, std::size_t begin,
                                    std::size_t end) {
  // Every listed row was written by this chunk's own pass (or holds the same
  // byte from a duplicate's), so a plain read sees its final leaf.
  return count_leaves(begin, end, [&](std::size_t i) {
    return std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(leaves[row_ids[i]])).load(std::memory_order_relaxed);
  });
}

}  // namespace

Result<std::vector<std::uint8_t>> usable_axis_mask(const data::BinnedMatrix& matrix) {
  const std::size_t n_axes = std::max(matrix.provenance.size(), matrix.grids.size());
  NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> mask, util::try_alloc<std::uint8_t>(n_axes, "usable axis mask"));
  util::for_each_index(n_axes, [&](std::size_t a) { mask[a] = usable_axis(matrix, static_cast<std::uint32_t>(a)); });
  return mask;
}

Result<std::optional<GrowResult>> grow_oblivious_tree_with_leaf_map(const data::BinnedMatrix& matrix,
                                                                    const loss::GradHess& grad_hess,
                                                                    std::span<const std::uint32_t> rows,
                                                                    std::span<const std::uint32_t> allowed_axes,
                                                                    const GrowParams& params,
                                                                    const HurdleReference& hurdle_reference,
                                                                    std::span<const float> weights,
                                                                    hist::HistPool* hist_pool) {
  NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> leaf_map,
                      util::try_alloc<std::uint8_t>(matrix.n_rows, "leaf assignment"));
  std::optional<hist::QuantGradHess> quantized;
  if (params.quantized_histograms) {
    NR_ASSIGN_OR_RETURN(quantized, hist::quantize_grad_hess(grad_hess, params.seed, params.round));
  }
  const bool wsum_from_counts = params.unweighted || !floor_active(params.credibility);
  if (params.max_depth < kMinGrowDepth || params.max_depth > kMaxGrowDepth) {
    return NrError::invalid_config(
        fmt::format("max_depth must be in {}..={}, got {}", kMinGrowDepth, kMaxGrowDepth, params.max_depth));
  }
  const std::size_t order_limit = std::min<std::size_t>(params.max_interaction_order, 8);

  // Usability depends only on the matrix: decided once per fit when the
  // caller passes the mask, else once per tree.
  std::vector<std::uint32_t> usable;
  usable.reserve(allowed_axes.size());
  for (const std::uint32_t axis : allowed_axes) {
    const bool ok = params.usable_axes ? axis < params.usable_axes->size() && (*params.usable_axes)[axis] != 0
                                       : usable_axis(matrix, axis);
    if (ok) usable.push_back(axis);
  }

  std::vector<Split> splits;
  splits.reserve(kMaxGrowDepth);
  LevelList<double> gains;
  std::vector<std::uint8_t> level_signs;
  level_signs.reserve(kMaxGrowDepth);
  LevelList<std::uint32_t> tree_raws;
  std::vector<std::uint32_t> split_axes;
  split_axes.reserve(kMaxGrowDepth);
  std::optional<Hist> parent_hist;
  std::vector<std::uint32_t> parent_axes;
  // Histograms no longer needed (the losing scan's, the grandparent level's)
  // lend their buffers to later levels and trees.
  hist::HistPool local_pool;
  hist::HistPool& pool = hist_pool != nullptr ? *hist_pool : local_pool;
  std::vector<std::uint32_t> new_axes;
  std::vector<std::uint32_t> old_axes;
  // Rows per leaf in each chunk of `rows`, counted by the previous level's
  // leaf assignment.
  std::vector<ChunkLeafCounts> chunk_counts;
  bool have_counts = false;
  const bool in_order = rows_in_order(rows, matrix.n_rows);

  auto raw_of = [&](std::uint32_t axis) { return matrix.provenance[axis].raw.value; };
  auto group_allows = [&](std::uint32_t r) {
    if (!params.groups) return true;
    for (const explain::FeatureSet& g : *params.groups) {
      if (!g.contains(FeatureId{r})) continue;
      bool all = true;
      for (std::size_t i = 0; i < tree_raws.size() && all; ++i) all = g.contains(FeatureId{tree_raws[i]});
      if (all) return true;
    }
    return false;
  };

  for (std::size_t level = 0; level < params.max_depth; ++level) {
    const std::size_t k = tree_raws.size();
    const std::optional<double> hurdle = level_hurdle(level, params, hurdle_reference, gains, k);
    const std::optional<ParentHist> parent =
        parent_hist ? std::optional<ParentHist>(ParentHist{&*parent_hist, parent_axes}) : std::nullopt;
    auto scan = [&](std::span<const std::uint32_t> axes, std::optional<double> h) {
      LevelContext ctx{matrix,      grad_hess,  quantized ? &*quantized : nullptr,
                       rows,        leaf_map,   level,
                       axes,        params,     level_signs,
                       splits,      split_axes, weights,
                       wsum_from_counts, parent, h, &pool};
      if (have_counts) ctx.chunk_leaf_counts = chunk_counts;
      ctx.rows_in_order = in_order;
      return scan_level_axes(ctx);
    };

    std::optional<LevelScan> n_scan;
    if (k < order_limit) {
      new_axes.clear();
      for (const std::uint32_t axis : usable) {
        const std::uint32_t r = raw_of(axis);
        if (!tree_raws.contains(r) && group_allows(r)) new_axes.push_back(axis);
      }
      if (!new_axes.empty()) {
        NR_ASSIGN_OR_RETURN(n_scan, scan(new_axes, hurdle));
      }
    }
    std::optional<LevelScan> e_scan;
    const bool new_wins_outright = n_scan && params.interaction_gain_hurdle <= 0.0;
    if (!new_wins_outright && k > 0) {
      old_axes.clear();
      for (const std::uint32_t axis : usable) {
        if (tree_raws.contains(raw_of(axis))) old_axes.push_back(axis);
      }
      if (!old_axes.empty()) {
        NR_ASSIGN_OR_RETURN(e_scan, scan(old_axes, std::nullopt));
      }
    }
    // Equal ranks go to the split on a feature already in the tree.
    bool take_new = false;
    if (n_scan && e_scan) {
      take_new = n_scan->best.rank > e_scan->best.rank;
    } else if (n_scan) {
      take_new = true;
    } else if (!e_scan) {
      break;
    }
    LevelScan& winner = take_new ? *n_scan : *e_scan;
    const ScoredCandidate best = winner.best;

    gains.push_back(best.gain);
    splits.push_back(Split{best.axis, best.bin_le, best.missing_left});
    std::uint8_t sign = kUnconstrainedSign;
    if (params.axis_monotone && best.axis < params.axis_monotone->size()) sign = (*params.axis_monotone)[best.axis];
    level_signs.push_back(sign);
    if (best.axis >= matrix.provenance.size()) return internal("split axis provenance");
    const std::uint32_t r = raw_of(best.axis);
    if (!tree_raws.contains(r)) tree_raws.push_back(r);
    split_axes.push_back(best.axis);

    // Bit `level` of every listed row's leaf, chunk by chunk, and the rows per
    // new leaf of each chunk for the next level's subtraction.
    if (best.axis >= matrix.columns.size()) return internal("split col");
    const auto& col = matrix.columns[best.axis];
    const std::size_t bound = std::min(col.size(), leaf_map.size());
    const LeafBit split_bit{static_cast<std::uint8_t>(1u << level), best.bin_le, best.missing_left};
    const bool last_level = level + 1 >= params.max_depth;
    if (!last_level) NR_TRY(util::try_resize(chunk_counts, util::chunk_count(rows.size()), "split leaf counts"));
    NR_TRY(util::map_row_chunks(rows.size(), util::kParallelRows, [&](std::size_t begin, std::size_t end) -> Status {
      if (in_order && bound >= rows.size()) {
        set_leaf_bit_in_order(col.data(), leaf_map.data(), begin, end, split_bit);
      } else {
        NR_TRY(set_leaf_bit_listed(rows.data(), col.data(), leaf_map.data(), bound, col.size(), begin, end, split_bit));
      }
      if (!last_level) {
        chunk_counts[begin / util::kChunkRows] =
            in_order && bound >= rows.size()
                ? count_leaves_in_order(leaf_map.data(), begin, end, std::size_t{2} << level)
                : count_leaves_listed(rows.data(), leaf_map.data(), begin, end);
      }
      return {};
    }));
    have_counts = !last_level;

    parent_axes.assign(take_new ? new_axes.begin() : old_axes.begin(), take_new ? new_axes.end() : old_axes.end());
    if (parent_hist) pool.give(std::move(*parent_hist));
    parent_hist = std::move(winner.hist);
    LevelScan* loser = take_new ? (e_scan ? &*e_scan : nullptr) : (n_scan ? &*n_scan : nullptr);
    if (loser != nullptr) pool.give(std::move(loser->hist));
  }

  if (parent_hist) {
    pool.give(std::move(*parent_hist));
    parent_hist.reset();
  }
  if (splits.empty()) return std::optional<GrowResult>();
  const std::size_t depth = splits.size();
  NR_ASSIGN_OR_RETURN(std::vector<float> leaves,
                      leaf_values(grad_hess, rows, leaf_map, depth, params.lambda, params.l1_leaf,
                                  params.learning_rate, params.max_delta_step));
  NR_TRY(finish_leaves(leaves, splits, depth, params, grad_hess, rows, leaf_map));
  if (gains.empty()) return internal("grown tree missing first split gain");
  const double first_gain = gains[0];
  NR_ASSIGN_OR_RETURN(ObliviousTree tree,
                      ObliviousTree::try_new(std::move(splits), std::move(leaves), matrix.provenance));
  return std::optional<GrowResult>(GrowResult{std::move(tree), std::move(leaf_map), first_gain});
}

Status refit_tree_leaves(const data::BinnedMatrix& matrix, const loss::GradHess& grad_hess,
                         std::span<const std::uint32_t> rows, ObliviousTree& tree, const GrowParams& params) {
  NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> leaf_map,
                      util::try_alloc<std::uint8_t>(matrix.n_rows, "refit leaf map"));
  // Row by row, every level in order: the first bad row names the failing check.
  const std::size_t n_levels = std::min<std::size_t>(tree.splits.size(), kMaxGrowDepth);
  for (const std::uint32_t r : rows) {
    for (std::size_t l = 0; l < n_levels; ++l) {
      const Split& s = tree.splits[l];
      if (s.axis >= matrix.columns.size()) return internal("refit split col");
      const auto& col = matrix.columns[s.axis];
      if (r >= col.size()) return internal("refit split bin");
      if (r >= leaf_map.size()) return internal("refit leaf slot");
      const std::uint8_t b = col[r];
      if (b == 0 ? s.missing_left : b <= s.bin_le) leaf_map[r] |= static_cast<std::uint8_t>(1u << l);
    }
  }
  const std::size_t depth = tree.depth;
  NR_ASSIGN_OR_RETURN(std::vector<float> leaves,
                      leaf_values(grad_hess, rows, leaf_map, depth, params.lambda, params.l1_leaf,
                                  params.learning_rate, params.max_delta_step));
  NR_TRY(finish_leaves(leaves, tree.splits, depth, params, grad_hess, rows, leaf_map));
  tree.leaves = std::move(leaves);
  return {};
}

namespace {

// Each leaf's (G, H) as one pair, added with one SSE2 instruction: each lane
// is the same IEEE addition as a scalar one.
typedef double LeafPair __attribute__((vector_size(16)));
using LeafPairs = std::array<LeafPair, 256>;

// The per-leaf sums of one pass over the listed rows, each leaf's rows added
// in list order. `fail(r)` names the first failing check of a row that broke
// the fast bound test.
struct LeafSumInputs {
  std::span<const std::uint32_t> rows;
  const std::uint8_t* leaves;
  const float* g;
  const float* h;
  std::size_t bound;
  std::size_t n;
};

template <class Fail>
Status leaf_sums_serial(const LeafSumInputs& in, Fail fail, LeafPairs& gh) {
  for (const std::uint32_t r : in.rows) {
    if (r >= in.bound || in.leaves[r] >= in.n) [[unlikely]] return fail(r);
    gh[in.leaves[r]] += LeafPair{static_cast<double>(in.g[r]), static_cast<double>(in.h[r])};
  }
  return {};
}

// The same sums on the pool, in waves of a few chunks per worker: every chunk
// of a wave copies its rows' (g, h) into runs by leaf, keeping their order,
// then every leaf adds the wave's runs chunk by chunk onto its running sum. A
// leaf sees exactly its rows of the serial pass, in the same order, so the
// sums are bitwise equal; the copies take a bounded buffer.
template <class Fail>
Status leaf_sums_parallel(const LeafSumInputs& in, Fail fail, LeafPairs& gh) {
  const std::size_t n_rows = in.rows.size();
  const std::size_t n_chunks = util::chunk_count(n_rows);
  const std::size_t stride = in.n + 1;
  const std::size_t wave = std::min(n_chunks, 2 * util::pool_width());
  NR_ASSIGN_OR_RETURN(std::vector<std::size_t> bounds,
                      util::try_alloc<std::size_t>(wave * stride, "leaf value row runs"));
  std::unique_ptr<float[]> packed;
  NR_TRY(util::try_grow("leaf value row runs",
                        [&] { packed = std::make_unique_for_overwrite<float[]>(2 * wave * util::kChunkRows); }));
  float* out = packed.get();
  auto pair_at = [out](std::size_t p) {
    return LeafPair{static_cast<double>(out[2 * p]), static_cast<double>(out[2 * p + 1])};
  };
  constexpr std::size_t kLanes = 4;
  for (std::size_t k0 = 0; k0 < n_chunks; k0 += wave) {
    const std::size_t n_wave = std::min(wave, n_chunks - k0);
    NR_TRY(util::for_each_index(n_wave, [&](std::size_t w) -> Status {
      const std::size_t begin = (k0 + w) * util::kChunkRows;
      const std::size_t end = std::min(n_rows, begin + util::kChunkRows);
      std::array<std::size_t, 256> next{};
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t r = in.rows[i];
        if (r >= in.bound || in.leaves[r] >= in.n) [[unlikely]] return fail(r);
        ++next[in.leaves[r]];
      }
      std::size_t* b = bounds.data() + w * stride;
      std::size_t pos = w * util::kChunkRows;
      for (std::size_t l = 0; l < in.n; ++l) {
        b[l] = pos;
        const std::size_t len = next[l];
        next[l] = pos;
        pos += len;
      }
      b[in.n] = pos;
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t r = in.rows[i];
        const std::size_t p = next[in.leaves[r]]++;
        out[2 * p] = in.g[r];
        out[2 * p + 1] = in.h[r];
      }
      return {};
    }));
    // Four leaves per task, their runs of a chunk added side by side as far
    // as the shortest goes: four independent chains of additions, not one.
    util::for_each_index((in.n + kLanes - 1) / kLanes, [&](std::size_t group) {
      const std::size_t l0 = group * kLanes;
      const std::size_t lanes = std::min(kLanes, in.n - l0);
      std::array<LeafPair, kLanes> acc{};
      for (std::size_t q = 0; q < lanes; ++q) acc[q] = gh[l0 + q];
      for (std::size_t w = 0; w < n_wave; ++w) {
        const std::size_t* b = bounds.data() + w * stride + l0;
        std::size_t side_by_side = 0;
        if (lanes == kLanes) {
          side_by_side = std::min({b[1] - b[0], b[2] - b[1], b[3] - b[2], b[4] - b[3]});
          for (std::size_t i = 0; i < side_by_side; ++i) {
            acc[0] += pair_at(b[0] + i);
            acc[1] += pair_at(b[1] + i);
            acc[2] += pair_at(b[2] + i);
            acc[3] += pair_at(b[3] + i);
          }
        }
        for (std::size_t q = 0; q < lanes; ++q) {
          for (std::size_t p = b[q] + side_by_side; p < b[q + 1]; ++p) acc[q] += pair_at(p);
        }
      }
      for (std::size_t q = 0; q < lanes; ++q) gh[l0 + q] = acc[q];
    });
  }
  return {};
}

}  // namespace

Result<std::vector<float>> leaf_values(const loss::GradHess& grad_hess, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf_map, std::uint64_t depth, double lambda,
                                       double l1_leaf, double learning_rate,
                                       const std::optional<double>& max_delta_step) {
  if (depth > kMaxGrowDepth) {
    return internal(fmt::format("leaf_values depth {} exceeds the cap {}", depth, kMaxGrowDepth));
  }
  const std::size_t n = std::size_t{1} << depth;
  LeafPairs gh{};
  const std::uint8_t* leaves = leaf_map.data();
  const LeafSumInputs in{rows, leaves, grad_hess.g.data(), grad_hess.h.data(),
                         std::min({leaf_map.size(), grad_hess.g.size(), grad_hess.h.size()}), n};
  auto fail = [&](std::uint32_t r) -> Status {
    if (r >= leaf_map.size()) return internal("leaf map");
    if (leaves[r] >= n) return internal("leaf id out of range in leaf_values");
    if (r >= grad_hess.g.size()) return internal("gh.g");
    return internal("gh.h");
  };
  if (rows.size() >= util::kParallelRows && util::pool_width() > 1) {
    NR_TRY(leaf_sums_parallel(in, fail, gh));
  } else {
    NR_TRY(leaf_sums_serial(in, fail, gh));
  }
  std::vector<float> out(std::max<std::size_t>(n, 8), 0.0f);
  for (std::size_t l = 0; l < n; ++l) {
    const double v = newton_leaf(gh[l][0], gh[l][1], lambda, l1_leaf, learning_rate, max_delta_step);
    if (!util::within_f32(v)) return NrError::invalid_input("Newton leaf value is not finite/representable as f32");
    out[l] = static_cast<float>(v);
  }
  return out;
}

Result<LeafAggregates> leaf_aggregates(const loss::GradHess& grad_hess, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf_map, std::uint64_t depth) {
  if (depth > kMaxGrowDepth) {
    return internal(fmt::format("leaf_aggregates depth {} exceeds the cap {}", depth, kMaxGrowDepth));
  }
  const std::size_t n = std::size_t{1} << depth;
  LeafAggregates agg;
  for (const std::uint32_t r : rows) {
    if (r >= leaf_map.size()) return internal("ps leaf map");
    const std::size_t l = leaf_map[r];
    if (l >= n) return internal("leaf id out of range in leaf_aggregates");
    if (r >= grad_hess.g.size()) return internal("ps gh.g");
    if (r >= grad_hess.h.size()) return internal("ps gh.h");
    agg.g[l] += grad_hess.g[r];
    agg.h[l] += grad_hess.h[r];
    agg.counts[l] += 1;
  }
  return agg;
}

Status apply_path_smooth(std::span<float> leaves, const LeafAggregates& agg, double lambda, double l1_leaf,
                         double learning_rate, const std::optional<double>& max_delta_step, double path_smooth,
                         std::uint64_t depth, bool path_smooth_by_hessian) {
  const double j = path_smooth;
  if (!(std::isfinite(j) && j > 0.0)) return {};
  if (depth > kMaxGrowDepth || leaves.size() < (std::size_t{1} << depth)) {
    return internal(fmt::format("apply_path_smooth shape: depth {} (cap {})", depth, kMaxGrowDepth));
  }
  const std::size_t n = std::size_t{1} << depth;
  double sum_h = 0.0;
  std::uint64_t sum_c = 0;
  for (std::size_t l = 0; l < n; ++l) {
    sum_h += agg.h[l];
    sum_c += agg.counts[l];
  }
  const double hbar = sum_c == 0 ? 0.0 : sum_h / static_cast<double>(sum_c);
  const bool by_mass = path_smooth_by_hessian && std::isfinite(hbar) && hbar > 0.0;

  // A node of level u is the set of leaves sharing their lowest u bits; its
  // parent drops bit u - 1.
  std::array<double, 256> prev{};
  std::array<double, 256> cur{};
  for (std::size_t u = 0; u <= depth; ++u) {
    const std::size_t nodes = std::size_t{1} << u;
    const std::size_t mask = nodes - 1;
    for (std::size_t m = 0; m < nodes; ++m) {
      double gm = 0.0;
      double hm = 0.0;
      std::uint64_t cm = 0;
      for (std::size_t l = m; l < n; l += nodes) {
        if ((l & mask) != m) continue;
        gm += agg.g[l];
        hm += agg.h[l];
        cm += agg.counts[l];
      }
      const double raw = u < depth ? newton_leaf(gm, hm, lambda, l1_leaf, learning_rate, max_delta_step)
                                   : static_cast<double>(leaves[m]);
      const double weight = by_mass ? hm / hbar : static_cast<double>(cm);
      const double pull = u == 0 ? 0.0 : j * prev[m & (mask >> 1)];
      cur[m] = (raw * weight + pull) / (j + weight);
    }
    prev = cur;
  }
  for (std::size_t l = 0; l < n; ++l) {
    if (!util::within_f32(cur[l])) {
      return NrError::invalid_input("path_smooth leaf value is not finite/representable as f32");
    }
    leaves[l] = static_cast<float>(cur[l]);
  }
  return {};
}

}  // namespace norva::engine::split
