#include "core/engine/split/scan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/boost/prof.hpp"
#include "core/util/checked.hpp"
#include "core/util/mix.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine::split {

NrError internal(std::string_view label) { return NrError::internal(std::string(label)); }

double SplitNoise::adjustment(std::uint32_t axis, std::uint64_t bin_le, bool missing_left) const {
  constexpr std::uint64_t kPurpose = 0x7c11ac8ead5d6256ull;
  const std::uint64_t ax = axis;
  const std::uint64_t key = seed ^ (level * util::kMixMulB) ^ (static_cast<std::uint64_t>(round) * util::kGoldenGamma) ^
                            (ax * util::kMixMulB) ^ (ax * util::kGoldenGamma) ^ (bin_le * util::kMixMulA) ^
                            static_cast<std::uint64_t>(missing_left) ^ kPurpose;
  const std::uint64_t z = util::splitmix64(key);
  const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
  return (2.0 * u - 1.0) * strength / std::sqrt(static_cast<double>(round) + 1.0);
}

namespace {

// Per-leaf working arrays of one scan: on the stack up to 128 leaves.
class LeafArrays {
 public:
  static constexpr std::size_t kStack = 128;
  enum D { kTotalG, kTotalH, kTotalW, kMissG, kMissH, kMissW, kLeftG, kLeftH, kLeftW, kTerms, kNumD };
  enum C { kTotalC, kMissC, kLeftC, kNumC };

  Status init(std::size_t n) {
    if (n <= kStack) {
      d_ = stack_d_.data();
      c_ = stack_c_.data();
      stride_ = kStack;
      return {};
    }
    stride_ = n;
    NR_ASSIGN_OR_RETURN(heap_d_, util::try_alloc<double>(n * kNumD, "split scan leaf sums"));
    NR_ASSIGN_OR_RETURN(heap_c_, util::try_alloc<std::uint64_t>(n * kNumC, "split scan leaf counts"));
    d_ = heap_d_.data();
    c_ = heap_c_.data();
    return {};
  }
  double* d(D which) { return d_ + static_cast<std::size_t>(which) * stride_; }
  std::uint64_t* c(C which) { return c_ + static_cast<std::size_t>(which) * stride_; }

 private:
  std::array<double, kStack * kNumD> stack_d_;
  std::array<std::uint64_t, kStack * kNumC> stack_c_{};
  std::vector<double> heap_d_;
  std::vector<std::uint64_t> heap_c_;
  double* d_ = nullptr;
  std::uint64_t* c_ = nullptr;
  std::size_t stride_ = 0;
};

// Sum over leaves of the two side gains of one cut. The per-leaf terms are
// computed first (independent divisions the CPU can overlap) and then added
// in leaf order, so the sum is the same as a plain left-to-right loop.
template <bool kCap, bool kL1, bool kMissLeft>
double cut_gain_sum(std::size_t n, const double* lg, const double* lh, const double* mg, const double* mh,
                    const double* tg, const double* th, double lambda, double l1, double cap, double* terms) {
  auto side = [&](double g, double h) {
    const double d = h + lambda;
    if (d <= 0.0) return 0.0;
    const double gp = kL1 ? soft_threshold(g, l1) : g;
    if constexpr (!kCap) {
      return gp * gp / d;
    } else {
      double w = -gp / d;
      if (w < -cap) w = -cap;
      if (w > cap) w = cap;
      return max0(-2.0 * gp * w - d * w * w);
    }
  };
  for (std::size_t k = 0; k < n; ++k) {
    const double gl = kMissLeft ? lg[k] + mg[k] : lg[k];
    const double hl = kMissLeft ? lh[k] + mh[k] : lh[k];
    terms[k] = side(gl, hl) + side(tg[k] - gl, th[k] - hl);
  }
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) sum += terms[k];
  return sum;
}

using CutGainSum = double (*)(std::size_t, const double*, const double*, const double*, const double*, const double*,
                              const double*, double, double, double, double*);

