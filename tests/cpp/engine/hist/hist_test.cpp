#include "core/engine/hist/hist.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <initializer_list>
#include <random>

#include "core/util/parallel.hpp"
#include "tests/cpp/engine/hist/hist_fixture.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::hist {
namespace {

using namespace fixture;

// Per cell: rows summed in list order inside each 8192-row chunk, chunks
// added in order; one plain pass below the parallel threshold.
Hist naive_histogram(const data::BinnedMatrix& m, const loss::GradHess& gh, const std::vector<std::uint32_t>& rows,
                     const std::vector<std::uint8_t>& leaf_map, std::size_t n_leaves,
                     const std::vector<std::uint32_t>& axes, const std::vector<float>& w, bool wsum_from_counts) {
  std::size_t n_bins = 0;
  for (auto a : axes) n_bins = std::max<std::size_t>(n_bins, m.grids[a].n_bins);
  Hist out = *Hist::try_zeros(n_leaves, axes.size(), n_bins);
  auto pass = [&](std::size_t begin, std::size_t end, Hist& into) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto r = rows[i];
      for (std::size_t a = 0; a < axes.size(); ++a) {
        const std::size_t c = into.cell(leaf_map[r], a, m.columns[axes[a]][r]);
        into.g[c] += gh.g[r];
        into.h[c] += gh.h[r];
        into.count[c] += 1;
        into.wsum[c] += wsum_from_counts ? 1.0 : static_cast<double>(w[r]);
      }
    }
  };
  if (rows.size() < util::kParallelRows) {
    pass(0, rows.size(), out);
    return out;
  }
  for (std::size_t begin = 0; begin < rows.size(); begin += 8192) {
    Hist part = *Hist::try_zeros(n_leaves, axes.size(), n_bins);
    pass(begin, std::min(rows.size(), begin + 8192), part);
    for (std::size_t c = 0; c < out.g.size(); ++c) {
      out.g[c] += part.g[c];
      out.h[c] += part.h[c];
      out.wsum[c] += part.wsum[c];
      out.count[c] += part.count[c];
    }
  }
  return out;
}

void expect_same(const Hist& a, const Hist& b) {
  EXPECT_EQ(a.n_leaves, b.n_leaves);
  EXPECT_EQ(a.n_axes, b.n_axes);
  EXPECT_EQ(a.n_bins, b.n_bins);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.g, b.g);
  EXPECT_EQ(a.h, b.h);
  EXPECT_EQ(a.wsum, b.wsum);
}

// Builds every row of `rows` on pools of each width and compares the result
// with the brute force.
void expect_brute_force_on_pools(std::initializer_list<int> widths, const data::BinnedMatrix& m,
                                 const loss::GradHess& gh, const std::vector<std::uint32_t>& rows,
                                 const std::vector<std::uint8_t>& leaf_map, std::size_t n_leaves,
                                 const std::vector<std::uint32_t>& axes, const std::vector<float>& w, bool weighted) {
  const Hist naive = naive_histogram(m, gh, rows, leaf_map, n_leaves, axes, w, !weighted);
  for (const int threads : widths) {
    SCOPED_TRACE(testing::Message() << "axes " << axes.size() << " leaves " << n_leaves << " threads " << threads);
    tbb::task_arena arena(threads);
    Result<Hist> built = NrError::internal("not run");
    arena.execute([&] { built = build_histogram(m, gh, rows, leaf_map, n_leaves, axes, w, !weighted); });
    ASSERT_TRUE(built.ok()) << built.error().message();
    expect_same(*built, naive);
  }
}

// Eleven axes: one full block of eight and a short block of three, bin counts
// from 1 (missing only) to 255.
const std::vector<std::uint16_t> kBins = {2, 255, 7, 1, 16, 3, 64, 9, 5, 128, 12};

struct BuildCase {
  std::uint32_t n_rows;
  std::size_t n_leaves;
  bool weighted;
  bool subset;  // a shuffled subset of the rows instead of all rows
};

