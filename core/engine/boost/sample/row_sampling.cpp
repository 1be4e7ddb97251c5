/*
 * Performs MVS row sampling for one boosting round. sample_rows_into and mc_sample_rows_into bind
 * a scoring function and hand it to sample_rows_by_norm. That function works out k, scores the
 * candidates into scratch.by_row and calls draw_sample. draw_sample gets mu from
 * inclusion_threshold, sorts by_row by id and makes the systematic pass into out. The _into forms
 * reuse the caller's scratch and output buffers across rounds, and the other two forms wrap them
 * with fresh buffers.
 */
#include "core/engine/boost/sample/row_sampling.hpp"

#include <algorithm>
#include <cmath>

#include "core/engine/boost/sample/draw_hash.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine::boost {
namespace {

// Scores below this count as this, so that a row with zero gradient and
// hessian still has a positive inclusion probability.
constexpr double kMinScore = 1e-12;

// The planned sample size, or n when the round keeps every candidate.
std::size_t planned_size(const MvsSettings& mvs, std::size_t n) {
  // Example: rate 0.5, min_rows 3, n = 4 gives ceil(2.0) = 2, then raised to 3 and capped at 4, so
  // k = 3. A rate of 1 gives k = n.
  const double want = std::ceil(static_cast<double>(mvs.rate) * static_cast<double>(n));
  std::uint64_t k = util::saturating_cast<std::uint64_t>(want);
  k = std::min<std::uint64_t>(std::max<std::uint64_t>(k, mvs.min_rows), n);
  return static_cast<std::size_t>(std::max<std::uint64_t>(k, 1));
}

// clear keeps the vectors' capacity for the next round.
void keep_all(RowSample& out) {
  out.sampled = false;
  out.rows.clear();
  out.weights.clear();
}

Status bad_norm() { return NrError::invalid_input("MVS requires finite gradient norms"); }

Status score_single(const loss::GradHess& gh, std::span<const std::uint32_t> candidates, std::vector<ScoredRow>& out) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::uint32_t r = candidates[i];
    if (r >= gh.g.size()) return NrError::internal("MVS row escaped gradients");
    if (r >= gh.h.size()) return NrError::internal("MVS row escaped hessians");
    // The f32 gradient and hessian are widened, and hypot takes their norm. A NaN or infinite norm
    // fails the round.
    const double s = std::hypot(static_cast<double>(gh.g[r]), static_cast<double>(gh.h[r]));
    if (!std::isfinite(s)) return bad_norm();
    out[i] = {std::max(s, kMinScore), r};
  }
  return {};
}

Status score_classes(std::span<const loss::GradHess> classes, std::span<const std::uint32_t> candidates,
                     std::vector<ScoredRow>& out) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::uint32_t r = candidates[i];
    double sum = 0.0;
    for (const loss::GradHess& gh : classes) {
      if (r >= gh.g.size()) return NrError::internal("multiclass MVS row escaped gradients");
      if (r >= gh.h.size()) return NrError::internal("multiclass MVS row escaped hessians");
      const double g = gh.g[r];
      const double h = gh.h[r];
      const double gg = g * g;
      const double hh = h * h;
      // Squares are summed over every class, then the root is taken once per row.
      sum += gg + hh;
    }
    const double s = std::sqrt(sum);
    if (!std::isfinite(s)) return bad_norm();
    out[i] = {std::max(s, kMinScore), r};
  }
  return {};
}

bool score_less(const ScoredRow& a, const ScoredRow& b) {
  // Ties are broken by row id, so the sorted order is total and the summation order is fixed.
  return a.score != b.score ? a.score < b.score : a.row < b.row;
}

// The threshold mu that makes the inclusion probabilities sum to k. The
// scores are sorted in place (ascending, ties by row id) and summed in that
// order.
Result<double> inclusion_threshold(std::vector<ScoredRow>& sorted, std::size_t k) {
  util::parallel_sort(sorted.begin(), sorted.end(), score_less);
  const std::size_t n = sorted.size();
  // Only the k largest scores can reach probability 1, so mu_j is tried from index n - k on.
  // Example: scores {1,1,1,10} with k = 2 reach j = 2 with sum 3, so mu = 3. Since 10 >= 3 the
  // loop stops, and p = 1/3, 1/3, 1/3, 1 sums to 2.
  const std::size_t first = n - k;
  double sum = 0.0;
  double mu = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    sum += sorted[j].score;
    if (j < first) continue;
    mu = sum / static_cast<double>(j - first + 1);
    if (j + 1 == n || sorted[j + 1].score >= mu) break;
  }
  // Every score is at least kMinScore, so a valid mu is positive and finite.
  if (!(std::isfinite(mu) && mu > 0.0)) return NrError::internal("MVS inclusion threshold is invalid");
  return mu;
}

