/*
 * Checks that the row kernels (grad_hess, deviance and the fused grad_hess_and_deviance) give
 * bit-identical results whatever the thread count. The fused pass must also match the separate
 * passes bit for bit. Further tests check that splitting rows into chunks at the 8192 threshold
 * changes no row, that errors name the global row index, and that a length mismatch writes
 * nothing. random_rows makes in-domain inputs, and run_all runs all three kernels inside a TBB
 * arena of a chosen size.
 */
#include "core/loss/row_kernels.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/loss/loss.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::loss {
namespace {

using V = std::vector<float>;

// Three parallel vectors of equal length: targets, raw scores and weights.
struct Rows {
  V y, raw, w;
};

// Targets inside the objective's domain, raw scores reaching past the ±30
// clamps, a share of zero weights.
Rows random_rows(LossId id, std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> ur(-35.0f, 35.0f), u01(0.0f, 1.0f), uy(0.0f, 20.0f);
  Rows r{V(n), V(n), V(n)};
  for (std::size_t i = 0; i < n; ++i) {
    // Every third row draws from the full ±35 range, beyond the clamps, while the rest stay within
    // ±3.5.
    r.raw[i] = ur(gen) * (i % 3 == 0 ? 1.0f : 0.1f);
    // Every 17th row, starting with row 0, has weight zero.
    r.w[i] = i % 17 == 0 ? 0.0f : 2.0f * u01(gen);
    switch (id) {
      // Logistic gets a soft label in [0, 1] on every fifth row and hard 0/1 labels elsewhere.
      // Gamma is shifted by 0.01 so that y > 0. Other losses get an exact zero on every fourth
      // row.
      case LossId::Logistic: r.y[i] = i % 5 == 0 ? u01(gen) : static_cast<float>(i % 2); break;
      case LossId::Gamma: r.y[i] = 0.01f + uy(gen); break;
      default: r.y[i] = i % 4 == 0 ? 0.0f : uy(gen); break;
    }
  }
  return r;
}

struct Outputs {
  GradHess gh, gh_one_pass;
  float dev = 0, dev_one_pass = 0;
};

Outputs run_all(const Loss& loss, const Rows& r, int threads) {
  Outputs o;
  // The arena caps TBB concurrency, so 1 thread against 16 compares a serial reduction with a
  // parallel one.
  tbb::task_arena arena(threads);
  arena.execute([&] {
    EXPECT_TRUE(IsOk(loss.grad_hess(r.y, r.raw, r.w, o.gh)));
    auto d = loss.deviance(r.y, r.raw, r.w);
    auto d1 = loss.grad_hess_and_deviance(r.y, r.raw, r.w, o.gh_one_pass);
    EXPECT_TRUE(IsOk(d));
    EXPECT_TRUE(IsOk(d1));
    // Values are copied only on success, because a failure has already been recorded by the EXPECT
    // lines above.
    if (d.ok()) o.dev = *d;
    if (d1.ok()) o.dev_one_pass = *d1;
  });
  return o;
}

// Compares bit patterns rather than using ==, so -0 and +0 count as different, and NaN matches
// itself when the bits agree.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(RowKernels, ResultsDoNotDependOnThreadCountOrPass) {
  const Loss logistic = Loss::logistic(), poisson = Loss::poisson(), gamma = Loss::gamma();
  const Loss tweedie = *Loss::tweedie(1.3f);
  for (const Loss* loss : {&logistic, &poisson, &gamma, &tweedie}) {
    const LossId id = loss->objective_tag().loss;
    // 8191 and 8192 lie on either side of the threshold for going parallel, and 100000 spans many
    // chunks.
    for (std::size_t n : {std::size_t{8191}, std::size_t{8192}, std::size_t{100000}}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(id) << " n=" << n);
      const Rows rows = random_rows(id, n, 3);
      const Outputs one = run_all(*loss, rows, 1);
      const Outputs many = run_all(*loss, rows, 16);
      EXPECT_TRUE(same_bits(one.dev, many.dev));
      // The deviance from the fused pass must equal the separate deviance exactly, not just within
      // a tolerance.
      EXPECT_TRUE(same_bits(one.dev, one.dev_one_pass));
      EXPECT_TRUE(same_bits(many.dev, many.dev_one_pass));
      EXPECT_EQ(one.gh.g, many.gh.g);
      EXPECT_EQ(one.gh.h, many.gh.h);
      EXPECT_EQ(one.gh.g, many.gh_one_pass.g);
      EXPECT_EQ(one.gh.h, many.gh_one_pass.h);
    }
  }
}