template <bool kMissLeft>
CutGainSum pick_cut_gain(bool cap, bool l1) {
  if (cap) return l1 ? cut_gain_sum<true, true, kMissLeft> : cut_gain_sum<true, false, kMissLeft>;
  return l1 ? cut_gain_sum<false, true, kMissLeft> : cut_gain_sum<false, false, kMissLeft>;
}

// Sum of cells base .. base + nd of one histogram channel, in bin order.
template <class Acc, class T>
Acc axis_total(const std::vector<T>& channel, std::size_t base, std::size_t nd) {
  Acc sum = 0;
  for (std::size_t b = 0; b <= nd; ++b) sum += channel[base + b];
  return sum;
}

// What the scan of one axis found (see best_level_split_scored).
struct AxisOutcome {
  std::optional<ScoredCandidate> first;
  std::optional<ScoredCandidate> best;
};

// Scans of at least this many (leaf, data bin) pairs run their axes in
// parallel.
constexpr std::size_t kParallelScanCells = std::size_t{1} << 11;
// An axis is cut into bin ranges of at least this many bins.
constexpr std::size_t kMinScanRangeBins = 32;

struct Floor {
  bool active = false;
  bool exempt_empty = false;  // deep trees: a side without rows is not checked
  std::uint64_t min_count = 0;
  double min_hess = 0.0;
  double min_weight = 0.0;

  bool meets(std::uint64_t n, double h, double w) const { return n >= min_count && h >= min_hess && w >= min_weight; }
};

}  // namespace