// Samples k of the scored candidates (scratch.by_row, in candidate order).
Status draw_sample(MvsScratch& scratch, std::size_t k, std::uint64_t seed, std::uint32_t round, RowSample& out) {
  std::vector<ScoredRow>& by_row = scratch.by_row;
  const std::size_t n = by_row.size();
  // The scores are copied so by_row keeps candidate order until the row sort below.
  NR_TRY(util::try_reserve(scratch.by_score, n, "MVS score"));
  scratch.by_score.assign(by_row.begin(), by_row.end());
  NR_ASSIGN_OR_RETURN(const double mu, inclusion_threshold(scratch.by_score, k));

  // The systematic pass walks the rows by ascending id, whatever the order
  // of the candidate list.
  const auto row_less = [](const ScoredRow& a, const ScoredRow& b) { return a.row < b.row; };
  if (!std::is_sorted(by_row.begin(), by_row.end(), row_less)) {
    util::parallel_sort(by_row.begin(), by_row.end(), row_less);
  }

  out.sampled = true;
  out.rows.clear();
  out.weights.clear();
  NR_TRY(util::try_reserve(out.rows, k, "MVS sample rows"));
  NR_TRY(util::try_reserve(out.weights, k, "MVS sample weights"));
  // u is the pass's first point. Each taken row moves it on by one, so a row is taken each time
  // the running total of probabilities crosses the next point.
  double u = unit_interval(draw_key(seed ^ kRowDrawPurpose, round, 0));
  double total = 0.0;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = std::min(by_row[i].score / mu, 1.0);
    // The last row closes the total at exactly k, so rounding in the running
    // sum cannot leave the sample short.
    total = i + 1 == n ? static_cast<double>(k) : total + p;
    if (total > u && taken < k) {
      out.rows.push_back(by_row[i].row);
      // The weight is the inverse inclusion probability, so a row with p = 1 gets weight 1.
      out.weights.push_back(1.0 / p);
      u += 1.0;
      ++taken;
    }
  }
  // Anything other than exactly k taken rows is reported as an internal error.
  if (taken != k) return NrError::internal("MVS draw missed its fixed sample size");
  return {};
}

// The shared procedure; `score` fills scratch.by_row in candidate order.
template <class Score>
Status sample_rows_by_norm(const std::optional<MvsSettings>& mvs, Score&& score, std::uint64_t seed,
                           std::uint32_t round, std::span<const std::uint32_t> candidates, MvsScratch& scratch,
                           RowSample& out) {
  const std::size_t n = candidates.size();
  // With sampling off or no candidates, the round uses every candidate unweighted.
  if (!mvs || n == 0) {
    keep_all(out);
    return {};
  }
  const std::size_t k = planned_size(*mvs, n);
  // When the plan keeps every row, no scoring or draw takes place.
  if (k == n) {
    keep_all(out);
    return {};
  }
  NR_TRY(util::try_reserve(scratch.by_row, n, "MVS score"));
  // by_row is resized so the scorer can write out[i] by candidate index.
  scratch.by_row.resize(n);
  NR_TRY(score(candidates, scratch.by_row));
  return draw_sample(scratch, k, seed, round, out);
}

}  // namespace

Status sample_rows_into(const std::optional<MvsSettings>& mvs, const loss::GradHess& gh, std::uint64_t seed,
                        std::uint32_t round, std::span<const std::uint32_t> candidates, MvsScratch& scratch,
                        RowSample& out) {
  const auto score = [&](std::span<const std::uint32_t> c, std::vector<ScoredRow>& s) {
    return score_single(gh, c, s);
  };
  return sample_rows_by_norm(mvs, score, seed, round, candidates, scratch, out);
}

Result<RowSample> sample_rows(const std::optional<MvsSettings>& mvs, const loss::GradHess& gh, std::uint64_t seed,
                              std::uint32_t round, std::span<const std::uint32_t> candidates) {
  MvsScratch scratch;
  RowSample out;
  NR_TRY(sample_rows_into(mvs, gh, seed, round, candidates, scratch, out));
  return out;
}

Status mc_sample_rows_into(const std::optional<MvsSettings>& mvs, std::span<const loss::GradHess> classes,
                           std::uint64_t seed, std::uint32_t round, std::span<const std::uint32_t> candidates,
                           MvsScratch& scratch, RowSample& out) {
  // With no classes there is nothing to score, so every candidate is kept.
  if (classes.empty()) {
    keep_all(out);
    return {};
  }
  const auto score = [&](std::span<const std::uint32_t> c, std::vector<ScoredRow>& s) {
    return score_classes(classes, c, s);
  };
  return sample_rows_by_norm(mvs, score, seed, round, candidates, scratch, out);
}

Result<RowSample> mc_sample_rows(const std::optional<MvsSettings>& mvs, std::span<const loss::GradHess> classes,
                                 std::uint64_t seed, std::uint32_t round, std::span<const std::uint32_t> candidates) {
  MvsScratch scratch;
  RowSample out;
  NR_TRY(mc_sample_rows_into(mvs, classes, seed, round, candidates, scratch, out));
  return out;
}

}  // namespace norva::engine::boost
