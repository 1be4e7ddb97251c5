/*
 * Tests quantize_grad_hess and build_quantized_histogram. The quantizer turns float gradient and
 * hessian vectors into integers scaled so the largest magnitude lands near 2^30, rounding each
 * value up or down with a coin drawn from its two integer arguments. The builder sums those
 * integers per (leaf, axis, bin) cell and multiplies each sum by the reciprocal of the scale.
 * Results are checked against naive integer sums, against the full-precision build_histogram, and
 * across task_arena sizes of 1 and 8, so the output must not depend on how the work is split.
 * Input faults must come back as Result errors with fixed message texts.
 */
#include "core/engine/hist/quantized.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdlib>

#include "tests/cpp/engine/hist/hist_fixture.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::hist {
namespace {

using namespace fixture;

// All gradients are zero, so there is no magnitude to scale: scale_g falls back to 1 and every g
// is 0. Hessians 1..5 are scaled on their own, so h[4], from 5, ends near 2^30 = 1073741824.
TEST(QuantizeGradHess, ZeroGradientsGiveUnitScale) {
  loss::GradHess gh{std::vector<float>(5, 0.0f), std::vector<float>{1, 2, 3, 4, 5}};
  auto q = quantize_grad_hess(gh, 7, 0);
  ASSERT_TRUE(IsOk(q));
  EXPECT_EQ(q->scale_g, 1.0f);
  EXPECT_EQ(q->g, std::vector<std::int32_t>(5, 0));
  // The largest hessian maps within 64 of 2^30.
  EXPECT_LE(std::abs(static_cast<double>(q->h[4]) - 1073741824.0), 64.0);
}

// For random inputs the largest quantized |g| sits within 64 of 2^30. Each quantized value must
// stay within 0.5 of its gradient times scale_g.
TEST(QuantizeGradHess, LargestMagnitudeLandsNear2To30) {
  const auto gh = random_grad_hess(1000, 3);
  auto q = quantize_grad_hess(gh, 1, 2);
  ASSERT_TRUE(IsOk(q));
  std::int64_t largest = 0;
  // llabs works in 64 bits, so taking the magnitude of the most negative int32 cannot overflow.
  for (auto v : q->g) largest = std::max<std::int64_t>(largest, std::llabs(v));
  EXPECT_LE(std::llabs(largest - (std::int64_t{1} << 30)), 64);
  for (std::size_t i = 0; i < gh.g.size(); ++i) {
    const double x = static_cast<double>(gh.g[i]) * q->scale_g;
    EXPECT_LE(std::fabs(x - q->g[i]), 0.5);
  }
}

// With a largest |g| of 2^30 the scale rounds to exactly 1, so x.5 values are
// exact halves decided by the seeded coin.
TEST(QuantizeGradHess, ExactHalvesFollowTheSeededCoin) {
  const std::size_t n = 400;
  loss::GradHess gh{std::vector<float>(n), std::vector<float>(n, 1.0f)};
  // Row 0 pins the largest magnitude at 2^30; the rows below keep their .5 fractions unchanged.
  gh.g[0] = 1073741824.0f;
  // Rows alternate sign and each sits halfway between two integers: row 1 is +1.5, row 2 is -2.5,
  // row 3 is +3.5.
  for (std::size_t i = 1; i < n; ++i) gh.g[i] = (i % 2 ? 1.0f : -1.0f) * (static_cast<float>(i) + 0.5f);
  // a and b share both arguments and must match bit for bit. c changes only the second argument,
  // which must flip at least one coin.
  auto a = quantize_grad_hess(gh, 99, 3);
  auto b = quantize_grad_hess(gh, 99, 3);
  auto c = quantize_grad_hess(gh, 99, 4);
  ASSERT_TRUE(IsOk(a));
  ASSERT_TRUE(IsOk(b));
  ASSERT_TRUE(IsOk(c));
  ASSERT_EQ(a->scale_g, 1.0f);
  EXPECT_EQ(a->g, b->g);
  int ups = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const double x = gh.g[i];
    ASSERT_TRUE(a->g[i] == std::floor(x) || a->g[i] == std::ceil(x)) << i;
    ups += a->g[i] == std::ceil(x);
  }
  // About half of the 399 half-way rows should round up; 150..250 is a wide band around 199.5.
  EXPECT_GT(ups, 150);
  EXPECT_LT(ups, 250);
  EXPECT_NE(a->g, c->g);

