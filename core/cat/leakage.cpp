/*
 * Computes the training encodings of one categorical channel so that no row is encoded with its
 * own target. Each scheme gathers per-level TrainingMoment values from CatRowTerm rows: a row with
 * w > 0 adds the mean wy/w at weight w, and other rows add nothing. From the same rows it derives
 * a prior and strength, then turns a level's moment into a value through encode_moment. The
 * ordered and leave-one-out schemes keep the prior in a TrainingPriorIndex that is updated one
 * level at a time, while KFold recomputes the prior for each fold directly. The string entry
 * points intern the labels first and then delegate to the id versions.
 */
#include "core/cat/leakage.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/cat/shrink.hpp"
#include "core/cat/training_prior.hpp"
#include "core/util/checked.hpp"
#include "core/util/mix.hpp"

namespace norva::cat {

namespace {

// Row hash inputs: row i mixes as (i * kRowMul) ^ seed ^ kDomain (^ p * kPermMul).
constexpr std::uint64_t kRowMul = util::kMixMulB;
constexpr std::uint64_t kDomain = 0xbcb9652190787c9dull;
constexpr std::uint64_t kPermMul = util::kGoldenGamma;
// Row indices are cast to u32, so at most 2^32 rows are accepted.
constexpr std::size_t kMaxRows = std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1;

// The statistic of a moment shrunk toward the prior, or the prior itself for
// a level without weight.
Result<float> encode_moment(const TrainingMoment& m, const training_prior::PriorStrength& ps) {
  // A level whose weight is zero, negative or NaN has no data of its own and takes the prior
  // exactly.
  if (!(m.w > 0.0)) return ps.prior;
  return shrunken_encoding(m.w * m.mean, m.w, ps.prior, ps.strength);
}

}  // namespace

namespace detail {

Result<std::vector<float>> ordered_training_encodings_ids(std::span<const std::uint32_t> level_ids,
                                                          std::size_t n_levels, std::span<const CatRowTerm> terms,
                                                          Smooth smooth, std::uint64_t seed, std::uint32_t n_perms) {
  // The check is repeated here because the detail entry can be called directly, and a zero count
  // would divide by zero when averaging.
  if (n_perms == 0) return NrError::invalid_config("Ordered target statistics require n_perms > 0");
  const std::size_t n = terms.size();
  if (n > kMaxRows) return NrError::invalid_input("too many categorical rows");
  NR_ASSIGN_OR_RETURN(std::vector<double> acc, util::try_alloc<double>(n, "ordered accumulators"));
  NR_ASSIGN_OR_RETURN(auto order,
                      (util::try_alloc<std::pair<std::uint64_t, std::uint32_t>>(n, "ordered row keys")));
  NR_ASSIGN_OR_RETURN(std::vector<TrainingMoment> moments,
                      util::try_alloc<TrainingMoment>(n_levels, "ordered level moments"));
  for (std::uint32_t p = 0; p < n_perms; ++p) {
    // Each permutation gets its own mix of the seed, so the orders differ across p but repeat for
    // the same seed and row count.
    const std::uint64_t perm_mix = seed ^ kDomain ^ (std::uint64_t{p} * kPermMul);
    for (std::size_t i = 0; i < n; ++i) {
      order[i] = {util::splitmix64((std::uint64_t{i} * kRowMul) ^ perm_mix), static_cast<std::uint32_t>(i)};
    }
    // Sorting the (hash, row) pairs yields the visit order. Equal hashes fall back to the row
    // index, so the order is deterministic.
    std::sort(order.begin(), order.end());
    std::fill(moments.begin(), moments.end(), TrainingMoment{});
    // The index starts empty for each permutation, so the prior is also built only from rows
    // already visited.
    NR_ASSIGN_OR_RETURN(auto index, training_prior::TrainingPriorIndex::create(n_levels));
    for (const auto& [key, row] : order) {
      if (row >= level_ids.size()) return NrError::internal("ordered id escaped");
      const std::uint32_t level = level_ids[row];
      if (level >= n_levels) return NrError::internal("ordered moment escaped");
      // The row is encoded before it joins its level: it sees only earlier rows.
      NR_ASSIGN_OR_RETURN(const auto ps, index.prior(smooth));
      NR_ASSIGN_OR_RETURN(const float enc, encode_moment(moments[level], ps));
      if (row >= acc.size()) return NrError::internal("ordered output escaped");
      acc[row] += static_cast<double>(enc);
      const CatRowTerm& t = terms[row];
      // A row without positive weight is still encoded but adds nothing to its level or to the
      // prior.
      if (t.w > 0.0) {
        moments[level].add(t.wy / t.w, t.w);
        NR_TRY(index.set(level, moments[level]));
      }
    }
  }
  std::vector<float> out(n);
  // Each row received exactly one encoding per permutation, so dividing the double sum by n_perms
  // gives their mean.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(acc[i] / static_cast<double>(n_perms));
  return out;
}

Result<std::vector<float>> loo_training_encodings_ids(std::span<const std::uint32_t> level_ids, std::size_t n_levels,
                                                      std::span<const CatRowTerm> terms, Smooth smooth) {
  // Rows past the shorter of terms and level_ids have no term; the final loop still encodes them,
  // using an empty moment.
  const std::size_t rows = std::min(terms.size(), level_ids.size());
  // Forward pass: each row keeps its level's moment over the earlier rows.
  NR_ASSIGN_OR_RETURN(std::vector<TrainingMoment> loo, util::try_alloc<TrainingMoment>(rows, "LOO row moments"));
  NR_ASSIGN_OR_RETURN(std::vector<TrainingMoment> full, util::try_alloc<TrainingMoment>(n_levels, "LOO level moments"));
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint32_t level = level_ids[i];
    if (level >= n_levels) return NrError::internal("LOO moment escaped");
    // The copy is taken before row i is added, so loo[i] holds only the earlier rows of the same
    // level.
    loo[i] = full[level];
    if (terms[i].w > 0.0) full[level].add(terms[i].wy / terms[i].w, terms[i].w);
  }
  // Backward pass: join the prefix with the moment of the later rows.
  {
    NR_ASSIGN_OR_RETURN(std::vector<TrainingMoment> suffix,
                        util::try_alloc<TrainingMoment>(n_levels, "LOO level moments"));
    for (std::size_t i = rows; i-- > 0;) {
      const std::uint32_t level = level_ids[i];
      if (level >= n_levels) return NrError::internal("LOO suffix escaped");
      // Joining the earlier and later rows of the level, neither of which includes row i, gives
      // the level's moment without row i. For example, a level with unit-weight targets 1, 3, 5
      // gives the middle row prefix {1} and suffix {5}, mean 3.
      loo[i] = TrainingMoment::join(loo[i], suffix[level]);
      if (terms[i].w > 0.0) suffix[level].add(terms[i].wy / terms[i].w, terms[i].w);
    }
  }
  NR_ASSIGN_OR_RETURN(auto index, training_prior::TrainingPriorIndex::create(n_levels));
  // The index starts with every level's full moment, so the prior for one row differs from the
  // full-data prior only in that row's level.
  for (std::size_t level = 0; level < n_levels; ++level) NR_TRY(index.set(level, full[level]));