Result<std::optional<ScoredCandidate>> best_level_split_scored(
    const Hist& hist, std::span<const std::uint32_t> axes, std::span<const std::size_t> n_data_bins,
    const GrowParams& params, std::span<const MultiplierPair> multipliers, std::span<const BinSet> realized,
    const MonotoneContext* monotone, std::size_t level, std::optional<double> hurdle) {
  // Up-front bounds: every cell the scan reads lies inside the histogram.
  if (hist.n_axes < axes.size()) return internal("axis index");
  if (n_data_bins.size() < axes.size()) return internal("n_data_bins index");
  if (!multipliers.empty() && multipliers.size() < axes.size()) return internal("ranking penalty index");
  if (!realized.empty() && realized.size() < axes.size()) return internal("realized-bin index");
  const std::size_t n_leaves = hist.n_leaves;
  std::size_t n_cells = 0;
  if (__builtin_mul_overflow(n_leaves, hist.n_axes, &n_cells) ||
      __builtin_mul_overflow(n_cells, hist.n_bins, &n_cells)) {
    return internal("scan offset");
  }
  if (hist.g.size() < n_cells) return internal("scan g");
  if (hist.h.size() < n_cells) return internal("scan h");
  if (hist.count.size() < n_cells) return internal("scan count");
  if (hist.wsum.size() < n_cells) return internal("scan wsum");
  for (std::size_t a = 0; a < axes.size(); ++a) {
    if (n_data_bins[a] != 0 && n_data_bins[a] >= hist.n_bins) return internal("scan offset");
    if (n_data_bins[a] > 255) return internal("bin_le exceeded u8");
  }
  if (monotone != nullptr) {
    if (level >= 8) return internal("monotone signs candidate slot");
    if (n_leaves != (std::size_t{1} << level)) return internal("monotone ancestor levels for reuse check");
    if (monotone->candidate_signs.size() < axes.size()) return internal("monotone candidate sign");
  }
  if (axes.empty()) return std::optional<ScoredCandidate>();

  const double lambda = params.lambda;
  const double l1 = params.l1_leaf;
  const std::optional<double>& cap = params.max_delta_step;
  Floor floor;
  floor.active = floor_active(params.credibility);
  floor.exempt_empty = params.max_depth >= 4;
  floor.min_count = params.credibility.min_data_in_leaf;
  floor.min_hess = params.credibility.min_sum_hessian_in_leaf;
  floor.min_weight = params.credibility.min_weight_sum_in_leaf;
  const bool noisy = params.random_strength > 0.0;
  const SplitNoise noise{params.seed, static_cast<std::uint64_t>(level), params.random_strength, params.round};

  const bool use_l1 = l1 > 0.0;
  const CutGainSum cut_right = pick_cut_gain<false>(cap.has_value(), use_l1);
  const CutGainSum cut_left = pick_cut_gain<true>(cap.has_value(), use_l1);
  const double cap_v = cap.value_or(0.0);

  // Monotone state shared by all triples: the candidate joins as level L.
  bool earlier_constrained = false;
  if (monotone != nullptr) {
    for (std::size_t l = 0; l < level; ++l) earlier_constrained |= constrained_sign(monotone->level_signs[l]);
  }
  const std::size_t stride_leaf = hist.n_axes * hist.n_bins;

  // Bins [b_begin, b_end) of one axis, with their own working arrays:
  // `first` is the first accepted triple, `best` the first triple of the
  // largest rank that is not NaN. The left sums before b_begin are added bin
  // by bin as a scan from bin 0 adds them, so they are bitwise the same.
  auto scan_axis = [&](std::size_t a, std::size_t b_begin, std::size_t b_end, AxisOutcome& out) -> Status {
    LeafArrays arr;
    NR_TRY(arr.init(n_leaves));
    double* tg = arr.d(LeafArrays::kTotalG);
    double* th = arr.d(LeafArrays::kTotalH);
    double* tw = arr.d(LeafArrays::kTotalW);
    double* mg = arr.d(LeafArrays::kMissG);
    double* mh = arr.d(LeafArrays::kMissH);
    double* mw = arr.d(LeafArrays::kMissW);
    double* lg = arr.d(LeafArrays::kLeftG);
    double* lh = arr.d(LeafArrays::kLeftH);
    double* lw = arr.d(LeafArrays::kLeftW);
    std::uint64_t* tc = arr.c(LeafArrays::kTotalC);
    std::uint64_t* mc = arr.c(LeafArrays::kMissC);
    std::uint64_t* lc = arr.c(LeafArrays::kLeftC);
    double* terms = arr.d(LeafArrays::kTerms);
    std::array<double, kMaxLeaves> child{};
    std::array<std::uint8_t, 9> signs{};
    std::array<Split, 9> cand_splits{};
    if (monotone != nullptr) {
      std::copy_n(monotone->level_signs.begin(), level, signs.begin());
      std::copy_n(monotone->splits.begin(), level, cand_splits.begin());
    }
    const std::size_t nd = n_data_bins[a];
    if (nd == 0) return {};
    const std::uint32_t axis = axes[a];
    const std::size_t axis_off = a * hist.n_bins;

    // Totals over every bin of the axis (missing bin first) and the missing cell.
    double parent = 0.0;
    for (std::size_t k = 0; k < n_leaves; ++k) {
      const std::size_t base = k * stride_leaf + axis_off;
      tg[k] = axis_total<double>(hist.g, base, nd);
      th[k] = axis_total<double>(hist.h, base, nd);
      mg[k] = hist.g[base];
      mh[k] = hist.h[base];
      lg[k] = 0.0;
      lh[k] = 0.0;
      if (floor.active) {
        tc[k] = axis_total<std::uint64_t>(hist.count, base, nd);
        tw[k] = axis_total<double>(hist.wsum, base, nd);
        mc[k] = hist.count[base];
        mw[k] = hist.wsum[base];
        lc[k] = 0;
        lw[k] = 0.0;
      }
      parent += side_gain(tg[k], th[k], lambda, l1, cap);
    }

    const std::uint8_t cand_sign = monotone != nullptr ? monotone->candidate_signs[a] : kUnconstrainedSign;
    const bool test_monotone = monotone != nullptr && (earlier_constrained || constrained_sign(cand_sign));
    bool axis_reused = false;
    if (test_monotone) {
      for (std::size_t l = 0; l < level; ++l) axis_reused |= monotone->splits[l].axis == axis;
    }

    for (std::size_t b = 0; b < b_end; ++b) {
      if (b >= 1) {
        for (std::size_t k = 0; k < n_leaves; ++k) {
          const std::size_t c = k * stride_leaf + axis_off + b;
          lg[k] += hist.g[c];
          lh[k] += hist.h[c];
          if (floor.active) {
            lc[k] += hist.count[c];
            lw[k] += hist.wsum[c];
          }
        }
      }
      if (b < b_begin) continue;
      for (int side = 0; side < 2; ++side) {
        const bool ml = side == 1;
        if (b == 0 && !ml) continue;  // its left side would be empty

        const double sum = (ml ? cut_left : cut_right)(n_leaves, lg, lh, mg, mh, tg, th, lambda, l1, cap_v, terms);
        const double gain = (sum - parent) * 0.5;

        if (!std::isfinite(gain)) continue;
        if (!(gain > params.min_split_gain)) continue;
        if (hurdle && !(gain >= *hurdle)) continue;
        if (floor.active) {
          bool credible = true;
          for (std::size_t k = 0; k < n_leaves && credible; ++k) {
            const std::uint64_t nl = ml ? lc[k] + mc[k] : lc[k];
            const double wl = ml ? lw[k] + mw[k] : lw[k];
            const double hl = ml ? lh[k] + mh[k] : lh[k];
            const std::uint64_t nr = tc[k] > nl ? tc[k] - nl : 0;
            const double wr = tw[k] - wl;
            const double hr = th[k] - hl;
            if (floor.exempt_empty) {
              if (nl > 0 && !floor.meets(nl, hl, wl)) credible = false;
              if (tc[k] > nl && !floor.meets(nr, hr, wr)) credible = false;
            } else {
              credible = floor.meets(nl, hl, wl) && floor.meets(nr, hr, wr);
            }
          }
          if (!credible) continue;
        }
        if (test_monotone) {
          // Children of parent leaf k: k + 2^L takes the left side (bit L set),
          // k the right side.
          for (std::size_t k = 0; k < n_leaves; ++k) {
            const double gl = ml ? lg[k] + mg[k] : lg[k];
            const double hl = ml ? lh[k] + mh[k] : lh[k];
            child[k + n_leaves] = newton_leaf(gl, hl, lambda, l1, params.learning_rate, cap);
            child[k] = newton_leaf(tg[k] - gl, th[k] - hl, lambda, l1, params.learning_rate, cap);
          }
          signs[level] = cand_sign;
          cand_splits[level] = Split{axis, static_cast<std::uint8_t>(b), ml};
          ReachTable reach;
          if (axis_reused) {
            reach = monotone_reachable(std::span<const Split>(cand_splits.data(), level + 1));
          } else {
            for (std::size_t i = 0; i < 2 * n_leaves; ++i) reach[i] = monotone->parent_reach[i & (n_leaves - 1)];
          }
          NR_ASSIGN_OR_RETURN(const bool ok,
                              candidate_monotone_ok(std::span<const double>(child.data(), 2 * n_leaves),
                                                    2 * n_leaves, level + 1,
                                                    std::span<const std::uint8_t>(signs.data(), level + 1),
                                                    reach, 2 * n_leaves));
          if (!ok) continue;
        }

        double m = 1.0;
        if (!multipliers.empty()) {
          m = multipliers[a].m1;
          if (!realized.empty() && !realized[a].test(b)) m = multipliers[a].m2;
        }
        const double n = noisy ? noise.adjustment(axis, b, ml) : 0.0;
        const double rank = std::max(gain, 0.0) * m + n;
        const ScoredCandidate cand{rank, gain, axis, static_cast<std::uint8_t>(b), ml};
        if (!out.first) out.first = cand;
        if (!std::isnan(rank) && (!out.best || rank > out.best->rank)) out.best = cand;
      }
    }
    return {};
  };

  // Axes are scanned apart (in parallel when the scan is large) and their
  // outcomes combined in candidate order, which gives exactly the sequential
  // result: the first accepted triple is the best until a later one ranks
  // strictly higher (so a NaN rank there is never replaced), and the first
  // error in scan order is returned.
  // With few axes an axis's bins are cut into ranges as well, so that a
  // level over three axes still occupies the pool; the ranges are combined in
  // bin order like the axes.
  std::size_t work = 0;
  for (std::size_t a = 0; a < axes.size(); ++a) work += n_data_bins[a];
  const bool parallel = work * n_leaves >= kParallelScanCells && util::pool_width() > 1;
  struct Piece {
    std::size_t axis;
    std::size_t b_begin;
    std::size_t b_end;
  };
  std::vector<Piece> pieces;
  const std::size_t want = parallel ? 4 * util::pool_width() : 1;
  const std::size_t per_axis = (want + axes.size() - 1) / axes.size();
  for (std::size_t a = 0; a < axes.size(); ++a) {
    const std::size_t nd = n_data_bins[a];
    const std::size_t cuts = std::max<std::size_t>(1, std::min(per_axis, nd / kMinScanRangeBins));
    for (std::size_t i = 0; i < cuts; ++i) pieces.push_back({a, nd * i / cuts, nd * (i + 1) / cuts});
  }
  std::vector<AxisOutcome> outcomes(pieces.size());
  NR_TRY(util::for_each_index(
      pieces.size(),
      [&](std::size_t i) { return scan_axis(pieces[i].axis, pieces[i].b_begin, pieces[i].b_end, outcomes[i]); },
      parallel));
  std::optional<ScoredCandidate> best;
  for (std::size_t a = 0; a < outcomes.size(); ++a) {
    const AxisOutcome& o = outcomes[a];
    if (!best) best = o.first;
    if (best && o.best && o.best->rank > best->rank) best = o.best;
  }
  return best;
}

