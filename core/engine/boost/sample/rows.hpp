#pragma once
// Row subsets of per-row lists, and the loss's deviance over a list of rows.
//
// The holdout deviance is evaluated every boosting round, so the scratch form
// reuses three caller-owned lists instead of allocating each time.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/loss/loss.hpp"

namespace norva::engine::boost {

/// src[r] for every r of `rows`, in list order; an id past `src` is an internal error.
Result<std::vector<float>> gather_rows(std::span<const float> src, std::span<const std::uint32_t> rows);

/// The loss's deviance (an f32 total, widened) of the listed rows, gathered
/// into the three scratch lists, which are cleared first and keep their capacity.
Result<double> deviance_for_rows_scratch(const loss::Loss& loss, std::span<const float> y, std::span<const float> raw,
                                         std::span<const float> w, std::span<const std::uint32_t> rows,
                                         std::vector<float>& y_scratch, std::vector<float>& raw_scratch,
                                         std::vector<float>& w_scratch);

/// deviance_for_rows_scratch with fresh scratch lists.
Result<double> deviance_for_rows(const loss::Loss& loss, std::span<const float> y, std::span<const float> raw,
                                 std::span<const float> w, std::span<const std::uint32_t> rows);

}  // namespace norva::engine::boost
