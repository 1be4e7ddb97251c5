#pragma once
// Validation holdouts: which rows a fit keeps out of its trees to judge early
// stopping and the end-of-fit re-anchoring.
//
// Rows are ranked by a hash key of (seed, row) alone and the lowest-ranked
// share of each stratum is held out, so a row's side depends only on the
// seed, its id and its stratum's size: never on generator state, thread
// count or the other rows' values. Shares are counted from the f32 fraction
// widened to f64 and rounded up, so 0.2 of 10 rows is 3 (0.2f lies slightly
// above 0.2), and at least one row of a ranked set stays in training.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/loss/types.hpp"

namespace norva::engine::boost {

/// One flag per row, true for a validation row. The flags are contiguous so
/// that the mask can be lent as a bool slice (a fit's fixed holdout, the
/// binning's holdout).
class HoldoutMask {
 public:
  HoldoutMask() = default;
  HoldoutMask(HoldoutMask&& other) noexcept;
  HoldoutMask& operator=(HoldoutMask&& other) noexcept;

  /// n flags, all false; an allocation failure is the internal error "{label} allocation failed".
  static Result<HoldoutMask> all_false(std::size_t n, std::string_view label);

  std::size_t size() const { return size_; }
  bool operator[](std::size_t i) const { return flags_[i]; }
  void set(std::size_t i) { flags_[i] = true; }
  std::span<const bool> flags() const { return {flags_.get(), size_}; }
  /// True when some row is a validation row.
  bool any() const;

  friend bool operator==(const HoldoutMask& a, const HoldoutMask& b);

 private:
  std::unique_ptr<bool[]> flags_;
  std::size_t size_ = 0;
};

/// Training rows and validation rows of a fit, both ascending.
struct RowSplit {
  std::vector<std::uint32_t> train;
  /// Absent: the fit has no validation rows and no early stopping.
  std::optional<std::vector<std::uint32_t>> validation;
};

/// The hash-ranked holdout of n rows, or none when `fraction` is unset.
/// With strata (one per row) each stratum of h >= 2 rows holds out its own
/// share and a stratum of one row holds out nothing.
Result<std::optional<HoldoutMask>> holdout_mask(std::uint32_t n, std::optional<float> fraction, std::uint64_t seed,
                                                std::optional<std::span<const std::uint32_t>> strata);

/// Early-stopping strata of a single-output objective: positive counts or
/// amounts (Poisson, Tweedie: y > 0) and positive labels (logistic: y >= 0.5)
/// form stratum 1, everything else (NaN included) stratum 0; the other
/// objectives are not stratified.
Result<std::optional<std::vector<std::uint32_t>>> es_strata_for_loss(loss::LossId loss, std::span<const float> y);

/// The split given by a caller's fixed mask (one flag per row); no true flag: no validation rows.
Result<RowSplit> split_rows_by_mask(std::uint32_t n, std::span<const bool> mask);

/// The split given by the carved share `fraction` (all rows train when it is unset).
Result<RowSplit> carve_validation_rows_stratified(std::uint32_t n, std::optional<float> fraction, std::uint64_t seed,
                                                  std::optional<std::span<const std::uint32_t>> strata);

/// Keeps positive sample weight on the training side. Validation rows without
/// positive weight are dropped. When no training row has positive weight a
/// carved share returns to training, while a fixed mask is refused.
Status ensure_validation_mass(RowSplit& split, std::span<const float> weights, bool fixed_mask);

/// The holdout inside one bootstrap bag: the bag's distinct rows are ranked by
/// position under the bag's own seed, and every copy of a drawn row follows
/// that row. One entry per entry of `rows` (draw order, repeats kept); none
/// when `fraction` is unset or the bag holds at most one distinct row.
/// `strata`, when given, covers every fit row.
Result<std::optional<HoldoutMask>> bootstrap_holdout_mask(std::span<const std::uint32_t> rows,
                                                          std::optional<float> fraction, std::uint64_t seed,
                                                          std::uint32_t bag,
                                                          std::optional<std::span<const std::uint32_t>> strata);

/// strata[r] for every r of `rows`, in list order.
Result<std::vector<std::uint32_t>> gather_strata(std::span<const std::uint32_t> strata,
                                                 std::span<const std::uint32_t> rows);

}  // namespace norva::engine::boost
