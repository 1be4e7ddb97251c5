/*
 * Tests solve_ridge_backfit. The Design has several terms, and each term places every row in
 * exactly one of its columns. The solver fits one coefficient per column under per-column ridge
 * penalties. random_problem builds a three-term design from random binned data, with row weights,
 * responses, column weight sums from rmatvec and a constant penalty. dense_solution solves the
 * same normal equations by Cholesky to give the reference. The tests check convergence to that
 * reference, the inclusive stopping rule, small hand-worked cases, refusal of wrong lengths, and
 * bit-for-bit equality across thread counts.
 */
#include "core/cell_refit/backfit.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/boost/leaf/dense_solve.hpp"
#include "tests/cpp/cell_refit/design_fixtures.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::cell_refit {
namespace {

using testing::identity_table;
using Vec = std::vector<double>;
using Columns = std::vector<std::vector<std::uint8_t>>;

// Three overlapping terms on random rows: two single axes and a coarse pair.
struct Problem {
  testing::RandomData data;
  Design design;
  // w and r have one entry per design row. m and lambda have one entry per design column across
  // all terms.
  Vec w, r, m, lambda;
};

Problem random_problem(std::uint64_t seed, std::size_t n_rows, double penalty) {
  testing::RandomData data = testing::random_data(seed, n_rows, {6, 5, 9});
  // Feature 0 appears both alone and in the pair term, so the terms overlap and a single sweep
  // cannot be exact.
  const std::vector<engine::CorrectionTable> tables = {identity_table({0}, {6}), identity_table({1}, {5}),
                                                       identity_table({0, 2}, {6, 9})};
  auto design = build_design(tables, 3, data.columns, data.rows);
  EXPECT_TRUE(IsOk(design));
  Problem p{std::move(data), std::move(design).value(), {}, {}, {}, {}};
  auto rng = backend::nr_rng(seed, 1, 0, 0);
  for (std::size_t i = 0; i < p.design.n_rows(); ++i) {
    p.w.push_back(testing::uniform(rng, 0.1, 3.0));
    // Adding 0.3 times the row's term-0 column gives the response a signal the design can fit.
    p.r.push_back(testing::uniform(rng, -2.0, 2.0) + static_cast<double>(p.design.term_cols()[0][i]) * 0.3);
  }
  p.m.assign(p.design.n_cols(), 0.0);
  // rmatvec of the weights gives each column the sum of the weights of its rows. This is the
  // diagonal of X'WX that the solver is handed as m.
  EXPECT_TRUE(IsOk(p.design.rmatvec(p.w, p.m)));
  p.lambda.assign(p.design.n_cols(), penalty);
  return p;
}

// The exact minimiser from the dense normal equations (X'WX + diag(lambda)) beta = X'Wr.
Vec dense_solution(const Problem& p) {
  const Design& d = p.design;
  const std::size_t n_cols = d.n_cols();
  Vec xtx(n_cols * n_cols, 0.0), xtr(n_cols, 0.0);
  // Each row has one active column per term, so it adds w to every pair of its active columns. The
  // same-term pair puts the column mass on the diagonal, and cross-term pairs give the overlap.
  for (std::size_t i = 0; i < d.n_rows(); ++i) {
    for (std::size_t s = 0; s < d.n_terms(); ++s) {
      const std::size_t a = d.offsets()[s] + d.term_cols()[s][i];
      xtr[a] += p.w[i] * p.r[i];
      for (std::size_t t = 0; t < d.n_terms(); ++t) xtx[a * n_cols + d.offsets()[t] + d.term_cols()[t][i]] += p.w[i];
    }
  }
  // Both the penalties and every weight are positive, so the matrix is positive definite and the
  // Cholesky solve is expected to return a value.
  for (std::size_t k = 0; k < n_cols; ++k) xtx[k * n_cols + k] += p.lambda[k];
  auto x = engine::boost::cholesky_solve(xtx, xtr, n_cols);
  EXPECT_TRUE(IsOk(x));
  EXPECT_TRUE(x->has_value());
  return **x;
}

TEST(RidgeBackfit, ConvergesToTheRidgeMinimiser) {
  const Problem p = random_problem(11, 600, 20.0);
  const Vec exact = dense_solution(p);
  auto warm_rng = backend::nr_rng(12, 0, 0, 0);
  Vec warm(p.design.n_cols());
  for (double& b : warm) b = testing::uniform(warm_rng, -5.0, 5.0);
  // From zero and from an arbitrary warm start: the residual must account for it.
  for (const std::optional<std::span<const double>>& start : {std::optional<std::span<const double>>(),
                                                              std::optional<std::span<const double>>(warm)}) {
    // With 2000 sweeps and tolerance 1e-13, both starts must reach the dense answer within 1e-9,
    // so a warm start that is not carried into the residual would show here.
    const auto beta = solve_ridge_backfit(p.design, p.w, p.r, p.m, p.lambda, start, 2000, 1e-13);
    ASSERT_TRUE(beta.ok()) << beta.error().display();
    ASSERT_EQ(beta->size(), exact.size());
    for (std::size_t k = 0; k < exact.size(); ++k) EXPECT_NEAR((*beta)[k], exact[k], 1e-9) << k;
  }
}

TEST(RidgeBackfit, StopsAtTheFirstSweepWithinTolerance) {
  const Problem p = random_problem(5, 400, 1.0);
  const auto solve = [&](std::size_t sweeps, double tol) {
    auto beta = solve_ridge_backfit(p.design, p.w, p.r, p.m, p.lambda, std::nullopt, sweeps, tol);
    EXPECT_TRUE(IsOk(beta));
    return std::move(beta).value();
  };
  // From zero, the first sweep's largest change is its largest coefficient, so
  // tolerance 1 stops there; the stop test is inclusive.
  const Vec one = solve(1, 0.0);
  EXPECT_EQ(solve(50, 1.0), one);
  EXPECT_NE(solve(50, 0.999), one);
  // A second sweep does change the answer, so in the tolerance-1 case the tolerance is what
  // stopped the run, not the sweep limit.
  EXPECT_NE(solve(2, 0.0), one);
}

// With a single term there is nothing to back-fit against, so one sweep is exact. Each coefficient
// is the weighted mean of r in its column: (1·4 + 3·8) / 4 = 7 and (2·1 + 1·2 + 1·5) / 4 = 2.25.
// The empty column gives 0.
TEST(RidgeBackfit, OneUnpenalisedTermGivesWeightedMeans) {
  // Rows in columns {0, 0, 1, 1, 1} of a three-column term; column 2 has no row.
  const Columns columns = {{0, 0, 1, 1, 1}};
  const std::vector<engine::CorrectionTable> tables = {identity_table({0}, {3})};
  const auto d = build_design(tables, 24, columns, std::vector<std::uint32_t>{0, 1, 2, 3, 4});
  ASSERT_TRUE(IsOk(d));
  const Vec w = {1, 3, 2, 1, 1}, r = {4, 8, 1, 2, 5};
  const Vec m = {4, 4, 0}, lambda(3, 0.0);
  const auto solve = [&](std::size_t sweeps) {
    auto beta = solve_ridge_backfit(*d, w, r, m, lambda, std::nullopt, sweeps, 1e-12);
    EXPECT_TRUE(IsOk(beta));
    return std::move(beta).value();
  };
  const Vec means = {(4.0 + 24.0) / 4.0, (2.0 + 2.0 + 5.0) / 4.0, 0.0};
  EXPECT_EQ(solve(1), means);
  EXPECT_EQ(solve(2), means);
  // Further sweeps leave the coefficients bit-for-bit unchanged.
  EXPECT_EQ(solve(1000), solve(2));
}

TEST(RidgeBackfit, ColumnsWithoutRowsAndTrivialSolves) {
  // Two terms; column 2 of term 0 and column 1 of term 1 have no row.
  const Columns columns = {{0, 1, 0, 1}, {0, 0, 0, 0}};
  const std::vector<engine::CorrectionTable> tables = {identity_table({0}, {3}), identity_table({1}, {2})};
  const auto d = build_design(tables, 24, columns, std::vector<std::uint32_t>{0, 1, 2, 3});
  ASSERT_TRUE(IsOk(d));
  const Vec w = {1, 2, 1, 2}, r = {1, -1, 3, 0};
  const Vec m = {2, 4, 0, 6, 0};
  // The warm start puts 7 and -9 in the empty columns, so the first two cases see them replaced by
  // 0 with or without a penalty.
  const Vec warm = {0.5, -0.5, 7, 0.25, -9};
  const Vec zeros(5, 0.0), zero_r(4, 0.0);
  struct Case {
    const char* name;
    Vec r;
    Vec lambda;
    std::optional<Vec> warm;
    std::size_t sweeps;
    std::optional<Vec> expected;  // none: only the empty columns are checked
  };
  const std::vector<Case> cases = {
      {"penalised empty columns end at 0", r, {1, 1, 1, 1, 1}, warm, 100, std::nullopt},
      {"unpenalised empty columns are set to 0", r, {1, 1, 0, 1, 0}, warm, 100, std::nullopt},
      {"zero response from zero stays at zero", zero_r, {1, 1, 1, 1, 1}, std::nullopt, 100, zeros},
      {"no sweep returns the warm start", r, {1, 1, 1, 1, 1}, warm, 0, warm},
      {"no sweep and no warm start returns zeros", r, {1, 1, 1, 1, 1}, std::nullopt, 0, zeros},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const double>> start;
    if (c.warm) start = std::span<const double>(*c.warm);
    const auto beta = solve_ridge_backfit(*d, w, c.r, m, c.lambda, start, c.sweeps, 1e-10);
    ASSERT_TRUE(beta.ok()) << c.name;
    if (c.expected) {
      EXPECT_EQ(*beta, *c.expected) << c.name;
    } else {
      EXPECT_EQ((*beta)[2], 0.0) << c.name;
      EXPECT_EQ((*beta)[4], 0.0) << c.name;
    }
  }

  // A design without terms returns the start unchanged.
  const auto empty = build_design({}, 24, columns, std::vector<std::uint32_t>{0, 1});
  ASSERT_TRUE(IsOk(empty));
  const auto none = solve_ridge_backfit(*empty, Vec{1, 1}, Vec{1, 2}, {}, {}, std::nullopt, 10, 1e-4);
  ASSERT_TRUE(IsOk(none));
  EXPECT_TRUE(none->empty());
}

// Each call shortens exactly one input by one. The message names that input, its length and the
// row or column count it must match.
TEST(RidgeBackfit, RefusesMismatchedLengths) {
  const Problem p = random_problem(3, 40, 1.0);
  const std::size_t n = p.design.n_rows(), cols = p.design.n_cols();
  const Vec short_rows(n - 1), short_cols(cols - 1);
  const auto solve = [&](const Vec& w, const Vec& r, const Vec& m, const Vec& lambda,
                         std::optional<std::span<const double>> warm) {
    const auto beta = solve_ridge_backfit(p.design, w, r, m, lambda, warm, 5, 1e-4);
    return beta.ok() ? std::string("ok") : beta.error().display();
  };
  const std::string rows = std::to_string(n), cols_text = std::to_string(cols);
  const std::string less_rows = std::to_string(n - 1), less_cols = std::to_string(cols - 1);
  EXPECT_EQ(solve(short_rows, p.r, p.m, p.lambda, std::nullopt),
            "internal bug: cell-refit solve w len " + less_rows + " != row count " + rows);
  EXPECT_EQ(solve(p.w, short_rows, p.m, p.lambda, std::nullopt),
            "internal bug: cell-refit solve r len " + less_rows + " != row count " + rows);
  EXPECT_EQ(solve(p.w, p.r, short_cols, p.lambda, std::nullopt),
            "internal bug: cell-refit solve m len " + less_cols + " != column count " + cols_text);
  EXPECT_EQ(solve(p.w, p.r, p.m, short_cols, std::nullopt),
            "internal bug: cell-refit solve lambda len " + less_cols + " != column count " + cols_text);
  EXPECT_EQ(solve(p.w, p.r, p.m, p.lambda, std::span<const double>(short_cols)),
            "internal bug: cell-refit solve warm start len " + less_cols + " != column count " + cols_text);
}

// Each run builds and solves the whole problem inside an arena of the given size. This covers the
// masses, the coefficients and the fitted values.
TEST(RidgeBackfit, ResultsDoNotDependOnTheThreadCount) {
  // Enough rows for several product chunks; every output compared bit for bit.
  struct Out {
    Vec fitted, masses, beta;
  };
  const auto run = [](int threads) {
    // The arena caps how many threads the parallel code inside execute may use, so the 1-thread
    // run is serial.
    tbb::task_arena arena(threads);
    Out out;
    arena.execute([&] {
      Problem p = random_problem(21, 30000, 2.0);
      out.masses = p.m;
      out.beta = solve_ridge_backfit(p.design, p.w, p.r, p.m, p.lambda, std::nullopt, 20, 1e-8).value();
      out.fitted.assign(p.design.n_rows(), 0.0);
      EXPECT_TRUE(IsOk(p.design.matvec(out.beta, out.fitted)));
    });
    return out;
  };
  const Out one = run(1);
  for (int threads : {2, 4}) {
    const Out many = run(threads);
    EXPECT_EQ(many.masses, one.masses) << threads;
    EXPECT_EQ(many.beta, one.beta) << threads;
    EXPECT_EQ(many.fitted, one.fitted) << threads;
  }
}

}  // namespace
}  // namespace norva::cell_refit