  NR_ASSIGN_OR_RETURN(std::vector<float> out, util::try_alloc<float>(level_ids.size(), "LOO encodings"));
  for (std::size_t i = 0; i < level_ids.size(); ++i) {
    const std::uint32_t level = level_ids[i];
    if (level >= n_levels) return NrError::internal("LOO level escaped");
    const TrainingMoment m = i < rows ? loo[i] : TrainingMoment{};
    // The level stands in the index without this row while the row is encoded.
    NR_TRY(index.set(level, m));
    NR_ASSIGN_OR_RETURN(const auto ps, index.prior(smooth));
    NR_ASSIGN_OR_RETURN(out[i], encode_moment(m, ps));
    // Restoring the full moment before the next row keeps each row's prior missing only that row;
    // without it, removals would carry into later rows.
    NR_TRY(index.set(level, full[level]));
  }
  return out;
}

}  // namespace detail

Result<std::vector<float>> ordered_training_encodings(std::span<const std::string_view> pooled,
                                                      std::span<const CatRowTerm> terms, Smooth smooth,
                                                      std::uint64_t seed, std::uint32_t n_perms) {
  // Interning numbers levels in first-appearance order, and these ids index the per-level moment
  // arrays.
  if (n_perms == 0) return NrError::invalid_config("Ordered target statistics require n_perms > 0");
  NR_ASSIGN_OR_RETURN(InternedLevels levels, intern_levels(pooled));
  return detail::ordered_training_encodings_ids(levels.ids, levels.labels.size(), terms, smooth, seed, n_perms);
}

