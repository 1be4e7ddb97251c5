#pragma once
// Per-round leaf settings of the boosting loops: the round's L2 penalty, the
// monotone sign of every binned axis, and the reweighting of gradients and
// hessians for a weighted row sample.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/mod/fit_inputs.hpp"
#include "core/error/error.hpp"
#include "core/loss/types.hpp"

namespace norva::engine::boost {

/// Sign byte of an axis without a monotone constraint; constrained axes hold
/// their `MonoSign` value (0 non-decreasing, 1 non-increasing).
inline constexpr std::uint8_t kUnconstrained = 255;

/// With `scale_invariant` and at least one training row:
/// lambda × (sum of f64(h[r]) over the training rows, in row order) / row count;
/// otherwise lambda.
Result<double> round_lambda(bool scale_invariant, std::span<const float> h, std::span<const std::uint32_t> train_rows,
                            double lambda);

/// One sign byte per binned axis from the fit spec's monotone map, visited in key
/// order: each key is "f" then an axis index (an optional "+", decimal digits,
/// within 64 bits) below `n_axes`; a later key for an axis overwrites an
/// earlier one. The first bad key is an invalid-config error.
Result<std::vector<std::uint8_t>> resolve_monotone(const FitSpec& spec, std::size_t n_axes);

/// A copy of `gh` whose sampled rows have g and h multiplied by their weight
/// (in f64, rounded back to f32), in list order.
Result<loss::GradHess> reweighted_gh(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                                     std::span<const double> weights);

/// reweighted_gh into `out`, whose storage is reused from round to round.
Status reweighted_gh_into(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                          std::span<const double> weights, loss::GradHess& out);

}  // namespace norva::engine::boost
