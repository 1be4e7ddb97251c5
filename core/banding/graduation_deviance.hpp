#pragma once
// The yardstick of the graduation guard: the weighted deviance of the
// model's own loss, one term per row, summed in row order.
//
//   mu = exposure × prediction       (exposure 1 when there is none)
//   term = weight × d(y, mu)
//
// Losses whose deviance needs a positive mean (logistic, Poisson, Gamma,
// Tweedie) floor mu at 1e-12 first; squared error compares y with mu as it
// stands, negative predictions included.

#include <optional>
#include <span>

#include "core/error/error.hpp"
#include "core/loss/types.hpp"

namespace norva::banding {

/// The smallest mean a positive-mean deviance sees.
inline constexpr double kDevianceMuFloor = 1e-12;

/// One row's weighted deviance term under `tag`'s loss, in f64.
double graduation_deviance_term(const loss::ObjectiveTag& tag, float y, float prediction, float weight,
                                float exposure);

/// The sum of the rows' terms, computed in parallel and added in row order,
/// so it does not depend on the number of threads.
Result<double> graduation_weighted_deviance(const loss::ObjectiveTag& tag, std::span<const float> y,
                                            std::span<const float> prediction, std::span<const float> weight,
                                            std::optional<std::span<const float>> exposure);

}  // namespace norva::banding
