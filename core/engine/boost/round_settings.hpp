#pragma once
// Per-round leaf settings of the boosting loops: the round's L2 penalty and
// the reweighting of gradients and hessians for a weighted row sample.

#include <cstdint>
#include <span>

#include "core/error/error.hpp"
#include "core/loss/types.hpp"

namespace norva::engine::boost {

/// With `scale_invariant` and at least one training row:
/// lambda × (sum of f64(h[r]) over the training rows, in row order) / row count;
/// otherwise lambda.
Result<double> round_lambda(bool scale_invariant, std::span<const float> h, std::span<const std::uint32_t> train_rows,
                            double lambda);

/// A copy of `gh` whose sampled rows have g and h multiplied by their weight
/// (in f64, rounded back to f32), in list order.
Result<loss::GradHess> reweighted_gh(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                                     std::span<const double> weights);

/// reweighted_gh into `out`, whose storage is reused from round to round.
Status reweighted_gh_into(const loss::GradHess& gh, std::span<const std::uint32_t> rows,
                          std::span<const double> weights, loss::GradHess& out);

}  // namespace norva::engine::boost
