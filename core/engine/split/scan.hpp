#pragma once
// Level-wise split search: one split for every leaf of a level of an
// oblivious tree, chosen over a list of candidate axes.
//
// Every (axis, bin_le, missing side) triple is scored by the regularised
// second-order gain summed over the level's leaves:
//
//     gain = 0.5 × (Σ_k [side(left_k) + side(right_k)] − Σ_k side(total_k))
//
// Triples failing the minimum gain, the interaction hurdle, the leaf
// credibility floor or a monotone constraint are dropped; the rest are ranked
// by gain × table-budget multiplier + seeded noise.
//
// Selection order is fixed: candidates in list order, then ascending bin_le,
// then the missing rows on the right before the left; a later triple replaces
// the best only with a strictly greater rank (a NaN rank never wins).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/data/binned.hpp"
#include "core/engine/hist/hist.hpp"
#include "core/engine/hist/quantized.hpp"
#include "core/engine/mod/model.hpp"
#include "core/engine/split/budget.hpp"
#include "core/engine/split/monotone.hpp"
#include "core/engine/split/params.hpp"
#include "core/error/error.hpp"
#include "core/loss/types.hpp"

namespace norva::engine::split {

/// Seeded, symmetric split noise that decays with the round; a pure function
/// of (seed, level, round, axis, bin, side).
struct SplitNoise {
  std::uint64_t seed = 0;
  std::uint64_t level = 0;
  double strength = 0.0;
  std::uint32_t round = 0;

  double adjustment(std::uint32_t axis, std::uint64_t bin_le, bool missing_left) const;
};

/// The monotone state a scan tests candidates against.
struct MonotoneContext {
  std::span<const std::uint8_t> candidate_signs;  // per candidate position
  std::array<std::uint8_t, 8> level_signs{};      // the earlier levels' signs
  std::array<Split, 8> splits{};                  // the earlier levels' splits
  ReachTable parent_reach{};                      // reachability of the current leaves
};

/// The split scan over a built level histogram whose axis positions follow
/// `axes`. `multipliers` and `realized` are empty or hold one entry per
/// candidate.
Result<std::optional<ScoredCandidate>> best_level_split_scored(
    const Hist& hist, std::span<const std::uint32_t> axes, std::span<const std::size_t> n_data_bins,
    const GrowParams& params, std::span<const MultiplierPair> multipliers, std::span<const BinSet> realized,
    const MonotoneContext* monotone, std::size_t level, std::optional<double> hurdle);

/// The previous level's histogram with the axes it was built for.
struct ParentHist {
  const Hist* hist = nullptr;
  std::span<const std::uint32_t> axes;
};

/// Rows per current leaf in each fixed 8192-row chunk of a level's row list.
using ChunkLeafCounts = std::array<std::uint32_t, kMaxLeaves>;

/// Everything one level scan reads; all borrowed.
struct LevelContext {
  const data::BinnedMatrix& matrix;
  const loss::GradHess& grad_hess;
  const hist::QuantGradHess* quantized;  // present exactly for quantized histograms
  std::span<const std::uint32_t> rows;
  std::span<const std::uint8_t> leaf_map;  // current leaf of every row id
  std::size_t level;                       // splits chosen so far; 2^level leaves
  std::span<const std::uint32_t> candidate_axes;
  const GrowParams& params;
  std::span<const std::uint8_t> level_signs;
  std::span<const Split> splits;
  std::span<const std::uint32_t> split_axes;
  std::span<const float> weights;
  bool wsum_from_counts;
  std::optional<ParentHist> parent;
  std::optional<double> hurdle;
  hist::HistPool* hist_pool = nullptr;  // where the level histogram's buffers come from
  /// The rows' per-chunk leaf counts when the caller has them (the split of
  /// the previous level counts them as it assigns leaves); else counted here.
  std::span<const ChunkLeafCounts> chunk_leaf_counts = {};
  /// `rows` is 0, 1, ..., leaf_map.size() - 1: passes skip the row ids.
  bool rows_in_order = false;
};

/// The best candidate with the histogram it was found on.
struct LevelScan {
  ScoredCandidate best;
  Hist hist;
};

/// Builds the level's histogram (by sibling subtraction when it can) and scans
/// it. No candidate is not an error; an empty candidate list builds nothing.
/// Without a candidate the histogram goes back to the context's pool.
Result<std::optional<LevelScan>> scan_level_axes(const LevelContext& ctx);

}  // namespace norva::engine::split
