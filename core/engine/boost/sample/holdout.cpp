/*
 * Builds validation holdouts and turns them into train and validation row lists. holdout_mask
 * allocates an all-false mask, then ranks rows by hash key, either all together or stratum by
 * stratum, and flags the lowest share. carve_validation_rows_stratified and split_rows_by_mask
 * turn a mask into a RowSplit through split_by_flags. ensure_validation_mass then adjusts that
 * split against the sample weights. bootstrap_holdout_mask runs the same ranking over a bag's
 * distinct rows and spreads each row's flag to all of its copies.
 */
#include "core/engine/boost/sample/holdout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "core/engine/boost/sample/draw_hash.hpp"
#include "core/engine/boost/sample/rows.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"

namespace norva::engine::boost {

// The source is left with a null array and size 0, so its flags() span is empty and never points
// past a null pointer.
HoldoutMask::HoldoutMask(HoldoutMask&& other) noexcept
    : flags_(std::move(other.flags_)), size_(std::exchange(other.size_, 0)) {}

HoldoutMask& HoldoutMask::operator=(HoldoutMask&& other) noexcept {
  flags_ = std::move(other.flags_);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

Result<HoldoutMask> HoldoutMask::all_false(std::size_t n, std::string_view label) {
  HoldoutMask mask;
  if (n > 0) {
    // The trailing () value-initialises the array, so every flag starts false. With nothrow, a
    // failed allocation yields null, which becomes an error instead of an exception. For n = 0 the
    // pointer stays null.
    mask.flags_.reset(new (std::nothrow) bool[n]());
    if (!mask.flags_) return NrError::internal(fmt::format("{} allocation failed", label));
  }
  mask.size_ = n;
  return mask;
}

bool HoldoutMask::any() const { return std::any_of(flags_.get(), flags_.get() + size_, [](bool f) { return f; }); }

// std::ranges::equal also compares lengths, so masks of different sizes are unequal and two empty
// masks are equal.
bool operator==(const HoldoutMask& a, const HoldoutMask& b) {
  return std::ranges::equal(a.flags(), b.flags());
}

namespace {

// Validation rows among h ranked rows: ceil(h × fraction) with the fraction
// widened first, at least 1, and at most h - 1 so that training keeps a row.
std::uint64_t share_count(std::uint64_t h, float fraction) {
  // Callers only pass h >= 2, so h - 1 is at least 1. Example: h = 2 with fraction 0.9 gives
  // ceil(1.8) = 2, capped to 1.
  const double want = std::ceil(static_cast<double>(h) * static_cast<double>(fraction));
  const auto k = util::saturating_cast<std::uint64_t>(want);
  // A fraction of 0 still holds out one row.
  if (k == 0) return 1;
  return std::min(k, h - 1);
}

// The key of ranked index i. The map i -> key is a bijection on 64-bit
// values (an odd multiplier, a fixed xor and the invertible finaliser), so
// distinct indices never share a key and "first k by (key, index)" is simply
// "the k smallest keys".
std::uint64_t rank_key(std::uint64_t base, std::uint64_t i) { return draw_key(base, 0, i); }

// nth_element puts the k-th smallest key at k - 1. Keys are distinct, so exactly k rows have a key
// at or below it. Keys are recomputed in the second loop because the keys vector has been
// reordered.
Status mark_unstratified(HoldoutMask& mask, std::uint32_t n, float fraction, std::uint64_t base) {
  const std::uint64_t k = share_count(n, fraction);
  NR_ASSIGN_OR_RETURN(std::vector<std::uint64_t> keys, util::try_alloc<std::uint64_t>(n, "holdout ranking"));
  for (std::uint32_t i = 0; i < n; ++i) keys[i] = rank_key(base, i);
  const auto kth = keys.begin() + static_cast<std::ptrdiff_t>(k - 1);
  std::nth_element(keys.begin(), kth, keys.end());
  const std::uint64_t threshold = *kth;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (rank_key(base, i) > threshold) continue;
    if (i >= mask.size()) return NrError::internal("holdout row escaped mask");
    mask.set(i);
  }
  return {};
}

// A row with its stratum and rank key. Sorting these makes each stratum a contiguous run in key
// order.
struct StratumEntry {
  std::uint32_t stratum;
  std::uint32_t row;
  std::uint64_t key;
};

Status mark_stratified(HoldoutMask& mask, std::span<const std::uint32_t> strata, float fraction, std::uint64_t base) {
  const std::size_t n = strata.size();
  NR_ASSIGN_OR_RETURN(std::vector<StratumEntry> entries,
                      util::try_alloc<StratumEntry>(n, "stratified holdout ranking"));
  for (std::size_t r = 0; r < n; ++r) entries[r] = {strata[r], static_cast<std::uint32_t>(r), rank_key(base, r)};
  // Keys are distinct, so (stratum, key) is a total order.
  std::sort(entries.begin(), entries.end(), [](const StratumEntry& a, const StratumEntry& b) {
    return a.stratum != b.stratum ? a.stratum < b.stratum : a.key < b.key;
  });
  // Walks the sorted runs one stratum at a time and flags the first k entries of each run.
  // Example: strata {0,0,1,1,1} with fraction 0.5 holds out 1 of stratum 0 (ceil(1.0) capped at 1)
  // and 2 of stratum 1 (ceil(1.5) = 2, cap 2).
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = start + 1;
    while (end < n && entries[end].stratum == entries[start].stratum) ++end;
    const std::size_t h = end - start;
    // A stratum of a single row holds out nothing, since share_count would otherwise leave it with
    // no training row.
    if (h >= 2) {
      const std::uint64_t k = share_count(h, fraction);
      for (std::size_t p = start; p < start + k; ++p) {
        if (entries[p].row >= mask.size()) return NrError::internal("stratified holdout row escaped mask");
        mask.set(entries[p].row);
      }
    }
    start = end;
  }
  return {};
}

}  // namespace