namespace {

constexpr const char* kHistSpan = "grow.hist_build";
constexpr const char* kFindSpan = "grow.split_find";

Result<Hist> build_level(const LevelContext& ctx, std::span<const std::uint32_t> rows, std::size_t n_leaves,
                         bool quantized) {
  if (quantized) {
    if (ctx.quantized == nullptr) return internal("QHIST qgh missing");
    return hist::build_quantized_histogram(ctx.matrix, *ctx.quantized, rows, ctx.leaf_map, n_leaves,
                                           ctx.candidate_axes, ctx.weights, ctx.wsum_from_counts, ctx.hist_pool);
  }
  return hist::build_histogram(ctx.matrix, ctx.grad_hess, rows, ctx.leaf_map, n_leaves, ctx.candidate_axes,
                               ctx.weights, ctx.wsum_from_counts, ctx.hist_pool);
}

// The level's histogram: the rows of the smaller child of every parent leaf
// are accumulated and the larger children are derived from the parent.
Result<Hist> subtracted_level(const LevelContext& ctx, std::size_t n_leaves) {
  // Rows per current leaf, counted per chunk (unless the caller counted them)
  // and added in chunk order.
  using LeafCounts = ChunkLeafCounts;
  auto count = [&](std::size_t begin, std::size_t end) -> Result<LeafCounts> {
    const std::uint32_t* rows = ctx.rows.data();
    const std::uint8_t* leaf_map = ctx.leaf_map.data();
    const std::size_t n_map = ctx.leaf_map.size();
    const std::size_t leaves = n_leaves;
    // Two counter sets, for even and odd positions, so that runs of rows in
    // one leaf do not wait on one counter.
    LeafCounts c{};
    LeafCounts c2{};
    std::size_t i = begin;
    for (; i < end; ++i) {
      const std::uint32_t r = rows[i];
      if (r >= n_map) return internal("subtraction leaf_of_row row");
      const std::size_t l = leaf_map[r];
      if (l >= leaves) return internal("subtraction child_count leaf");
      if ((i - begin) & 1) {
        ++c2[l];
      } else {
        ++c[l];
      }
    }
    for (std::size_t l = 0; l < kMaxLeaves; ++l) c[l] += c2[l];
    return c;
  };
  std::vector<LeafCounts> counted;
  std::span<const LeafCounts> chunk_counts = ctx.chunk_leaf_counts;
  if (chunk_counts.size() != util::chunk_count(ctx.rows.size())) {
    NR_ASSIGN_OR_RETURN(counted, util::map_row_chunks(ctx.rows.size(), util::kParallelRows, count));
    chunk_counts = counted;
  }
  LeafCounts per_leaf{};
  for (const LeafCounts& c : chunk_counts) {
    for (std::size_t l = 0; l < kMaxLeaves; ++l) {
      if (__builtin_add_overflow(per_leaf[l], c[l], &per_leaf[l])) return internal("subtraction count overflow");
    }
  }
  const std::size_t half = n_leaves / 2;
  std::vector<hist::SiblingPair> pairs;
  pairs.reserve(half);
  std::array<std::uint8_t, kMaxLeaves> is_small{};
  for (std::size_t p = 0; p < half; ++p) {
    const std::size_t hi = p + half;
    // Ties go to p; leaf ids are bytes, so leaves from 256 on hold no rows.
    const std::uint32_t count_hi = hi < kMaxLeaves ? per_leaf[hi] : 0;
    const std::uint32_t count_p = p < kMaxLeaves ? per_leaf[p] : 0;
    const bool upper_smaller = count_hi < count_p;
    const std::size_t s = upper_smaller ? hi : p;
    const std::size_t l = upper_smaller ? p : hi;
    pairs.push_back({p, s, l});
    if (s < kMaxLeaves) is_small[s] = 1;
  }
  // The smaller children's rows in list order: every chunk knows from its
  // counts how many it holds, so each writes straight into its own slice.
  std::vector<std::size_t> offsets(chunk_counts.size() + 1, 0);
  for (std::size_t k = 0; k < chunk_counts.size(); ++k) {
    std::size_t n = 0;
    for (std::size_t l = 0; l < n_leaves && l < kMaxLeaves; ++l) n += is_small[l] ? chunk_counts[k][l] : 0;
    offsets[k + 1] = offsets[k] + n;
  }
  // Every slot is written by the gather below, so the buffer is not zeroed
  // first (a serial pass over it).
  std::unique_ptr<std::uint32_t[]> small_buffer;
  NR_TRY(util::try_grow("subtraction small_rows",
                        [&] { small_buffer = std::make_unique_for_overwrite<std::uint32_t[]>(offsets.back()); }));
  const std::span<std::uint32_t> small_rows(small_buffer.get(), offsets.back());
  auto gather = [&](std::size_t begin, std::size_t end) -> Status {
    const std::size_t k = begin / util::kChunkRows;
    std::uint32_t* out = small_rows.data() + offsets[k];
    const std::size_t want = offsets[k + 1] - offsets[k];
    // Every row is written at the next free slot, which advances only for a
    // small child's row: no branch on the leaf. Rows after the chunk's last
    // small row are not needed, and writing them could leave the slice.
    const std::uint32_t* rows = ctx.rows.data();
    const std::uint8_t* leaf_map = ctx.leaf_map.data();
    const std::size_t n_map = ctx.leaf_map.size();
    const std::array<std::uint8_t, kMaxLeaves> small = is_small;
    const std::size_t leaves = n_leaves;
    std::size_t n = 0;
    if (ctx.rows_in_order && ctx.rows.size() == n_map) {
      for (std::size_t i = begin; i < end && n < want; ++i) {
        const std::size_t l = leaf_map[i];
        if (l >= leaves) return internal("subtraction is_smaller read");
        out[n] = static_cast<std::uint32_t>(i);
        n += small[l];
      }
      return {};
    }
    for (std::size_t i = begin; i < end && n < want; ++i) {
      const std::uint32_t r = rows[i];
      if (r >= n_map) return internal("subtraction small leaf");
      const std::size_t l = leaf_map[r];
      if (l >= leaves) return internal("subtraction is_smaller read");
      out[n] = r;
      n += small[l];
    }
    return {};
  };
  NR_TRY(util::map_row_chunks(ctx.rows.size(), util::kParallelRows, gather));
  NR_ASSIGN_OR_RETURN(Hist child, build_level(ctx, small_rows, n_leaves, ctx.quantized != nullptr));
  std::vector<std::size_t> axis_map(ctx.candidate_axes.size());
  for (std::size_t a = 0; a < ctx.candidate_axes.size(); ++a) {
    const auto& pa = ctx.parent->axes;
    const auto it = std::find(pa.begin(), pa.end(), ctx.candidate_axes[a]);
    if (it == pa.end()) return internal("subtraction axis absent from parent admissible");
    axis_map[a] = static_cast<std::size_t>(it - pa.begin());
  }
  NR_TRY(hist::subtract_sibling_into(child, *ctx.parent->hist, pairs, axis_map));
  return child;
}

bool can_subtract(const LevelContext& ctx) {
  if (ctx.level < 1 || !ctx.parent || ctx.parent->hist == nullptr || !ctx.params.histogram_subtraction) return false;
  const auto& pa = ctx.parent->axes;
  return std::all_of(ctx.candidate_axes.begin(), ctx.candidate_axes.end(),
                     [&](std::uint32_t a) { return std::find(pa.begin(), pa.end(), a) != pa.end(); });
}

}  // namespace

