/*
 * Checked access to row-major n×n f64 matrices, and a Cholesky solve built on it. matrix_offset
 * computes row·n+col with overflow checks and rejects offsets outside the span; all three
 * accessors go through it. cholesky_solve factors M = L Lᵀ from the lower triangle, then solves L
 * y = rhs forward and Lᵀ x = y backward. When a pivot is not finite and positive it returns no
 * solution instead of an error, so callers can tell a failed factorisation from an internal fault.
 */
#include "core/engine/boost/leaf/dense_solve.hpp"

#include <cmath>

#include "core/util/checked.hpp"

namespace norva::engine::boost {
namespace {

Result<std::size_t> matrix_offset(std::size_t len, std::size_t n, std::size_t row, std::size_t col,
                                  const char* escaped) {
  // Coordinates are checked against n first. Example: with n = 3, (2,1) gives offset 7, which must
  // still be below len.
  if (row >= n || col >= n) return NrError::internal("matrix coordinate out of range");
  std::size_t off = 0;
  if (__builtin_mul_overflow(row, n, &off) || __builtin_add_overflow(off, col, &off)) {
    return NrError::internal("matrix offset overflow");
  }
  if (off >= len) return NrError::internal(escaped);
  return off;
}

// NaN fails d > 0.0 too; isfinite also rejects +inf.
bool pivot_ok(double d) { return std::isfinite(d) && d > 0.0; }

}  // namespace

Status add_matrix(std::span<double> m, std::size_t n, std::size_t row, std::size_t col, double value) {
  NR_ASSIGN_OR_RETURN(const std::size_t off, matrix_offset(m.size(), n, row, col, "matrix add escaped"));
  m[off] += value;
  return {};
}

Result<double> matrix_get(std::span<const double> m, std::size_t n, std::size_t row, std::size_t col) {
  NR_ASSIGN_OR_RETURN(const std::size_t off, matrix_offset(m.size(), n, row, col, "matrix lookup escaped"));
  return m[off];
}

Status matrix_set(std::span<double> m, std::size_t n, std::size_t row, std::size_t col, double value) {
  NR_ASSIGN_OR_RETURN(const std::size_t off, matrix_offset(m.size(), n, row, col, "matrix write escaped"));
  m[off] = value;
  return {};
}

Result<std::optional<std::vector<double>>> cholesky_solve(std::span<const double> m, std::span<const double> rhs,
                                                           std::size_t n) {
  using Solution = std::optional<std::vector<double>>;
  if (rhs.size() < n) return NrError::internal("Cholesky right-hand side shorter than the matrix");
  // n·n is checked, so the factor's size cannot wrap.
  NR_ASSIGN_OR_RETURN(const std::size_t nn, util::checked_mul(n, n, "matrix offset overflow"));
  NR_ASSIGN_OR_RETURN(std::vector<double> l, util::try_alloc<double>(nn, "Cholesky factor"));
  // Read-only view of the factor, so matrix_get can read entries already written.
  const std::span<const double> lv = l;

  // L L^T = M, row by row; every sum runs in ascending k from 0.0.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      NR_ASSIGN_OR_RETURN(const double mij, matrix_get(m, n, i, j));
      double s = 0.0;
      for (std::size_t k = 0; k < j; ++k) s += l[i * n + k] * l[j * n + k];
      const double v = mij - s;
      if (j == i) {
        // A non-positive or non-finite diagonal means the factorisation failed; the caller gets
        // none, not an error.
        if (!pivot_ok(v)) return Solution{};
        NR_TRY(matrix_set(l, n, i, i, std::sqrt(v)));
      } else {
        NR_ASSIGN_OR_RETURN(const double ljj, matrix_get(lv, n, j, j));
        // Row j's diagonal was set and checked on an earlier pass, since j < i.
        if (!pivot_ok(ljj)) return Solution{};
        NR_TRY(matrix_set(l, n, i, j, v / ljj));
      }
    }
  }

  NR_ASSIGN_OR_RETURN(std::vector<double> y, util::try_alloc<double>(n, "Cholesky forward solve"));
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t k = 0; k < i; ++k) {
      if (k >= y.size()) return NrError::internal("Cholesky y lookup escaped");
      s += l[i * n + k] * y[k];
    }
    NR_ASSIGN_OR_RETURN(const double lii, matrix_get(lv, n, i, i));
    if (!pivot_ok(lii)) return Solution{};
    if (i >= y.size()) return NrError::internal("Cholesky y write escaped");
    // Forward substitution: y[i] uses only y[0..i), which are already solved.
    y[i] = (rhs[i] - s) / lii;
  }

  NR_ASSIGN_OR_RETURN(std::vector<double> x, util::try_alloc<double>(n, "Cholesky back solve"));
  // Counts i down from n-1 to 0 without unsigned wrap; Lᵀ[i][k] is read as l[k][i].
  for (std::size_t i = n; i-- > 0;) {
    double s = 0.0;
    for (std::size_t k = i + 1; k < n; ++k) {
      if (k >= x.size()) return NrError::internal("Cholesky x lookup escaped");
      s += l[k * n + i] * x[k];
    }
    NR_ASSIGN_OR_RETURN(const double lii, matrix_get(lv, n, i, i));
    if (!pivot_ok(lii)) return Solution{};
    if (i >= y.size()) return NrError::internal("Cholesky y back lookup escaped");
    if (i >= x.size()) return NrError::internal("Cholesky x write escaped");
    x[i] = (y[i] - s) / lii;
  }
  // Example: M = [[4,2],[2,3]] and rhs = [2,1] give L = [[2,0],[1,√2]], y = [1,0] and x = [0.5,0].
  return Solution{std::move(x)};
}

}  // namespace norva::engine::boost