TEST(BuildHistogram, EqualsChunkOrderedBruteForce) {
  const BuildCase cases[] = {
      {1000, 1, false, false},  {1000, 4, true, true},    {32767, 1, true, false},
      {32767, 8, false, true},  {32768, 1, false, false}, {70001, 16, true, true},
      {70001, 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rows " << c.n_rows << " leaves " << c.n_leaves << " weighted " << c.weighted);
    const auto m = random_matrix(c.n_rows, kBins, 11);
    const auto gh = wide_grad_hess(c.n_rows, 12);
    const auto w = wide_weights(c.n_rows, 13);
    const auto leaf_map = random_leaf_map(c.n_rows, c.n_leaves, 14);
    auto rows = all_rows(c.n_rows);
    if (c.subset) {
      std::mt19937_64 rng(15);
      std::shuffle(rows.begin(), rows.end(), rng);
      rows.resize(rows.size() * 9 / 10);
    }
    std::vector<std::uint32_t> axes = {10, 3, 0, 1, 2, 4, 5, 6, 7, 8, 9};
    auto built = build_histogram(m, gh, rows, leaf_map, c.n_leaves, axes, w, !c.weighted);
    ASSERT_TRUE(built.ok()) << built.error().message();
    expect_same(*built, naive_histogram(m, gh, rows, leaf_map, c.n_leaves, axes, w, !c.weighted));
  }
}

TEST(BuildHistogram, BitIdenticalAcrossThreadCounts) {
  const std::uint32_t n = 120000;
  const auto m = random_matrix(n, kBins, 21);
  const auto gh = wide_grad_hess(n, 22);
  const auto w = wide_weights(n, 23);
  const auto leaf_map = random_leaf_map(n, 32, 24);
  const auto rows = all_rows(n);
  const std::vector<std::uint32_t> axes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    Hist out;
    arena.execute([&] { out = *build_histogram(m, gh, rows, leaf_map, 32, axes, w, false); });
    return out;
  };
  const Hist one = run(1);
  expect_same(one, run(2));
  expect_same(one, run(8));
}

