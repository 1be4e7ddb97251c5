/*
 * Tests cholesky_solve and the bounds-checked row-major matrix helpers. A solvable system must
 * recover a known solution. A failed factorization must return an ok result that holds no
 * solution. Bad coordinates and short storage must produce separate error messages.
 */
#include "core/engine/boost/leaf/dense_solve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::boost {
namespace {

TEST(CholeskySolve, SolvesSymmetricPositiveDefiniteSystems) {
  // M = B Bᵀ + I for a fixed B, right-hand side M·x_true.
  const std::size_t n = 5;
  std::vector<double> b(n * n), m(n * n, 0.0);
  for (std::size_t i = 0; i < n * n; ++i) b[i] = std::sin(static_cast<double>(i) * 1.7) * 3.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < n; ++k) m[i * n + j] += b[i * n + k] * b[j * n + k];
    }
    m[i * n + i] += 1.0;
  }
  const std::vector<double> x_true = {1.0, -2.0, 0.5, 4.0, -0.25};
  std::vector<double> rhs(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) rhs[i] += m[i * n + j] * x_true[j];
  }
  const auto x = cholesky_solve(m, rhs, n);
  ASSERT_TRUE(IsOk(x));
  // The outer result reports errors, and the inner optional reports whether the factorization
  // succeeded.
  ASSERT_TRUE(x->has_value());
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR((**x)[i], x_true[i], 1e-9) << i;
}

TEST(CholeskySolve, FailedPivotGivesNoSolution) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> matrices = {
      {1, 0, 0, 0},        // zero pivot: a column nothing reaches
      {1, 2, 2, 1},        // indefinite
      {-1, 0, 0, 1},       // negative pivot
      {nan, 0, 0, 1},      // NaN pivot
  };
  const std::vector<double> rhs = {1, 1};
  for (const auto& m : matrices) {
    // Each 2×2 matrix is read row-major, so m[0] is the first pivot.
    const auto x = cholesky_solve(m, rhs, 2);
    ASSERT_TRUE(IsOk(x));
    // A failed pivot is not an error; it yields an empty optional.
    EXPECT_FALSE(x->has_value()) << m[0] << " " << m[1];
  }
}

TEST(MatrixAccess, GuardsCoordinatesAndStorage) {
  std::vector<double> m(4, 0.0);
  // Entry (i, j) sits at index i × n + j. Row 1, column 0 is index 2, and it accumulates 2.5 + 1.0
  // = 3.5.
  ASSERT_TRUE(IsOk(add_matrix(m, 2, 1, 0, 2.5)));
  ASSERT_TRUE(IsOk(add_matrix(m, 2, 1, 0, 1.0)));
  ASSERT_TRUE(IsOk(matrix_set(m, 2, 0, 1, -1.0)));
  EXPECT_EQ(m, (std::vector<double>{0, -1, 3.5, 0}));
  EXPECT_EQ(*matrix_get(m, 2, 1, 0), 3.5);

  // These coordinates are valid for 2×2, but index 3 lies past the storage. This produces the
  // "escaped" messages rather than the range error.
  std::vector<double> short_m(3, 0.0);  // one entry short of 2 × 2
  struct Case {
    std::string got;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {add_matrix(m, 2, 2, 0, 1.0).error().message(), "matrix coordinate out of range"},
      {matrix_get(m, 2, 0, 2).error().message(), "matrix coordinate out of range"},
      {add_matrix(short_m, 2, 1, 1, 1.0).error().message(), "matrix add escaped"},
      {matrix_get(short_m, 2, 1, 1).error().message(), "matrix lookup escaped"},
      {matrix_set(short_m, 2, 1, 1, 1.0).error().message(), "matrix write escaped"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace norva::engine::boost
