#pragma once
// Intercept re-anchoring of a single-output bank: one shift of f0 so that,
// on the given rows, the weighted total of the predictions matches the
// weighted total of the observations.
//
//   log link    shift = ln(Σ w·y / Σ w·μ),  μ = inverse link of f32(score) + offset
//               (0 unless both sums are > 0; NaN sums give 0 too)
//   logit link  the engine's bisection delta on the f32-narrowed scores
//   identity    never re-anchored by the callers
//
// Sums are f64, in row order, from 0: the shift does not depend on threads.
// The bank operations change f0 only, and only once every step succeeded.

#include <optional>
#include <span>

#include "core/cat/types.hpp"
#include "core/data/binned.hpp"
#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"
#include "core/loss/loss.hpp"

namespace norva::prune {

/// The log-link shift of raw scores the caller already has. A row without a
/// weight fails with "reanchor w out of range", then one without a target
/// with "reanchor y out of range"; an offset shorter than the scores counts
/// as 0 past its end.
Result<double> reanchor_shift(std::span<const double> raw, std::span<const float> y, std::span<const float> w,
                              std::optional<std::span<const float>> offset, const loss::Loss& loss);

/// Scores `bank` on x and adds reanchor_shift of those scores to its f0.
Status reanchor_log_link(explain::TableBank& bank, std::span<const cat::CatEncoder> encoders,
                         const data::BinnedMatrix& x, std::span<const float> y, std::span<const float> w,
                         std::optional<std::span<const float>> offset, const loss::Loss& loss);

/// Scores `bank` on x and adds the logit-link bisection delta to its f0. An
/// offset must cover every row of x.
Status reanchor_logit_link(explain::TableBank& bank, std::span<const cat::CatEncoder> encoders,
                           const data::BinnedMatrix& x, std::span<const float> y, std::span<const float> w,
                           std::optional<std::span<const float>> offset);

/// The f64 scores narrowed to the nearest f32, as the logit re-anchoring and
/// the monotone repair read them; a failed allocation is the error.
Result<std::vector<float>> narrow_scores(std::span<const double> scores);

}  // namespace norva::prune