// How the work is cut depends on the leaves holding rows and on the workers:
// whole chunks summed in parallel (rows in one or two leaves), leaf ranges
// (many leaves), runs short enough to be added cell by cell (many leaves over
// 8192-row chunks). The sums stay those of the chunk-ordered brute force.
TEST(BuildHistogram, EqualsBruteForceForEveryCutOfTheWork) {
  struct Case {
    std::uint32_t n_rows;
    std::size_t n_leaves;
    std::size_t used_leaves;  // rows only in leaves below it, as in a subtracted level
    bool weighted;
  };
  const Case cases[] = {{70001, 4, 1, true}, {70001, 8, 2, false}, {50000, 128, 128, true}, {9000, 256, 200, false}};
  const std::vector<std::uint32_t> axes = {1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (const auto& c : cases) {
    const auto m = random_matrix(c.n_rows, kBins, 91);
    const auto gh = wide_grad_hess(c.n_rows, 92);
    const auto w = wide_weights(c.n_rows, 93);
    const auto leaf_map = random_leaf_map(c.n_rows, c.used_leaves, 94);
    auto rows = all_rows(c.n_rows);
    std::mt19937_64 rng(95);
    std::shuffle(rows.begin(), rows.end(), rng);
    rows.resize(rows.size() * 4 / 5);
    rows.insert(rows.end(), rows.begin(), rows.begin() + 100);  // listed twice
    expect_brute_force_on_pools({1, 3, 8}, m, gh, rows, leaf_map, c.n_leaves, axes, w, c.weighted);
  }
}

// Levels of few axes and leaves put each row straight into its leaf's cells
// instead of regrouping the rows first; the sums are still the chunk-ordered
// ones, on either side of that cut and for any number of workers.
TEST(BuildHistogram, NarrowLevelsEqualBruteForce) {
  struct Case {
    std::vector<std::uint32_t> axes;
    std::size_t n_leaves;
    bool weighted;
    bool subset;
  };
  const Case cases[] = {
      {{1}, 2, false, false},       {{0, 1}, 8, true, true},     {{9, 1, 3}, 16, false, false},
      {{1, 6, 4, 9}, 16, true, true}, {{1, 6, 4, 9}, 32, false, true}, {{2, 1, 0}, 64, true, false},
  };
  const std::uint32_t n = 70001;
  const auto m = random_matrix(n, kBins, 31);
  const auto gh = wide_grad_hess(n, 32);
  const auto w = wide_weights(n, 33);
  for (const auto& c : cases) {
    const auto leaf_map = random_leaf_map(n, c.n_leaves, 34);
    auto rows = all_rows(n);
    if (c.subset) {
      std::mt19937_64 rng(35);
      std::shuffle(rows.begin(), rows.end(), rng);
      rows.resize(rows.size() * 3 / 5);
      rows.insert(rows.end(), rows.begin(), rows.begin() + 100);  // listed twice
    }
    expect_brute_force_on_pools({1, 3, 8}, m, gh, rows, leaf_map, c.n_leaves, c.axes, w, c.weighted);
  }
}

// On a wide pool those levels copy their rows into runs by leaf a wave of
// chunks at a time; more rows than one wave holds, and leaves whose runs are
// short enough to be added cell by cell, keep the chunk-ordered sums.
TEST(BuildHistogram, NarrowLevelsOverSeveralWavesEqualBruteForce) {
  struct Case {
    std::vector<std::uint32_t> axes;
    std::size_t n_leaves;
    std::size_t used_leaves;
    bool weighted;
  };
  const Case cases[] = {{{9, 3, 1}, 8, 8, true}, {{1, 6}, 256, 200, false}, {{4, 1, 6, 9}, 32, 16, false}};
  const std::uint32_t n = 300001;
  const auto m = random_matrix(n, kBins, 36);
  const auto gh = wide_grad_hess(n, 37);
  const auto w = wide_weights(n, 38);
  for (const auto& c : cases) {
    const auto leaf_map = random_leaf_map(n, c.used_leaves, 39);
    auto rows = all_rows(n);
    std::mt19937_64 rng(40);
    std::shuffle(rows.begin() + 1000, rows.end(), rng);
    rows.resize(rows.size() - 5000);
    expect_brute_force_on_pools({2, 8}, m, gh, rows, leaf_map, c.n_leaves, c.axes, w, c.weighted);
  }
}

// A pool keeps the counts of a root level (one leaf, every row in order) and
// later root builds over the same columns, rows and axes only sum g and h.
// Every build must still equal the brute force: new gradients, a short run
// of one chunk, another row count or axis list, and rows out of order.
TEST(BuildHistogram, RootLevelsReuseTheirCountsFromThePool) {
  const std::uint32_t n = 70001;
  const auto m = random_matrix(n, kBins, 61);
  const std::vector<std::uint8_t> root_map(n, 0);
  const std::vector<std::uint32_t> axes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<std::uint32_t> few = {9, 1};
  auto shuffled = all_rows(n);
  std::mt19937_64 rng(62);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  struct Build {
    std::vector<std::uint32_t> rows;
    const std::vector<std::uint32_t>* axes;
  };
  const Build builds[] = {{all_rows(n), &axes}, {all_rows(n), &axes}, {all_rows(100), &axes},
                          {all_rows(100), &axes}, {all_rows(n), &few},  {shuffled, &axes},
                          {all_rows(n), &axes}};
  for (const int threads : {1, 3, 8}) {
    tbb::task_arena arena(threads);
    HistPool pool;
    for (std::size_t i = 0; i < std::size(builds); ++i) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << " build " << i);
      const auto gh = wide_grad_hess(n, 63 + i);
      const Build& b = builds[i];
      Result<Hist> built = NrError::internal("not run");
      arena.execute([&] { built = build_histogram(m, gh, b.rows, root_map, 1, *b.axes, {}, true, &pool); });
      ASSERT_TRUE(built.ok()) << built.error().message();
      expect_same(*built, naive_histogram(m, gh, b.rows, root_map, 1, *b.axes, {}, true));
      pool.give(std::move(*built));
    }
  }
}