Result<std::optional<LevelScan>> scan_level_axes(const LevelContext& ctx) {
  const auto& axes = ctx.candidate_axes;
  if (axes.empty()) return std::optional<LevelScan>();
  const GrowParams& params = ctx.params;
  const data::BinnedMatrix& m = ctx.matrix;
  const bool deep = params.max_depth >= 4;

  std::vector<std::size_t> n_data_bins(axes.size(), 0);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (axes[i] < m.grids.size() && m.grids[axes[i]].n_bins > 0) n_data_bins[i] = m.grids[axes[i]].n_bins - 1u;
  }

  std::vector<MultiplierPair> multipliers;
  if (params.table_budget_active) {
    const TableBudgetPenalty penalty{params.table_budget_beta, params.table_budget_cells,
                                     params.table_budget_order_shrink};
    multipliers.reserve(axes.size());
    for (const std::uint32_t axis : axes) {
      NR_ASSIGN_OR_RETURN(const MultiplierPair mp,
                          penalty.multiplier_pair(axis, ctx.split_axes, m.provenance, m.grids,
                                                  params.realized_extent, deep));
      multipliers.push_back(mp);
    }
  }

  std::vector<BinSet> realized;
  if (deep && params.realized_extent != nullptr) {
    realized.reserve(axes.size());
    for (const std::uint32_t axis : axes) {
      NR_ASSIGN_OR_RETURN(const BinSet set, realized_bin_set(axis, m.provenance, *params.realized_extent));
      realized.push_back(set);
    }
  }

  if (ctx.level >= 64) return internal("histogram shape overflows usize");
  const std::size_t n_leaves = std::size_t{1} << ctx.level;
  NR_ASSIGN_OR_RETURN(Hist level_hist, boost::prof::timed(kHistSpan, [&]() -> Result<Hist> {
                        if (can_subtract(ctx)) return subtracted_level(ctx, n_leaves);
                        return build_level(ctx, ctx.rows, n_leaves, params.quantized_histograms);
                      }));

  std::vector<std::uint8_t> candidate_signs;
  std::optional<MonotoneContext> mono;
  if (params.axis_monotone) {
    const auto& table = *params.axis_monotone;
    candidate_signs.reserve(axes.size());
    for (const std::uint32_t axis : axes) candidate_signs.push_back(axis < table.size() ? table[axis] : kUnconstrainedSign);
    if (ctx.level >= 9) return internal("monotone signs capacity");
    if (ctx.level > ctx.level_signs.size()) return internal("monotone ancestor signs");
    if (ctx.level > ctx.splits.size()) return internal("monotone ancestor levels for reuse check");
    mono.emplace();
    mono->candidate_signs = candidate_signs;
    std::copy_n(ctx.level_signs.begin(), ctx.level, mono->level_signs.begin());
    std::copy_n(ctx.splits.begin(), ctx.level, mono->splits.begin());
    mono->parent_reach = monotone_reachable(ctx.splits.first(ctx.level));
  }

  NR_ASSIGN_OR_RETURN(const std::optional<ScoredCandidate> best,
                      boost::prof::timed(kFindSpan, [&] {
                        return best_level_split_scored(level_hist, axes, n_data_bins, params, multipliers, realized,
                                                       mono ? &*mono : nullptr, ctx.level, ctx.hurdle);
                      }));
  if (!best) {
    if (ctx.hist_pool != nullptr) ctx.hist_pool->give(std::move(level_hist));
    return std::optional<LevelScan>();
  }
  return std::optional<LevelScan>(LevelScan{*best, std::move(level_hist)});
}

}  // namespace norva::engine::split
