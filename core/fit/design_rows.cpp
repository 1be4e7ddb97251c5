/*
 * Runs the single-output per-row checks in a fixed order and returns the first failure: weights,
 * then exposures, then the loss's own target checks, then, when ln y is encoded, that each target
 * is above zero.
 */
#include "core/fit/design_rows.hpp"

#include "core/cat/levels.hpp"
#include "core/data/bin.hpp"
#include "core/data/grid.hpp"

namespace norva::fit {

Status check_design_rows(const loss::Loss& loss, std::span<const float> y,
                         std::optional<std::span<const float>> weight,
                         std::optional<std::span<const float>> exposure, bool log_mean_encoded) {
  const std::size_t n = y.size();
  // Lengths that differ from y return success here, so the later shape checks report them instead.
  if ((weight && weight->size() != n) || (exposure && exposure->size() != n)) return {};
  if (weight) NR_TRY(data::check_sample_weights(*weight));
  if (exposure) NR_TRY(data::exposure::check_entries(*exposure));
  NR_TRY(loss.check_targets(y));
  if (log_mean_encoded) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!(y[i] > 0.0f)) return cat::log_mean_target_error(i, y[i]);
    }
  }
  return {};
}

}  // namespace norva::fit