Result<std::optional<HoldoutMask>> holdout_mask(std::uint32_t n, std::optional<float> fraction, std::uint64_t seed,
                                                std::optional<std::span<const std::uint32_t>> strata) {
  // An unset fraction means no holdout at all. It is checked before the row count, so it is never
  // an error.
  if (!fraction) return std::optional<HoldoutMask>();
  // share_count needs at least one row on each side.
  if (n < 2) return NrError::invalid_config("validation_fraction requires at least two rows");
  if (strata && strata->size() != n) {
    return NrError::shape_mismatch(fmt::format("holdout strata len {} != n_rows {}", strata->size(), n));
  }
  NR_ASSIGN_OR_RETURN(HoldoutMask mask, HoldoutMask::all_false(n, "holdout mask"));
  // The purpose constant is folded into the seed before ranking. The bootstrap path passes its
  // derived bag seed through this same step.
  const std::uint64_t base = seed ^ kHoldoutPurpose;
  if (strata) {
    NR_TRY(mark_stratified(mask, *strata, *fraction, base));
  } else {
    NR_TRY(mark_unstratified(mask, n, *fraction, base));
  }
  return std::optional<HoldoutMask>(std::move(mask));
}

Result<std::optional<std::vector<std::uint32_t>>> es_strata_for_loss(loss::LossId loss, std::span<const float> y) {
  using R = std::optional<std::vector<std::uint32_t>>;
  bool logistic = false;
  switch (loss) {
    case loss::LossId::SquaredError:
    case loss::LossId::Gamma:
    case loss::LossId::Softmax:
      return R();
    case loss::LossId::Logistic:
      logistic = true;
      break;
    case loss::LossId::Poisson:
    case loss::LossId::Tweedie:
      break;
  }
  NR_ASSIGN_OR_RETURN(std::vector<std::uint32_t> strata, util::try_alloc<std::uint32_t>(y.size(), "holdout strata"));
  // Comparisons with NaN are false, so a NaN target lands in stratum 0.
  if (logistic) {
    // Logistic labels split at 0.5. Every other stratified objective splits at zero.
    for (std::size_t i = 0; i < y.size(); ++i) strata[i] = y[i] >= 0.5f ? 1u : 0u;
  } else {
    for (std::size_t i = 0; i < y.size(); ++i) strata[i] = y[i] > 0.0f ? 1u : 0u;
  }
  return R(std::move(strata));
}

namespace {

// Rows whose flag is true into `validation`, the others into `train`, both ascending.
Status split_by_flags(std::span<const bool> flags, RowSplit& out) {
  // Validation rows are counted first so both lists can be reserved at their exact sizes.
  const std::size_t n_val = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));
  std::vector<std::uint32_t> validation;
  NR_TRY(util::try_reserve(out.train, flags.size() - n_val, "training rows"));
  NR_TRY(util::try_reserve(validation, n_val, "validation rows"));
  for (std::size_t r = 0; r < flags.size(); ++r) {
    (flags[r] ? validation : out.train).push_back(static_cast<std::uint32_t>(r));
  }
  out.validation = std::move(validation);
  return {};
}

// A row past the weight list counts as having no positive weight.
bool positive_weight(std::span<const float> weights, std::uint32_t r) { return r < weights.size() && weights[r] > 0.0f; }

}  // namespace

Result<RowSplit> split_rows_by_mask(std::uint32_t n, std::span<const bool> mask) {
  if (mask.size() != n) {
    return NrError::shape_mismatch(fmt::format("fixed_holdout len {} != n_rows {}", mask.size(), n));
  }
  RowSplit split;
  NR_TRY(split_by_flags(mask, split));
  // split_by_flags always sets validation, so it is dropped here when empty, which leaves the fit
  // without early stopping.
  if (split.validation->empty()) split.validation.reset();
  return split;
}