TEST(BuildHistogram, PooledBuffersComeBackZeroed) {
  const auto m = random_matrix(3000, kBins, 25);
  const auto gh = random_grad_hess(3000, 26);
  const auto leaf_map = random_leaf_map(3000, 4, 27);
  const auto rows = all_rows(3000);
  const std::vector<std::uint32_t> axes = {1, 4, 6};
  HistPool pool;
  // A larger, dirty histogram handed back earlier.
  Hist dirty = *Hist::try_zeros(8, 11, 255);
  std::fill(dirty.g.begin(), dirty.g.end(), 7.0);
  std::fill(dirty.count.begin(), dirty.count.end(), 9u);
  pool.give(std::move(dirty));
  auto pooled = build_histogram(m, gh, rows, leaf_map, 4, axes, {}, true, &pool);
  ASSERT_TRUE(IsOk(pooled));
  expect_same(*pooled, *build_histogram(m, gh, rows, leaf_map, 4, axes, {}, true));
}

TEST(BuildHistogram, EdgeShapes) {
  const auto m = random_matrix(100, {4, 9}, 31);
  const auto gh = random_grad_hess(100, 32);
  const auto leaf_map = random_leaf_map(100, 4, 33);
  const std::vector<std::uint32_t> axes = {0, 1};

  // An empty row list gives the full shape, all zero.
  auto empty_rows = build_histogram(m, gh, {}, leaf_map, 4, axes, {}, true);
  ASSERT_TRUE(IsOk(empty_rows));
  EXPECT_EQ(empty_rows->g.size(), 4u * 2u * 9u);
  EXPECT_TRUE(std::all_of(empty_rows->count.begin(), empty_rows->count.end(), [](auto c) { return c == 0; }));

  // An empty axis list gives no cells.
  const auto rows = all_rows(100);
  auto no_axes = build_histogram(m, gh, rows, leaf_map, 4, {}, {}, true);
  ASSERT_TRUE(IsOk(no_axes));
  EXPECT_EQ(no_axes->n_axes, 0u);
  EXPECT_EQ(no_axes->n_bins, 0u);
  EXPECT_TRUE(no_axes->g.empty());

  // wsum follows the counts whatever the (too short) weights; bins past the
  // narrower axis's own count stay zero at every leaf.
  const std::vector<float> short_w(3, 5.0f);
  auto counted = build_histogram(m, gh, rows, leaf_map, 4, axes, short_w, true);
  ASSERT_TRUE(IsOk(counted));
  for (std::size_t c = 0; c < counted->count.size(); ++c) EXPECT_EQ(counted->wsum[c], counted->count[c]);
  for (std::size_t l = 0; l < 4; ++l) {
    for (std::size_t b = 4; b < 9; ++b) EXPECT_EQ(counted->count[counted->cell(l, 0, b)], 0u);
  }
}