  // The coin of row 1's gradient, straight from its definition.
  const std::uint64_t key = 99 ^ 0x3e08d64756aeb12bull ^ (3ull * 0x9e3779b97f4a7c15ull);
  std::uint64_t z = (2ull * 0x94d049bb133111ebull) ^ key;
  // Three xor-shift and multiply rounds spread the bits of z.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z = z ^ (z >> 31);
  // The top 53 bits plus one, times 2^-53, give a uniform value in (0, 1]; a value below 0.5 means
  // round up.
  const bool up = static_cast<double>((z >> 11) + 1) * 0x1.0p-53 < 0.5;
  // Row 1 holds +1.5, so rounding up gives 2 and rounding down gives 1.
  EXPECT_EQ(a->g[1], up ? 2 : 1);
}

// Unequal g and h lengths fail with ShapeMismatch, and the message states both lengths.
TEST(QuantizeGradHess, RefusesBadInput) {
  loss::GradHess uneven{std::vector<float>(3), std::vector<float>(2)};
  auto r = quantize_grad_hess(uneven, 0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(r.error().message(), "GradHess g len 3 != h len 2");

  for (const float bad : {NAN, INFINITY, -INFINITY}) {
    loss::GradHess gh{std::vector<float>(6, 1.0f), std::vector<float>(6, 1.0f)};
    // h[3] and g[5] are both bad, and the message names row 3, so the lowest offending row across
    // both vectors is reported.
    gh.h[3] = bad;
    gh.g[5] = bad;
    r = quantize_grad_hess(gh, 0, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), "GradHess row 3 must be finite before quantization");
  }
}

// Over many chunks (quantized in parallel) the values are those of one
// worker, and of several non-finite rows the first is named.
TEST(QuantizeGradHess, SameOnOneAndEightWorkers) {
  const std::size_t n = 50000;
  loss::GradHess gh = wide_grad_hess(n, 111);
  gh.g[7] = 1073741824.0f;  // scale 1: the integral values below end in exact halves
  // Every 97th row from 100 gets k + 0.5 with k = i % 1000. For example, row 197 becomes 197.5,
  // giving exact halves spread across the whole input.
  for (std::size_t i = 100; i < n; i += 97) gh.g[i] = static_cast<float>(i % 1000) + 0.5f;
  // Runs the quantizer inside a task_arena of the given size to fix the worker count. q starts as
  // an internal error, so a body that never ran would show up.
  auto run = [&](const loss::GradHess& x, int threads) {
    tbb::task_arena arena(threads);
    Result<QuantGradHess> q = NrError::internal("not run");
    arena.execute([&] { q = quantize_grad_hess(x, 3, 9); });
    return q;
  };
  const auto one = run(gh, 1);
  const auto eight = run(gh, 8);
  ASSERT_TRUE(IsOk(one));
  ASSERT_TRUE(IsOk(eight));
  EXPECT_EQ(one->scale_g, 1.0f);
  EXPECT_EQ(one->scale_h, eight->scale_h);
  EXPECT_EQ(one->g, eight->g);
  EXPECT_EQ(one->h, eight->h);
  // Row 20000 (in g) comes before row 45000 (in h). Both worker counts must name 20000, whichever
  // part of the input is processed first.
  gh.h[45000] = NAN;
  gh.g[20000] = INFINITY;
  for (const int threads : {1, 8}) {
    const auto bad = run(gh, threads);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "GradHess row 20000 must be finite before quantization");
  }
}