Result<std::vector<float>> loo_training_encodings(std::span<const std::string_view> pooled,
                                                  std::span<const CatRowTerm> terms, Smooth smooth) {
  NR_ASSIGN_OR_RETURN(InternedLevels levels, intern_levels(pooled));
  return detail::loo_training_encodings_ids(levels.ids, levels.labels.size(), terms, smooth);
}

Result<std::vector<float>> kfold_training_encodings(std::span<const std::uint32_t> level_ids, std::size_t n_levels,
                                                    std::span<const CatRowTerm> terms, Smooth smooth,
                                                    std::uint64_t seed, std::uint32_t k) {
  // With k = 1 every row would land in fold 0 and be encoded from no rows at all.
  if (k < 2) return NrError::invalid_config("KFold target statistics require k >= 2");
  const std::size_t n = terms.size();
  if (n > kMaxRows) return NrError::invalid_input("too many categorical rows");
  NR_ASSIGN_OR_RETURN(std::vector<std::uint32_t> fold, util::try_alloc<std::uint32_t>(n, "KFold folds"));
  for (std::size_t i = 0; i < n; ++i) {
    // Folds come from a seeded hash of the row index modulo k, so fold sizes are not exactly
    // balanced and some folds may be empty.
    fold[i] = static_cast<std::uint32_t>(util::splitmix64((std::uint64_t{i} * kRowMul) ^ seed ^ kDomain) % k);
  }
  NR_ASSIGN_OR_RETURN(std::vector<float> out, util::try_alloc<float>(n, "KFold encodings"));
  // A fold that receives no row changes nothing, so only the folds that occur
  // are visited (k may far exceed the row count).
  std::vector<std::uint32_t> used(fold);
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());

  const std::size_t rows = std::min(level_ids.size(), n);
  NR_ASSIGN_OR_RETURN(std::vector<TrainingMoment> moments, util::try_alloc<TrainingMoment>(n_levels, "KFold moments"));
  NR_ASSIGN_OR_RETURN(std::vector<float> level_enc, util::try_alloc<float>(n_levels, "KFold level encodings"));
  std::vector<detail::LevelStat> stats;
  for (const std::uint32_t f : used) {
    std::fill(moments.begin(), moments.end(), TrainingMoment{});
    for (std::size_t i = 0; i < rows; ++i) {
      // Moments come only from rows outside fold f.
      if (fold[i] == f) continue;
      const std::uint32_t level = level_ids[i];
      if (level >= n_levels) return NrError::internal("KFold moment escaped");
      if (terms[i].w > 0.0) moments[level].add(terms[i].wy / terms[i].w, terms[i].w);
    }
    // Prior: running weighted mean of the present levels' means, in level-id order.
    stats.clear();
    double total = 0.0;
    double pooled_mean = 0.0;
    double within = 0.0;
    for (const TrainingMoment& m : moments) {
      if (!(m.w > 0.0)) continue;
      stats.push_back({m.w, m.mean});
      total += m.w;
      // Incremental weighted mean. For example, level means 2 (w 1) and then 5 (w 2) give 2, then
      // 2 + (5 − 2)·2/3 = 4, which equals (2·1 + 5·2)/3.
      pooled_mean += (m.mean - pooled_mean) * m.w / total;
      // within sums each level's m2 field and is passed with the level stats to
      // batch_auto_strength when the strength is Auto.
      within += m.m2;
    }
    // If no level has weight in the other folds, the prior stays 0 with a fixed strength of 0.
    // encode_moment then returns 0 for every level.
    training_prior::PriorStrength ps{0.0f, Smooth::fixed(0.0f)};
    if (!stats.empty()) {
      ps.prior = static_cast<float>(pooled_mean);
      if (smooth.tag == Smooth::Tag::Fixed) {
        ps.strength = smooth;
      } else {
        const double m = detail::batch_auto_strength(stats, within, total, static_cast<double>(ps.prior));
        NR_ASSIGN_OR_RETURN(ps.strength, detail::auto_strength_to_smooth(m));
      }
    }
    // Each level is encoded once per fold, then copied to that fold's rows.
    for (std::size_t level = 0; level < n_levels; ++level) {
      NR_ASSIGN_OR_RETURN(level_enc[level], encode_moment(moments[level], ps));
    }
    for (std::size_t i = 0; i < rows; ++i) {
      if (fold[i] != f) continue;
      const std::uint32_t level = level_ids[i];
      if (level >= n_levels) return NrError::internal("KFold value escaped");
      if (i >= out.size()) return NrError::internal("KFold output escaped");
      out[i] = level_enc[level];
    }
  }
  return out;
}

}  // namespace norva::cat
