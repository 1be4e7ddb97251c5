#pragma once
// Minimal-variance row sampling (MVS) of one boosting round.
//
// Every candidate row gets a score from the size of its gradient and hessian.
// A threshold mu is chosen so that the inclusion probabilities
// p_r = min(s_r / mu, 1) sum to the planned sample size k; one systematic
// pass over the rows in ascending id then takes exactly k of them, each with
// the weight 1 / p_r, so that weighted sums over the sample estimate sums
// over all candidates. The pass starts at a point hashed from the seed and
// the round, so a sample depends only on (seed, round, candidates, scores).
//
//   scores sorted ascending:  s_0 <= s_1 <= ... <= s_{n-1}
//   mu_j = (s_0 + ... + s_j) / (j - (n - k) + 1)   for j >= n - k
//   mu   = mu_j at the first j that is last or has s_{j+1} >= mu_j
//
// The running sum is taken in that sorted order (ties by row id), which fixes
// mu to the bit.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/mod/config.hpp"
#include "core/error/error.hpp"
#include "core/loss/types.hpp"

namespace norva::engine::boost {

/// Row sampling switched on: the rate (finite, in (0, 1]) and the least sample size (>= 1).
struct MvsSettings {
  float rate = 1.0f;
  std::uint32_t min_rows = 1;
};

/// The config's row sampling: none without `subsample`.
inline std::optional<MvsSettings> mvs_settings(const Config& config) {
  if (!config.subsample) return std::nullopt;
  return MvsSettings{*config.subsample, config.mvs_min_rows};
}

/// The rows a round grows on.
struct RowSample {
  /// False: the candidate rows themselves, unweighted (`rows` and `weights` are empty).
  bool sampled = false;
  std::vector<std::uint32_t> rows;  ///< sampled rows, strictly ascending
  std::vector<double> weights;      ///< 1 / inclusion probability of each sampled row, >= 1

  /// The rows to grow on: the sample, or the candidates when nothing was sampled.
  std::span<const std::uint32_t> rows_or(std::span<const std::uint32_t> candidates) const {
    return sampled ? std::span<const std::uint32_t>(rows) : candidates;
  }
};

/// One candidate row with its score.
struct ScoredRow {
  double score;
  std::uint32_t row;
};

/// Buffers the sampler reuses from round to round; their contents are not kept.
struct MvsScratch {
  std::vector<ScoredRow> by_row;
  std::vector<ScoredRow> by_score;
};

/// The round's sample from one gradient pair (score hypot(g, h)), written into
/// `out` (whose buffers are reused).
Status sample_rows_into(const std::optional<MvsSettings>& mvs, const loss::GradHess& gh, std::uint64_t seed,
                        std::uint32_t round, std::span<const std::uint32_t> candidates, MvsScratch& scratch,
                        RowSample& out);

/// sample_rows_into with fresh buffers.
Result<RowSample> sample_rows(const std::optional<MvsSettings>& mvs, const loss::GradHess& gh, std::uint64_t seed,
                              std::uint32_t round, std::span<const std::uint32_t> candidates);

/// The same from one gradient pair per class (score sqrt of the sum over
/// classes of g² + h²); all candidates when there is no class.
Status mc_sample_rows_into(const std::optional<MvsSettings>& mvs, std::span<const loss::GradHess> classes,
                           std::uint64_t seed, std::uint32_t round, std::span<const std::uint32_t> candidates,
                           MvsScratch& scratch, RowSample& out);

/// mc_sample_rows_into with fresh buffers.
Result<RowSample> mc_sample_rows(const std::optional<MvsSettings>& mvs, std::span<const loss::GradHess> classes,
                                 std::uint64_t seed, std::uint32_t round, std::span<const std::uint32_t> candidates);

}  // namespace norva::engine::boost