Result<RowSplit> carve_validation_rows_stratified(std::uint32_t n, std::optional<float> fraction, std::uint64_t seed,
                                                  std::optional<std::span<const std::uint32_t>> strata) {
  NR_ASSIGN_OR_RETURN(std::optional<HoldoutMask> mask, holdout_mask(n, fraction, seed, strata));
  RowSplit split;
  if (!mask) {
    // With no holdout, every row trains, in id order, and validation stays absent.
    NR_ASSIGN_OR_RETURN(split.train, util::try_alloc<std::uint32_t>(n, "training rows"));
    for (std::uint32_t r = 0; r < n; ++r) split.train[r] = r;
    return split;
  }
  // Only the first n flags are split, so a mask shorter than n is refused.
  if (mask->size() < n) return NrError::internal("holdout row escaped final mask");
  // A mask without a true flag leaves an empty validation list here, which
  // ensure_validation_mass drops.
  NR_TRY(split_by_flags(mask->flags().first(n), split));
  return split;
}

Status ensure_validation_mass(RowSplit& split, std::span<const float> weights, bool fixed_mask) {
  // Checks whether any training row carries positive weight, which decides the branch below.
  const bool train_has_mass =
      std::any_of(split.train.begin(), split.train.end(), [&](std::uint32_t r) { return positive_weight(weights, r); });
  if (train_has_mass) {
    // A validation list with no positive weight is dropped, so the fit then runs without early
    // stopping.
    if (split.validation && std::none_of(split.validation->begin(), split.validation->end(),
                                         [&](std::uint32_t r) { return positive_weight(weights, r); })) {
      split.validation.reset();
    }
    return {};
  }
  // A caller's fixed mask is never moved, so a weightless training side is reported to the caller.
  if (fixed_mask) return NrError::invalid_input("training partition has no positive sample weight");
  // A carved share must not leave training without mass: every row trains and
  // the fit runs without early stopping.
  if (split.validation) {
    const std::size_t mid = split.train.size();
    NR_TRY(util::try_reserve(split.train, mid + split.validation->size(), "training rows"));
    split.train.insert(split.train.end(), split.validation->begin(), split.validation->end());
    // Both lists are ascending, so appending and merging restores one ascending list. Example:
    // train {4} plus validation {1,7} becomes {4,1,7}, then {1,4,7}.
    std::inplace_merge(split.train.begin(), split.train.begin() + static_cast<std::ptrdiff_t>(mid), split.train.end());
    split.validation.reset();
  }
  return {};
}

Result<std::optional<HoldoutMask>> bootstrap_holdout_mask(std::span<const std::uint32_t> rows,
                                                          std::optional<float> fraction, std::uint64_t seed,
                                                          std::uint32_t bag,
                                                          std::optional<std::span<const std::uint32_t>> strata) {
  using R = std::optional<HoldoutMask>;
  if (!fraction) return R();
  NR_ASSIGN_OR_RETURN(std::vector<std::uint32_t> distinct,
                      util::try_alloc<std::uint32_t>(rows.size(), "bootstrap holdout rows"));
  // Sorting and deduplicating gives the bag's distinct rows. Example: draws {5,2,5,9} give
  // {2,5,9}.
  std::copy(rows.begin(), rows.end(), distinct.begin());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // A bag of one distinct row cannot keep a row on each side, so it has no holdout.
  if (distinct.size() <= 1) return R();
  if (distinct.size() > std::numeric_limits<std::uint32_t>::max()) {
    return NrError::internal("bootstrap bag distinct rows exceed u32");
  }
  std::optional<std::vector<std::uint32_t>> distinct_strata;
  if (strata) {
    // Strata are looked up by row id, in the order of the distinct list, so they line up with the
    // ranked positions.
    NR_ASSIGN_OR_RETURN(distinct_strata, gather_strata(*strata, distinct));
  }
  // The bag's own seed; the ranked index is the position among the bag's
  // distinct rows, not the row id.
  const std::uint64_t bag_seed = draw_key(seed ^ kRowDrawPurpose, bag, 0);
  std::optional<std::span<const std::uint32_t>> ranked_strata;
  if (distinct_strata) ranked_strata = *distinct_strata;
  NR_ASSIGN_OR_RETURN(R by_position,
                      holdout_mask(static_cast<std::uint32_t>(distinct.size()), fraction, bag_seed, ranked_strata));
  // fraction is set and the distinct count is at least 2, so a mask of that size is expected here.
  if (!by_position || by_position->size() != distinct.size()) {
    return NrError::internal("bootstrap holdout mask lost its rows");
  }
  NR_ASSIGN_OR_RETURN(HoldoutMask out, HoldoutMask::all_false(rows.size(), "bootstrap holdout mask"));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // lower_bound finds each drawn row's position in the distinct list, so all copies read the
    // same flag. With {5,2,5,9} the positions are 1, 0, 1, 2.
    const auto pos = static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), rows[i]) -
                                              distinct.begin());
    if ((*by_position)[pos]) out.set(i);
  }
  return R(std::move(out));
}

Result<std::vector<std::uint32_t>> gather_strata(std::span<const std::uint32_t> strata,
                                                 std::span<const std::uint32_t> rows) {
  // An id past strata is the internal error "train_idx row escaped strata".
  return gather(strata, rows, "gathered strata", "train_idx row escaped strata");
}

}  // namespace norva::engine::boost