TEST(BuildQuantizedHistogram, ConvertsExactIntegerSums) {
  const std::uint32_t n = 40000;  // above the parallel threshold
  // n_bins comes out as the widest axis, 255, even though the other axes have 3, 40 and 9 bins.
  const std::vector<std::uint16_t> bins = {3, 40, 255, 9};
  const auto m = random_matrix(n, bins, 61);
  const auto gh = random_grad_hess(n, 62);
  const auto w = wide_weights(n, 63);
  const auto leaf_map = random_leaf_map(n, 8, 64);
  const auto rows = all_rows(n);
  // The axes are in shuffled order: histogram axis position a reads matrix column axes[a].
  const std::vector<std::uint32_t> axes = {3, 0, 2, 1};
  auto q = quantize_grad_hess(gh, 5, 1);
  ASSERT_TRUE(IsOk(q));
  // Both settings of counts run. With counts true, the weight sums must equal plain row counts, so
  // the random weights do not enter wsum then.
  for (const bool counts : {true, false}) {
    auto hq = build_quantized_histogram(m, *q, rows, leaf_map, 8, axes, w, counts);
    ASSERT_TRUE(IsOk(hq));
    ASSERT_EQ(hq->n_bins, 255u);
    // Naive integer sums per cell.
    std::vector<std::int64_t> gi(hq->g.size()), hi(hq->g.size());
    std::vector<std::uint32_t> cnt(hq->g.size());
    for (auto r : rows) {
      for (std::size_t a = 0; a < axes.size(); ++a) {
        // cell(leaf, axis position, bin) gives the flat index shared by g, h, count and wsum.
        const auto c = hq->cell(leaf_map[r], a, m.columns[axes[a]][r]);
        gi[c] += q->g[r];
        hi[c] += q->h[r];
        cnt[c] += 1;
      }
    }
    // Each expected value is the exact int64 sum times the reciprocal scale in double, so
    // ASSERT_EQ holds only if the builder converts the same way.
    const double ig = 1.0 / static_cast<double>(q->scale_g);
    const double ih = 1.0 / static_cast<double>(q->scale_h);
    for (std::size_t c = 0; c < gi.size(); ++c) {
      ASSERT_EQ(hq->g[c], static_cast<double>(gi[c]) * ig) << c;
      ASSERT_EQ(hq->h[c], static_cast<double>(hi[c]) * ih) << c;
      ASSERT_EQ(hq->count[c], cnt[c]) << c;
      if (counts) {
        ASSERT_EQ(hq->wsum[c], cnt[c]) << c;
      }
    }
    // The full-precision build agrees up to quantization error.
    auto hf = build_histogram(m, gh, rows, leaf_map, 8, axes, w, counts);
    ASSERT_TRUE(IsOk(hf));
    EXPECT_EQ(hf->count, hq->count);
    EXPECT_EQ(hf->wsum, hq->wsum);
    for (std::size_t c = 0; c < gi.size(); ++c) ASSERT_NEAR(hf->g[c], hq->g[c], 1e-5) << c;
  }
}

// With 100000 rows and 16 leaves, one worker and eight workers must give identical vectors, not
// merely close ones.
TEST(BuildQuantizedHistogram, BitIdenticalAcrossThreadCounts) {
  const std::uint32_t n = 100000;
  const auto m = random_matrix(n, {17, 200, 5}, 71);
  const auto gh = random_grad_hess(n, 72);
  const auto w = wide_weights(n, 73);
  const auto leaf_map = random_leaf_map(n, 16, 74);
  const auto rows = all_rows(n);
  const std::vector<std::uint32_t> axes = {0, 1, 2};
  NR_ASSERT_OK_AND_ASSIGN(const auto q, quantize_grad_hess(gh, 9, 0));
  auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    Hist out;
    arena.execute([&] { out = *build_quantized_histogram(m, q, rows, leaf_map, 16, axes, w, false); });
    return out;
  };
  const Hist a = run(1);
  const Hist b = run(8);
  EXPECT_EQ(a.g, b.g);
  EXPECT_EQ(a.h, b.h);
  EXPECT_EQ(a.wsum, b.wsum);
  EXPECT_EQ(a.count, b.count);
}