TEST(RowKernels, RowsAboveTheThresholdMatchTheSameRowsBelowIt) {
  // 8191 rows stay on the calling thread; 8192 rows are one chunk.
  const Rows rows = random_rows(LossId::Poisson, 8192, 5);
  // head is the same data without its last row, so it has 8191 rows and stays below the threshold.
  const Rows head{V(rows.y.begin(), rows.y.end() - 1), V(rows.raw.begin(), rows.raw.end() - 1),
                  V(rows.w.begin(), rows.w.end() - 1)};
  GradHess all, part;
  ASSERT_TRUE(IsOk(Loss::poisson().grad_hess(rows.y, rows.raw, rows.w, all)));
  ASSERT_TRUE(IsOk(Loss::poisson().grad_hess(head.y, head.raw, head.w, part)));
  // Dropping the last row's gradient and hessian lets the results for 8192 rows be compared entry
  // by entry with those for 8191.
  all.g.pop_back();
  all.h.pop_back();
  EXPECT_EQ(all.g, part.g);
  EXPECT_EQ(all.h, part.h);
}

TEST(RowKernels, ErrorsCarryTheGlobalRowIndex) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With 20000 rows and 16 threads, row 9000 falls inside a later chunk, so the message must use
  // the global index, not the offset within the chunk.
  const Rows base = random_rows(LossId::Logistic, 20000, 9);
  Rows bad_y = base;
  bad_y.y[9000] = nan;
  const Loss logistic = Loss::logistic(), poisson = Loss::poisson();
  tbb::task_arena arena(16);
  arena.execute([&] {
    GradHess gh;
    const char* want = "invalid input: logistic y[9000] must be finite, got NaN";
    EXPECT_EQ(logistic.grad_hess(bad_y.y, bad_y.raw, bad_y.w, gh).error().display(), want);
    EXPECT_EQ(logistic.deviance(bad_y.y, bad_y.raw, bad_y.w).error().display(), want);
    EXPECT_EQ(logistic.grad_hess_and_deviance(bad_y.y, bad_y.raw, bad_y.w, gh).error().display(), want);

    Rows bad_domain = random_rows(LossId::Poisson, 20000, 9);
    bad_domain.y[9000] = -1.0f;
    EXPECT_EQ(poisson.deviance(bad_domain.y, bad_domain.raw, bad_domain.w).error().display(),
              "invalid input: poisson: y[9000] must be >= 0, got -1");
    // A target of -1 outside Poisson's domain is refused by deviance but accepted by grad_hess.
    EXPECT_TRUE(IsOk(poisson.grad_hess(bad_domain.y, bad_domain.raw, bad_domain.w, gh)));

    // grad_hess_from_mu checks mu for finiteness and reports the bad row by its global index.
    std::vector<double> mu(20000, 1.0);
    mu[9000] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(poisson.grad_hess_from_mu(bad_domain.raw, mu, bad_domain.w, gh).error().display(),
              "invalid input: poisson mu[9000] must be finite, got NaN");
  });
}

TEST(RowKernels, LengthMismatchLeavesTheOutputUntouched) {
  // g and h are prefilled with lengths that match no input, so any write to them would show.
  GradHess gh{{5, 5}, {6}};
  // raw matches y at 3 rows, so the message names only y and weight.
  const auto s = Loss::tweedie(1.5f)->grad_hess(V(3, 1.0f), V(3, 0.0f), V(2, 1.0f), gh);
  EXPECT_EQ(s.error().display(), "shape mismatch: tweedie grad_hess: y=3, weight=2");
  EXPECT_EQ(gh.g, (V{5, 5}));
  EXPECT_EQ(gh.h, V{6});
}

}  // namespace
}  // namespace norva::loss
