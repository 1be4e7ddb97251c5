#pragma once
// The rows a caller hands a single-output fit, checked once and named by
// their place in the caller's lists, before any holdout is split, bag drawn
// or fold dealt. The checks inside each bag, holdout part or fold see only
// the rows they draw: a bad row they miss would be accepted or refused by
// the seed, and one they catch would be named by its place in the draw.

#include <optional>
#include <span>

#include "core/error/error.hpp"
#include "core/loss/loss.hpp"

namespace norva::fit {

/// Every row, in the order the fit itself checks them: the weights (finite,
/// >= 0, some > 0), the exposures (finite, > 0), then each target as the
/// loss's starting score reads it (finite, then in the objective's domain),
/// and with `log_mean_encoded` (categorical columns whose mean channel
/// encodes ln y) each target above zero as well. A weight or exposure list of
/// another length than y is not read: the shape checks that follow name it.
Status check_design_rows(const loss::Loss& loss, std::span<const float> y,
                         std::optional<std::span<const float>> weight,
                         std::optional<std::span<const float>> exposure, bool log_mean_encoded);

}  // namespace norva::fit