// Rows in two leaves over many chunks (chunks summed in parallel) and in many
// leaves (each worker keeping its leaves' integer sums): exact integer sums,
// and weight sums in the chunk order of the full-precision build.
TEST(BuildQuantizedHistogram, EqualsIntegerSumsForEveryCutOfTheWork) {
  const std::uint32_t n = 70001;
  const std::vector<std::uint16_t> bins = {255, 7, 200, 2, 255, 16, 64, 255, 33};
  const auto m = random_matrix(n, bins, 101);
  const auto gh = wide_grad_hess(n, 102);
  const auto w = wide_weights(n, 103);
  NR_ASSERT_OK_AND_ASSIGN(const auto q, quantize_grad_hess(gh, 4, 2));
  const auto rows = all_rows(n);
  const std::vector<std::uint32_t> axes = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // The leaf capacity passed stays 64 in both runs; only the number of distinct leaf ids in
  // leaf_map changes.
  for (const std::size_t used : {2u, 64u}) {
    const auto leaf_map = random_leaf_map(n, used, 104);
    std::vector<std::int64_t> gi;
    std::vector<std::uint32_t> cnt;
    // The full-precision build supplies the cell layout and the weight sums the quantized build
    // must reproduce exactly.
    const Hist full = *build_histogram(m, gh, rows, leaf_map, 64, axes, w, false);
    gi.assign(full.g.size(), 0);
    cnt.assign(full.g.size(), 0);
    for (const auto r : rows) {
      for (std::size_t a = 0; a < axes.size(); ++a) {
        const auto c = full.cell(leaf_map[r], a, m.columns[axes[a]][r]);
        gi[c] += q.g[r];
        cnt[c] += 1;
      }
    }
    const double ig = 1.0 / static_cast<double>(q.scale_g);
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(testing::Message() << "leaves used " << used << " threads " << threads);
      tbb::task_arena arena(threads);
      Result<Hist> built = NrError::internal("not run");
      arena.execute([&] { built = build_quantized_histogram(m, q, rows, leaf_map, 64, axes, w, false); });
      ASSERT_TRUE(built.ok()) << built.error().message();
      EXPECT_EQ(built->count, cnt);
      // wsum must equal the float build's wsum bit for bit at both worker counts.
      EXPECT_EQ(built->wsum, full.wsum);
      for (std::size_t c = 0; c < gi.size(); ++c) ASSERT_EQ(built->g[c], static_cast<double>(gi[c]) * ig) << c;
    }
  }
}

TEST(BuildQuantizedHistogram, CheckedReads) {
  const auto m = random_matrix(20, {4}, 81);
  NR_ASSERT_OK_AND_ASSIGN(const auto q, quantize_grad_hess(random_grad_hess(20, 82), 0, 0));
  std::vector<std::uint8_t> leaf_map(20, 0);
  // Row 5 is in leaf 2, past the two leaves allowed, so the first call fails on the leaf id.
  leaf_map[5] = 2;
  const std::vector<std::uint32_t> axis0 = {0};
  auto r = build_quantized_histogram(m, q, std::vector<std::uint32_t>{1, 5}, leaf_map, 2, axis0, {}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "leaf or bin id out of quant histogram range");
  // A level without leaves still reads its rows, like the full-precision build.
  r = build_quantized_histogram(m, q, std::vector<std::uint32_t>{1}, leaf_map, 0, axis0, {}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "leaf or bin id out of quant histogram range");
  // Row 25 is past the 20 rows held by each column.
  r = build_quantized_histogram(m, q, std::vector<std::uint32_t>{25}, leaf_map, 2, axis0, {}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "quant row out of column");
  // Axis 1 names a column that this one-axis matrix does not have.
  r = build_quantized_histogram(m, q, std::vector<std::uint32_t>{1}, leaf_map, 2, std::vector<std::uint32_t>{1}, {},
                                true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "axis has no grid");
  // A one-entry weight list for 20 rows fails with the weight message.
  r = build_quantized_histogram(m, q, std::vector<std::uint32_t>{1}, leaf_map, 2, axis0, std::vector<float>{1.0f},
                                false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "quant weight");
}

}  // namespace
}  // namespace norva::engine::hist