TEST(BuildHistogram, CheckedReads) {
  const auto m = random_matrix(50, {4, 6}, 41);
  const auto gh = random_grad_hess(50, 42);
  const std::vector<float> w(50, 1.0f);
  std::vector<std::uint8_t> root_map(50, 0);
  root_map[0] = 1;
  std::vector<std::uint8_t> multi_map(50, 0);
  multi_map[7] = 4;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> rows;
    const std::vector<std::uint8_t>* leaf_map;
    std::size_t n_leaves;
    std::vector<std::uint32_t> axes;
    std::vector<float> weights;
    bool wsum_from_counts;
    const char* message;
  };
  const std::vector<float> short_w(10, 1.0f);
  const Case cases[] = {
      // At the root the stray leaf id is only found after the pass, so a
      // later row beyond the leaf map is reported first.
      {"root leaf after pass", {0, 1, 2}, &root_map, 1, {0}, {}, true, "leaf id out of histogram range"},
      {"root leaf later row", {0, 1, 60}, &root_map, 1, {0}, {}, true, "row out of leaf map"},
      {"leaf equal to n_leaves", {6, 7}, &multi_map, 4, {0, 1}, {}, true, "leaf id out of histogram range"},
      {"axis without grid", {0}, &multi_map, 4, {2}, {}, true, "axis has no grid"},
      {"short weights read", {0, 20}, &multi_map, 4, {0}, short_w, false, "weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_histogram(m, gh, c.rows, *c.leaf_map, c.n_leaves, c.axes, c.weights, c.wsum_from_counts);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A row id beyond the gradients.
  loss::GradHess short_gh{std::vector<float>(10), std::vector<float>(10)};
  auto r = build_histogram(m, short_gh, std::vector<std::uint32_t>{3, 30}, multi_map, 4, std::vector<std::uint32_t>{0},
                           {}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "gh.g");
}

// Over many chunks the first bad row in list order is reported, whether the
// level regroups its rows (eleven axes) or scatters them directly (two).
TEST(BuildHistogram, CheckedReadsOverManyChunks) {
  const std::uint32_t n = 70001;
  const auto big = random_matrix(n, kBins, 43);
  const auto gh = random_grad_hess(n, 44);
  std::vector<std::uint8_t> leaf_map = random_leaf_map(n, 4, 45);
  leaf_map[50000] = 4;
  auto rows = all_rows(n);
  rows[60000] = n + 5;
  const std::vector<std::uint32_t> wide = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<std::uint32_t> narrow = {1, 2};
  for (const auto* axes : {&wide, &narrow}) {
    for (const int threads : {1, 8}) {
      tbb::task_arena arena(threads);
      Result<Hist> leaf = NrError::internal("not run");
      Result<Hist> row = NrError::internal("not run");
      auto late_rows = rows;
      late_rows[40000] = n + 5;
      arena.execute([&] {
        leaf = build_histogram(big, gh, rows, leaf_map, 4, *axes, {}, true);
        row = build_histogram(big, gh, late_rows, leaf_map, 4, *axes, {}, true);
      });
      ASSERT_FALSE(leaf.ok());
      EXPECT_EQ(leaf.error().message(), "leaf id out of histogram range");
      ASSERT_FALSE(row.ok());
      EXPECT_EQ(row.error().message(), "row out of leaf map");
    }
  }
}

// Parent over 2 leaves; children p and p + 2 split each parent leaf.
TEST(SubtractSibling, MatchesDirectBuildOnIntegerData) {
  for (const std::uint32_t n : {5000u, 50000u}) {
    const auto m = random_matrix(n, kBins, 51);
    const auto gh = random_grad_hess(n, 52, true);
    const auto w = random_weights(n, 53);
    const auto child_map = random_leaf_map(n, 4, 54);
    std::vector<std::uint8_t> parent_map(n);
    for (std::uint32_t r = 0; r < n; ++r) parent_map[r] = child_map[r] & 1;
    const auto rows = all_rows(n);
    const std::vector<std::uint32_t> parent_axes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The child level scans a subset of the parent's axes, in another order.
    const std::vector<std::uint32_t> child_axes = {6, 1, 9, 4};
    const std::vector<std::size_t> axis_map = {6, 1, 9, 4};
    auto parent = build_histogram(m, gh, rows, parent_map, 2, parent_axes, w, true);
    auto direct = build_histogram(m, gh, rows, child_map, 4, child_axes, w, true);
    ASSERT_TRUE(IsOk(parent));
    ASSERT_TRUE(IsOk(direct));

    // Smaller children: leaf 2 under parent 0, leaf 1 under parent 1.
    std::vector<std::uint32_t> small_rows;
    for (auto r : rows) {
      if (child_map[r] == 2 || child_map[r] == 1) small_rows.push_back(r);
    }
    auto child = build_histogram(m, gh, small_rows, child_map, 4, child_axes, w, true);
    ASSERT_TRUE(IsOk(child));
    const SiblingPair pairs[] = {{0, 2, 0}, {1, 1, 3}};
    ASSERT_TRUE(IsOk(subtract_sibling_into(*child, *parent, pairs, axis_map)));
    // Parent n_bins is 255 and the child's is 255 too (axis 1).
    expect_same(*child, *direct);
  }
}

// Large enough to run on the pool: pairs that share no leaf give the same
// cells on every pool width; pairs chained through a shared leaf (one pair's
// derived leaf is the next pair's smaller one) are taken in pair order, as a
// plain loop over the pairs takes them.
TEST(SubtractSibling, PoolWidthsAndChainedPairsMatchThePairOrder) {
  const std::size_t n_axes = 20;
  const std::size_t nb = 200;
  Hist parent = *Hist::try_zeros(8, n_axes, nb);
  std::mt19937_64 rng(71);
  for (std::size_t i = 0; i < parent.g.size(); ++i) {
    parent.g[i] = static_cast<double>(rng() % 1000) / 3.0;
    parent.h[i] = static_cast<double>(rng() % 1000) / 7.0;
    parent.wsum[i] = static_cast<double>(rng() % 1000) / 11.0;
    // Counts grow with the parent leaf, so no chained difference underflows.
    parent.count[i] = static_cast<std::uint32_t>((i / (n_axes * nb) + 1) * 100000 + rng() % 1000);
  }
  Hist base = *Hist::try_zeros(16, n_axes, nb);
  for (std::size_t i = 0; i < base.g.size(); ++i) {
    base.g[i] = static_cast<double>(rng() % 1000) / 13.0;
    base.h[i] = static_cast<double>(rng() % 1000) / 17.0;
    base.wsum[i] = static_cast<double>(rng() % 1000) / 19.0;
    base.count[i] = static_cast<std::uint32_t>(rng() % 100);
  }
  std::vector<std::size_t> axis_map(n_axes);
  for (std::size_t a = 0; a < n_axes; ++a) axis_map[a] = n_axes - 1 - a;
  // The plain loop over pairs, axis positions and bins.
  auto naive = [&](std::span<const SiblingPair> pairs) {
    Hist out = base;
    for (const SiblingPair& pr : pairs) {
      for (std::size_t a = 0; a < n_axes; ++a) {
        const std::size_t p = parent.cell(pr.parent, axis_map[a], 0);
        const std::size_t sm = out.cell(pr.smaller, a, 0);
        const std::size_t l = out.cell(pr.larger, a, 0);
        for (std::size_t b = 0; b < nb; ++b) {
          out.g[l + b] = parent.g[p + b] - out.g[sm + b];
          out.h[l + b] = parent.h[p + b] - out.h[sm + b];
          out.wsum[l + b] = parent.wsum[p + b] - out.wsum[sm + b];
          out.count[l + b] = parent.count[p + b] - out.count[sm + b];
        }
      }
    }
    return out;
  };
  std::vector<SiblingPair> disjoint;
  for (std::size_t p = 0; p < 8; ++p) disjoint.push_back({p, p + 8, p});
  std::vector<SiblingPair> chained;
  for (std::size_t p = 0; p < 8; ++p) chained.push_back({p, p, p + 1});
  for (const auto* pairs : {&disjoint, &chained}) {
    const Hist want = naive(*pairs);
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      Hist got = base;
      tbb::task_arena arena(threads);
      arena.execute([&] { ASSERT_TRUE(IsOk(subtract_sibling_into(got, parent, *pairs, axis_map))); });
      EXPECT_EQ(got.g, want.g);
      EXPECT_EQ(got.h, want.h);
      EXPECT_EQ(got.wsum, want.wsum);
      EXPECT_EQ(got.count, want.count);
    }
  }
}

