#pragma once
// Penalised block-coordinate (backfitting) solve over a one-hot design.
//
// Minimises  sum_i w_i (r_i - sum_t beta[offset_t + col_t(i)])^2 + sum_k lambda_k beta_k^2.
// The columns of one term never share a row, so each term's update is the
// exact minimiser of its block with the other terms fixed.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/cell_refit/design.hpp"
#include "core/error/error.hpp"

namespace norva::cell_refit {

/// Largest |coefficient| tracker's start: keeps the stopping test meaningful
/// when every coefficient is 0.
inline constexpr double kBackfitScaleFloor = 1e-30;

/// The coefficients (one per design column) after at most `max_sweeps` sweeps,
/// stopping after the first sweep whose largest change is at most
/// tol × its largest |coefficient|. w and r have one entry per fitted row;
/// m (the column masses, rmatvec of w), lambda and the warm start one per
/// column. Fails only on inconsistent lengths or a failed allocation.
Result<std::vector<double>> solve_ridge_backfit(const Design& design, std::span<const double> w,
                                                std::span<const double> r, std::span<const double> m,
                                                std::span<const double> lambda,
                                                std::optional<std::span<const double>> warm_start,
                                                std::size_t max_sweeps, double tol);

}  // namespace norva::cell_refit
