#pragma once
// The entry both boosting loops go through before their first round:
//
//   check_fit_entry   configuration -> fit spec -> matrix -> target length
//   (the K-class loop checks its class count and labels here)
//   open_fit_entry    weights -> [exposure offsets] -> monotone signs ->
//                     axis list -> training / validation rows
//
// Each step reports the first failure, so the loops keep one fixed order of
// checks; the single-output loop asks for offsets, the K-class loop does not.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/boost/sample/holdout.hpp"
#include "core/engine/mod/config.hpp"
#include "core/engine/mod/fit_inputs.hpp"
#include "core/error/error.hpp"

namespace norva::engine::boost {

/// What a loop settles before its first round.
struct FitEntry {
  std::size_t n_rows = 0;
  /// One offset ln(exposure) per row; only when asked for and an exposure is given.
  std::optional<std::vector<float>> offsets;
  std::vector<std::uint8_t> signs;  ///< one monotone sign per axis
  bool constrained = false;         ///< some axis has a sign
  std::vector<std::uint32_t> axes;  ///< 0..n_axes
  RowSplit split;

  /// The caller's weights, or 1.0 for every row when none were given.
  std::span<const float> weights() const { return given_weights ? *given_weights : std::span<const float>(unit_weights); }

  std::optional<std::span<const float>> given_weights;
  std::vector<float> unit_weights;
};

/// Config::validate, validate_fit_spec, validate_binned_matrix, then the
/// target length ("y len {} != n_rows {}").
Status check_fit_entry(const Config& config, const data::BinnedMatrix& matrix, std::size_t y_len,
                       const FitSpec& spec);

/// The weights ("weight len {} != n_rows {}"), the offsets when `with_offsets`,
/// the monotone signs, the axis list, and the rows: the fixed holdout of `spec`,
/// else the share `validation_fraction` carved per stratum of `strata`; then
/// positive weight is kept on the training side.
Result<FitEntry> open_fit_entry(const Config& config, const data::BinnedMatrix& matrix, const FitSpec& spec,
                                bool with_offsets, std::optional<std::span<const std::uint32_t>> strata);

}  // namespace norva::engine::boost
