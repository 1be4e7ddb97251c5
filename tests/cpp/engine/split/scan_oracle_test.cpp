// The split scan against a naive scan on random multi-leaf histograms over
// the option space: step cap, L1, credibility floor (both depth rules),
// table-budget multipliers with realized bins, monotone context, split noise,
// minimum gain and hurdle.
//
// The naive scan loops over axis, cut and side and recomputes every sum from
// the cells, in the order the scan's contract fixes (bins in ascending order,
// leaves in ascending order), so its gains are bit-identical to the fast
// scan's; it applies the acceptance rules in their documented order and keeps
// the first triple of strictly greatest rank.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "core/engine/split/monotone.hpp"
#include "core/engine/split/scan.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::split {
namespace {

// One random scan problem, handed whole to naive_scan and field by field to
// best_level_split_scored. multipliers, realized and candidate_signs are indexed by axis position,
// not by axis id; the histogram has 2^level leaves.
struct Inputs {
  Hist hist;
  std::vector<std::uint32_t> axes;
  std::vector<std::size_t> n_data_bins;
  GrowParams params;
  std::vector<MultiplierPair> multipliers;  // empty or one per candidate
  std::vector<BinSet> realized;             // empty or one per candidate
  std::optional<MonotoneContext> monotone;
  std::vector<std::uint8_t> candidate_signs;
  std::size_t level = 0;
  std::optional<double> hurdle;
};

// With all three minimums at zero the floor is off and naive_scan skips the credibility step, so
// no side is ever rejected for size.
bool naive_floor_active(const constraints::CredibilityFloor& c) {
  return c.min_data_in_leaf > 0 || c.min_sum_hessian_in_leaf > 0.0f || c.min_weight_sum_in_leaf > 0.0f;
}

// Sum of one channel over bins [from, to] of axis position a at leaf k.
template <class Acc, class T>
Acc cell_sum(const Hist& h, const std::vector<T>& channel, std::size_t k, std::size_t a, std::size_t from,
             std::size_t to) {
  // Acc lets counts add up in uint64 and gradients in double; bins are added in ascending order
  // over the inclusive range, which keeps the sums bit-identical to the fast scan's.
  Acc s = 0;
  for (std::size_t b = from; b <= to; ++b) s += channel[h.cell(k, a, b)];
  return s;
}

// Enumerates every (axis, cut bin, missing side) triple in scan order, sums the gain over all
// leaves, applies the acceptance rules, then ranks. The only error it returns comes from
// candidate_monotone_ok.
Result<std::optional<ScoredCandidate>> naive_scan(const Inputs& in) {
  const Hist& hist = in.hist;
  const GrowParams& p = in.params;
  const std::size_t n_leaves = hist.n_leaves;
  const constraints::CredibilityFloor& cf = p.credibility;
  const bool floor = naive_floor_active(cf);
  // A side passes when its count, hessian sum and weight sum each reach their minimum; the float
  // minimums are widened to double before comparing.
  auto meets = [&](std::uint64_t n, double h, double w) {
    return n >= cf.min_data_in_leaf && h >= static_cast<double>(cf.min_sum_hessian_in_leaf) &&
           w >= static_cast<double>(cf.min_weight_sum_in_leaf);
  };
  // Built once per scan, so a given triple always gets the same adjustment.
  const SplitNoise noise{p.seed, in.level, p.random_strength, p.round};
  std::optional<ScoredCandidate> best;
  for (std::size_t a = 0; a < in.axes.size(); ++a) {
    // Bin 0 holds the missing rows and data bins are 1..nd; an axis with no data bins gives no
    // candidate.
    const std::size_t nd = in.n_data_bins[a];
    if (nd == 0) continue;
    // The unsplit score is each leaf's side gain over bins 0..nd, missing bin included; every cut
    // on this axis is measured against it.
    double parent = 0.0;
    for (std::size_t k = 0; k < n_leaves; ++k) {
      parent += side_gain(cell_sum<double>(hist, hist.g, k, a, 0, nd), cell_sum<double>(hist, hist.h, k, a, 0, nd),
                          p.lambda, p.l1_leaf, p.max_delta_step);
    }
    for (std::size_t b = 0; b < nd; ++b) {
      for (const bool ml : {false, true}) {
        // With b = 0 and missing rows right the left side would be empty, so bin 0 only offers the
        // cut that sends just the missing rows left. Within a bin, missing-right comes before
        // missing-left, which fixes the tie order.
        if (b == 0 && !ml) continue;
        // Left and right sums of every leaf.
        std::vector<double> lg(n_leaves), lh(n_leaves), lw(n_leaves), tg(n_leaves), th(n_leaves), tw(n_leaves);
        std::vector<std::uint64_t> lc(n_leaves), tc(n_leaves);
        double sum = 0.0;
        for (std::size_t k = 0; k < n_leaves; ++k) {
          tg[k] = cell_sum<double>(hist, hist.g, k, a, 0, nd);
          th[k] = cell_sum<double>(hist, hist.h, k, a, 0, nd);
          tw[k] = cell_sum<double>(hist, hist.wsum, k, a, 0, nd);
          tc[k] = cell_sum<std::uint64_t>(hist, hist.count, k, a, 0, nd);
          // Left holds data bins 1..b (nothing when b is 0) plus the missing bin when ml; the
          // right side is always the leaf total minus the left.
          lg[k] = b >= 1 ? cell_sum<double>(hist, hist.g, k, a, 1, b) : 0.0;
          lh[k] = b >= 1 ? cell_sum<double>(hist, hist.h, k, a, 1, b) : 0.0;
          lw[k] = b >= 1 ? cell_sum<double>(hist, hist.wsum, k, a, 1, b) : 0.0;
          lc[k] = b >= 1 ? cell_sum<std::uint64_t>(hist, hist.count, k, a, 1, b) : 0;
          if (ml) {
            const std::size_t miss = hist.cell(k, a, 0);
            lg[k] += hist.g[miss];
            lh[k] += hist.h[miss];
            lw[k] += hist.wsum[miss];
            lc[k] += hist.count[miss];
          }
          sum += side_gain(lg[k], lh[k], p.lambda, p.l1_leaf, p.max_delta_step) +
                 side_gain(tg[k] - lg[k], th[k] - lh[k], p.lambda, p.l1_leaf, p.max_delta_step);
        }
        // Half the children's side gains minus the parent: sides scoring 4 and 4 over a parent of
        // 0 give (8 - 0) × 0.5 = 4.
        const double gain = (sum - parent) * 0.5;

        // Acceptance, in order.
        if (!std::isfinite(gain) || !(gain > p.min_split_gain)) continue;
        if (in.hurdle && !(gain >= *in.hurdle)) continue;
        if (floor) {
          bool credible = true;
          for (std::size_t k = 0; k < n_leaves && credible; ++k) {
            // Clamped at zero so an unsigned underflow cannot make an empty right side look full.
            const std::uint64_t nr = tc[k] > lc[k] ? tc[k] - lc[k] : 0;
            const bool left_ok = meets(lc[k], lh[k], lw[k]);
            const bool right_ok = meets(nr, th[k] - lh[k], tw[k] - lw[k]);
            // From max_depth 4 up, a side with no rows is exempt and only non-empty sides must
            // meet the floor; shallower trees need both sides of every leaf to meet it. With
            // min_data 1 and one leaf's right side empty, the cut fails at depth 3 and passes at
            // depth 4.
            if (p.max_depth >= 4) {
              credible = (lc[k] == 0 || left_ok) && (tc[k] <= lc[k] || right_ok);
            } else {
              credible = left_ok && right_ok;
            }
          }
          if (!credible) continue;
        }
        if (in.monotone) {
          const MonotoneContext& mc = *in.monotone;
          const std::size_t L = in.level;
          // The path so far plus the candidate as level L, with the matching signs.
          std::vector<Split> splits(mc.splits.begin(), mc.splits.begin() + L);
          splits.push_back(Split{in.axes[a], static_cast<std::uint8_t>(b), ml});
          std::vector<std::uint8_t> signs(mc.level_signs.begin(), mc.level_signs.begin() + L);
          signs.push_back(mc.candidate_signs[a]);
          // Leaf k's side above the cut goes to index k, its side at or below the cut to k +
          // n_leaves, so bit L of a child index marks the at-or-below side.
          std::vector<double> child(2 * n_leaves);
          for (std::size_t k = 0; k < n_leaves; ++k) {
            child[k + n_leaves] = newton_leaf(lg[k], lh[k], p.lambda, p.l1_leaf, p.learning_rate, p.max_delta_step);
            child[k] = newton_leaf(tg[k] - lg[k], th[k] - lh[k], p.lambda, p.l1_leaf, p.learning_rate,
                                   p.max_delta_step);
          }
          ReachTable reach{};
          bool reused = false;
          // When the candidate axis was already cut on an earlier level, a second cut can leave a
          // child with no value bin, so reachability is recomputed over the whole path; otherwise
          // each child inherits its parent's entry, found from the low bits as i % n_leaves.
          for (std::size_t l = 0; l < L; ++l) reused |= mc.splits[l].axis == in.axes[a];
          if (reused) {
            reach = monotone_reachable(splits);
          } else {
            for (std::size_t i = 0; i < 2 * n_leaves; ++i) reach[i] = mc.parent_reach[i % n_leaves];
          }
          bool any_constrained = false;
          for (const std::uint8_t s : signs) any_constrained |= constrained_sign(s);
          // With no constrained sign on the path the candidate passes unchecked.
          if (any_constrained) {
            // A failed call ends the whole scan with its error; a false result only drops this
            // cut.
            NR_ASSIGN_OR_RETURN(const bool ok, candidate_monotone_ok(child, 2 * n_leaves, L + 1, signs, reach,
                                                                     2 * n_leaves));
            if (!ok) continue;
          }
        }

        // Ranking: the first triple of strictly greatest rank wins.
        double m = 1.0;
        // m1 applies unless a realized set exists and this bin is absent from it, in which case
        // the cut is new and takes m2.
        if (!in.multipliers.empty()) {
          m = in.multipliers[a].m1;
          if (!in.realized.empty() && !in.realized[a].test(b)) m = in.multipliers[a].m2;
        }
        const double n = p.random_strength > 0.0 ? noise.adjustment(in.axes[a], b, ml) : 0.0;
        // Negative gains are floored at zero before the multiplier and noise is added after. Since
        // rank > NaN is false, a NaN rank is kept only when it is the first accepted triple, and
        // once kept nothing replaces it.
        const double rank = std::max(gain, 0.0) * m + n;
        if (!best || rank > best->rank) best = ScoredCandidate{rank, gain, in.axes[a], static_cast<std::uint8_t>(b), ml};
      }
    }
  }
  return best;
}

// Random inputs. Gradient and hessian cells are small multiples of 1/4, so
// equal gains (and so the tie order) come up often, also across the bin
// ranges of a long axis.
Inputs random_inputs(std::mt19937_64& rng) {
  // pick draws from [0, n) by modulo; coin is true with probability p.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto coin = [&](double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; };
  Inputs in;
  in.level = pick(4);
  if (coin(0.1)) in.level = 7;  // 128 leaves
  const std::size_t n_leaves = std::size_t{1} << in.level;
  const std::size_t n_axes = 1 + pick(5);
  std::size_t n_bins = 2 + pick(12);
  // Now and then axes long enough that a scan on several workers cuts them
  // into bin ranges.
  if (coin(0.08)) n_bins = 64 + pick(160);
  // Every cell starts at zero; cells skipped below stay empty.
  in.hist = *Hist::try_zeros(n_leaves, n_axes, n_bins);
  for (std::size_t a = 0; a < n_axes; ++a) {
    in.axes.push_back(static_cast<std::uint32_t>(pick(8)));  // repeats allowed
    // Up to n_bins - 1 data bins; sometimes none.
    in.n_data_bins.push_back(coin(0.1) ? 0 : 1 + pick(n_bins - 1));
  }
  const bool sparse = coin(0.5);
  for (std::size_t c = 0; c < in.hist.g.size(); ++c) {
    // Sparse draws empty about 40% of cells, so sides without rows occur and the floor's depth
    // rule is exercised.
    if (sparse && coin(0.4)) continue;  // an empty cell
    const std::uint32_t count = static_cast<std::uint32_t>(1 + pick(4));
    in.hist.count[c] = count;
    // g takes the 17 values -2, -1.75, ..., 2 and h the values 0, 0.25, ..., 2, so a zero hessian
    // can occur.
    in.hist.g[c] = 0.25 * (static_cast<double>(pick(17)) - 8.0);
    in.hist.h[c] = 0.25 * static_cast<double>(pick(9));
    in.hist.wsum[c] = coin(0.5) ? count : 0.5 * static_cast<double>(pick(7));
  }

  GrowParams& p = in.params;
  p.lambda = coin(0.3) ? 0.0 : 0.5 * static_cast<double>(1 + pick(3));
  p.learning_rate = coin(0.5) ? 1.0 : 0.3;
  // 3 and 6 fall on either side of the depth-4 floor rule.
  p.max_depth = static_cast<std::uint8_t>(coin(0.5) ? 3 : 6);
  if (coin(0.4)) p.max_delta_step = coin(0.5) ? 0.3 : 2.0;
  if (coin(0.4)) p.l1_leaf = coin(0.5) ? 0.25 : 1.0;
  if (coin(0.3)) p.min_split_gain = 0.25 * static_cast<double>(pick(3));
  if (coin(0.4)) {
    p.credibility.min_data_in_leaf = static_cast<std::uint32_t>(pick(6));
    p.credibility.min_sum_hessian_in_leaf = 0.25f * static_cast<float>(pick(4));
    p.credibility.min_weight_sum_in_leaf = 0.5f * static_cast<float>(pick(3));
  }
  if (coin(0.3)) {
    p.random_strength = coin(0.5) ? 0.05 : 1.0;
    p.seed = rng();
    p.round = static_cast<std::uint32_t>(pick(5));
  }
  if (coin(0.2)) in.hurdle = 0.25 * static_cast<double>(pick(6));
  if (coin(0.4)) {
    for (std::size_t a = 0; a < n_axes; ++a) {
      const double m1 = coin(0.5) ? 1.0 : 0.5 + 0.25 * static_cast<double>(pick(3));
      // m2 is either m1 itself or half of it.
      in.multipliers.push_back({m1, m1 * (coin(0.5) ? 1.0 : 0.5)});
    }
    if (coin(0.6)) {
      for (std::size_t a = 0; a < n_axes; ++a) {
        BinSet s;
        for (std::size_t b = 0; b < n_bins; ++b) s[b] = coin(0.4);
        in.realized.push_back(s);
      }
    }
  }
  if (coin(0.4)) {
    // Drawing from four values mixes constrained and other signs along a path.
    const std::uint8_t sign_choices[] = {0, 1, 255, 2};
    for (std::size_t a = 0; a < n_axes; ++a) in.candidate_signs.push_back(sign_choices[pick(4)]);
    MonotoneContext mc;
    for (std::size_t l = 0; l < in.level; ++l) {
      mc.level_signs[l] = sign_choices[pick(4)];
      // Earlier splits use the same eight ids as the candidate axes, so reused axes and
      // unreachable children come up.
      mc.splits[l] = Split{static_cast<std::uint32_t>(pick(8)), static_cast<std::uint8_t>(pick(n_bins)), coin(0.5)};
    }
    // The parent table covers only the first level splits, matching the leaves that exist at this
    // level.
    mc.parent_reach = monotone_reachable(std::span<const Split>(mc.splits.data(), in.level));
    in.monotone = mc;
  }
  if (in.monotone) in.monotone->candidate_signs = in.candidate_signs;
  return in;
}

TEST(BestLevelSplitOracle, MatchesANaiveScanOnRandomHistograms) {
  std::mt19937_64 rng(20240601);
  std::size_t found = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    const Inputs in = random_inputs(rng);
    SCOPED_TRACE(testing::Message() << "trial " << trial << " level " << in.level << " axes " << in.axes.size());
    const auto want = naive_scan(in);
    ASSERT_TRUE(IsOk(want));
    for (const int threads : {1, 4}) {
      tbb::task_arena arena(threads);
      // Starts as an error so a lambda that never ran fails the IsOk check.
      Result<std::optional<ScoredCandidate>> got = NrError::internal("not run");
      arena.execute([&] {
        got = best_level_split_scored(in.hist, in.axes, in.n_data_bins, in.params, in.multipliers, in.realized,
                                      in.monotone ? &*in.monotone : nullptr, in.level, in.hurdle);
      });
      ASSERT_TRUE(IsOk(got));
      ASSERT_EQ(got->has_value(), want->has_value());
      if (!want->has_value()) continue;
      const ScoredCandidate& g = **got;
      const ScoredCandidate& w = **want;
      EXPECT_EQ(g.axis, w.axis);
      EXPECT_EQ(g.bin_le, w.bin_le);
      EXPECT_EQ(g.missing_left, w.missing_left);
      // Compared as bits so that gains and ranks must match exactly, and two NaN ranks with the
      // same pattern count as equal.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(g.gain), std::bit_cast<std::uint64_t>(w.gain)) << g.gain << " " << w.gain;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(g.rank), std::bit_cast<std::uint64_t>(w.rank)) << g.rank << " " << w.rank;
    }
    // Trials that yield a candidate, checked against a floor of 500 out of 1500 below.
    found += want->has_value() ? 1 : 0;
  }
  // The draws must exercise the scan, not only its empty outcome.
  EXPECT_GT(found, 500u);
}

}  // namespace
}  // namespace norva::engine::split
