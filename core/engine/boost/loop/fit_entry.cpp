/*
 * Validates a fit's inputs and then settles what both loops need before the first round: a weight
 * source, optional exposure offsets, monotone signs, the axis list and the training/validation
 * split. check_fit_entry must succeed before open_fit_entry is called, because the latter relies
 * on the row count and target length already being checked.
 */
#include "core/engine/boost/loop/fit_entry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "core/data/bin.hpp"
#include "core/engine/boost/loop/round_settings.hpp"
#include "core/util/checked.hpp"

namespace norva::engine::boost {

Status check_fit_entry(const Config& config, const data::BinnedMatrix& matrix, std::size_t y_len,
                       const FitSpec& spec) {
  NR_TRY(config.validate());
  NR_TRY(validate_fit_spec(config, spec));
  NR_TRY(validate_binned_matrix(matrix));
  // The target must have exactly one value per matrix row, because every later array is indexed by
  // row id.
  if (y_len != matrix.n_rows) {
    return NrError::shape_mismatch(fmt::format("y len {} != n_rows {}", y_len, matrix.n_rows));
  }
  return {};
}

Result<FitEntry> open_fit_entry(const Config& config, const data::BinnedMatrix& matrix, const FitSpec& spec,
                                bool with_offsets, std::optional<std::span<const std::uint32_t>> strata) {
  FitEntry e;
  const std::size_t n = matrix.n_rows;
  e.n_rows = n;
  if (spec.weights) {
    if (spec.weights->size() != n) {
      return NrError::shape_mismatch(fmt::format("weight len {} != n_rows {}", spec.weights->size(), n));
    }
    // Only a view is kept, so the caller's weight array must outlive the entry.
    e.given_weights = spec.weights;
  } else {
    // Unit weights are owned by the entry. weights() rebuilds its view on each call, so moving the
    // entry keeps that view valid.
    NR_ASSIGN_OR_RETURN(e.unit_weights, util::try_alloc<float>(n, "unit weight", 1.0f));
  }
  // Offsets are built only when the loop asks for them and an exposure is given. The K-class loop
  // passes false here.
  if (with_offsets && spec.exposure) {
    NR_ASSIGN_OR_RETURN(std::vector<float> off, data::exposure::compute_offset(*spec.exposure, n));
    e.offsets = std::move(off);
  }

  const std::size_t n_axes = matrix.columns.size();
  NR_ASSIGN_OR_RETURN(e.signs, resolve_monotone(spec, n_axes));
  // constrained is false when every axis is kUnconstrained, which lets callers skip the monotone
  // code entirely.
  e.constrained = std::any_of(e.signs.begin(), e.signs.end(), [](std::uint8_t s) { return s != kUnconstrained; });
  if (n_axes > std::numeric_limits<std::uint32_t>::max()) return NrError::internal("more than u32::MAX features");
  NR_ASSIGN_OR_RETURN(e.axes, util::try_alloc<std::uint32_t>(n_axes, "axis list"));
  // Fills the axes with 0, 1, …, n_axes − 1; the check above makes each index fit a u32.
  std::iota(e.axes.begin(), e.axes.end(), std::uint32_t{0});

  // The matrix's row count is a u32, so every row id below fits one.
  const auto n_u32 = static_cast<std::uint32_t>(n);
  if (spec.fixed_holdout) {
    NR_ASSIGN_OR_RETURN(e.split, split_rows_by_mask(n_u32, *spec.fixed_holdout));
  } else {
    // Without a fixed holdout, a validation_fraction share is carved by seed. When strata are
    // given, the share is carved within each stratum.
    NR_ASSIGN_OR_RETURN(e.split, carve_validation_rows_stratified(n_u32, config.validation_fraction, spec.seed, strata));
  }
  // Runs after the split because it needs the final training and validation row lists together
  // with the weights.
  NR_TRY(ensure_validation_mass(e.split, e.weights(), spec.fixed_holdout.has_value()));
  return e;
}

}  // namespace norva::engine::boost