TEST(SubtractSibling, RefusesBadShapesAndUnderflow) {
  Hist parent = *Hist::try_zeros(2, 1, 4);
  Hist child3 = *Hist::try_zeros(3, 1, 4);
  const SiblingPair pair[] = {{0, 0, 2}};
  const std::size_t map1[] = {0};
  auto r = subtract_sibling_into(child3, parent, pair, map1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(r.error().message(), "subtract_sibling_into: child n_leaves 3 != 2·parent 2");

  Hist wide = *Hist::try_zeros(4, 1, 5);
  r = subtract_sibling_into(wide, parent, pair, map1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "subtract_sibling_into: child n_bins 5 > parent n_bins 4");

  Hist narrow = *Hist::try_zeros(4, 1, 3);
  const std::size_t map2[] = {0, 0};
  r = subtract_sibling_into(narrow, parent, pair, map2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "subtract_sibling_into: child n_axes 1 != axis_map len 2");

  // Fewer bins than the parent is fine; a smaller child holding more rows
  // than its parent is not.
  narrow.count[narrow.cell(0, 0, 1)] = 1;
  r = subtract_sibling_into(narrow, parent, pair, map1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "subtract_sibling count underflow");
  const std::size_t bad_map[] = {3};
  r = subtract_sibling_into(narrow, parent, pair, bad_map);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "subtract_sibling parent offset");
}

}  // namespace
}  // namespace norva::engine::hist
