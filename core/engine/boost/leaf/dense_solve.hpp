#pragma once
// Guarded access to dense row-major n × n matrices of f64, and the Cholesky
// solve of a symmetric positive definite system used by the ridge refit.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"

namespace norva::engine::boost {

/// m[row][col] += value; coordinates and offset are checked.
Status add_matrix(std::span<double> m, std::size_t n, std::size_t row, std::size_t col, double value);

/// m[row][col]; coordinates and offset are checked.
Result<double> matrix_get(std::span<const double> m, std::size_t n, std::size_t row, std::size_t col);

/// m[row][col] = value; coordinates and offset are checked.
Status matrix_set(std::span<double> m, std::size_t n, std::size_t row, std::size_t col, double value);

/// x with M x = rhs by Cholesky factorisation of the symmetric n × n matrix M
/// (lower triangle read). None when a pivot is not finite and positive; an
/// error only for failed allocations or index guards.
Result<std::optional<std::vector<double>>> cholesky_solve(std::span<const double> m, std::span<const double> rhs,
                                                           std::size_t n);

}  // namespace norva::engine::boost
