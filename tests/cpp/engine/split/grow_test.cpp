#include "core/engine/split/grow.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/engine/split/monotone.hpp"
#include "tests/cpp/engine/hist/hist_fixture.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::split {
namespace {

// Planted data, squared-error gradients at a zero score (g = -y, h = 1):
//   y = 6·[bin0 <= 4] + 3·[bin1 <= 2] + integer noise in {-1, 0, 1}
// Axis 0 (raw 0, 10 bins) and axis 1 (raw 1, 6 bins) carry the signal; axis 2
// (raw 2, 8 bins) is noise; axis 3 has a single bin; axis 4 has two bins and
// no missing values, so it can separate nothing; axis 5 is a second channel
// of raw 1 holding noise.
struct Planted {
  data::BinnedMatrix m;
  loss::GradHess gh;
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> axes{0, 1, 2, 3, 4, 5};
};

Planted planted(std::uint32_t n, std::uint64_t seed) {
  Planted p;
  p.m = fixture::random_matrix(n, {10, 6, 8, 1, 2, 5}, seed);
  p.m.provenance[5] = {FeatureId{1}, AxisKind::categorical(TsEncodingId{1})};
  std::mt19937_64 rng(seed + 1);
  for (auto* col : {&p.m.columns[0], &p.m.columns[1], &p.m.columns[4]}) {
    for (auto& b : *col) {
      if (b == 0) b = 1;
    }
  }
  p.gh.g.resize(n);
  p.gh.h.assign(n, 1.0f);
  for (std::uint32_t r = 0; r < n; ++r) {
    const int y = 6 * (p.m.columns[0][r] <= 4) + 3 * (p.m.columns[1][r] <= 2) + static_cast<int>(rng() % 3) - 1;
    p.gh.g[r] = static_cast<float>(-y);
  }
  p.rows = fixture::all_rows(n);
  return p;
}

// Without an L2 penalty a cut never lowers the summed side gains, so noise
// axes still offer (small) positive gains deep in the tree.
GrowParams params(std::uint8_t depth = 3) {
  GrowParams p;
  p.lambda = 0.0;
  p.learning_rate = 0.5;
  p.max_depth = depth;
  return p;
}

Result<std::optional<GrowResult>> grow(const Planted& d, const GrowParams& p, HurdleReference ref = {}) {
  return grow_oblivious_tree_with_leaf_map(d.m, d.gh, d.rows, d.axes, p, ref, {});
}

std::vector<std::uint8_t> row_bins(const data::BinnedMatrix& m, std::uint32_t r) {
  std::vector<std::uint8_t> row;
  for (const auto& col : m.columns) row.push_back(col[r]);
  return row;
}

TEST(GrowTree, RecoversPlantedSplits) {
  const Planted d = planted(6000, 1);
  for (const bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "quantized" : "full");
    GrowParams p = params();
    p.quantized_histograms = quantized;
    auto res = grow(d, p);
    ASSERT_TRUE(res.ok()) << res.error().message();
    ASSERT_TRUE(res->has_value());
    const GrowResult& g = **res;
    ASSERT_EQ(g.tree.depth, 3);
    EXPECT_EQ(g.tree.splits[0], (Split{0, 4, false}));
    EXPECT_EQ(g.tree.splits[1], (Split{1, 2, false}));
    EXPECT_GT(g.first_split_gain, 0.0);
    for (const Split& s : g.tree.splits) EXPECT_NE(s.axis, 3u) << "single-bin axis";
    for (const Split& s : g.tree.splits) EXPECT_NE(s.axis, 4u) << "axis without missing values";
    // The leaf map agrees with the tree's own lookup.
    for (std::uint32_t r = 0; r < 6000; r += 37) {
      const auto row = row_bins(d.m, r);
      EXPECT_EQ(*g.tree.lookup(row), g.tree.leaves[g.leaf_map[r]]);
    }
  }
}

TEST(GrowTree, RefitOnTheGrowthRowsReproducesTheLeaves) {
  const Planted d = planted(3000, 2);
  GrowParams p = params(4);
  p.max_delta_step = 2.5;
  p.l1_leaf = 3.0;
  for (const float smooth : {0.0f, 20.0f}) {
    p.credibility.path_smooth = smooth;
    auto res = grow(d, p);
    ASSERT_TRUE(IsOk(res));
    ASSERT_TRUE(res->has_value());
    ObliviousTree refit = (*res)->tree;
    std::fill(refit.leaves.begin(), refit.leaves.end(), 99.0f);
    ASSERT_TRUE(IsOk(refit_tree_leaves(d.m, d.gh, d.rows, refit, p)));
    EXPECT_EQ(refit.leaves, (*res)->tree.leaves);
  }
}

// Rows are checked one at a time across all levels, so the first bad row
// decides the message; without rows nothing is read.
TEST(GrowTree, RefitChecksRowByRow) {
  const Planted d = planted(500, 12);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> rows;
    const char* message;  // nullptr: success
  };
  const Case cases[] = {
      {"no rows", {}, nullptr},
      {"level without a column at the first row", {0, 600}, "refit split col"},
      {"row beyond the columns", {600}, "refit split bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObliviousTree t;
    t.splits = {{0, 4, false}, {17, 2, false}};
    t.depth = 2;
    t.leaves.assign(8, 1.0f);
    auto st = refit_tree_leaves(d.m, d.gh, c.rows, t, params());
    if (c.message == nullptr) {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(t.leaves, std::vector<float>(8, 0.0f));
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind(), ErrorKind::Internal);
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

// Every node is pulled towards its parent with weight path_smooth and the
// root towards 0: a vanishing strength keeps the Newton leaves, a huge one
// flattens the tree to 0.
TEST(GrowTree, PathSmoothingStrength) {
  const Planted d = planted(3000, 3);
  GrowParams p = params();
  auto plain = grow(d, p);
  ASSERT_TRUE(IsOk(plain));
  ASSERT_TRUE(plain->has_value());
  p.credibility.path_smooth = 1e-9f;
  auto faint = grow(d, p);
  p.credibility.path_smooth = 1e9f;
  auto strong = grow(d, p);
  ASSERT_TRUE(IsOk(faint));
  ASSERT_TRUE(IsOk(strong));
  ASSERT_TRUE(faint->has_value());
  ASSERT_TRUE(strong->has_value());
  ASSERT_EQ((*faint)->tree.splits, (*plain)->tree.splits);
  for (std::size_t l = 0; l < 8; ++l) {
    EXPECT_NEAR((*faint)->tree.leaves[l], (*plain)->tree.leaves[l], 1e-6);
    EXPECT_NEAR((*strong)->tree.leaves[l], 0.0, 1e-4);
    EXPECT_GT(std::fabs((*plain)->tree.leaves[l]), 1e-2);
  }
}

TEST(GrowTree, InteractionLimits) {
  const Planted d = planted(4000, 4);
  struct Case {
    const char* name;
    std::uint8_t order;
    std::optional<std::vector<explain::FeatureSet>> groups;
    std::vector<std::uint32_t> allowed_raws;  // raw features the tree may use
    bool grows;
  };
  using FS = explain::FeatureSet;
  const Case cases[] = {
      {"order one", 1, std::nullopt, {0}, true},
      {"order two", 2, std::nullopt, {0, 1}, true},
      {"groups without raw 0", 8, std::vector<FS>{FS{FeatureId{1}, FeatureId{2}}}, {1, 2}, true},
      {"two groups never mixed", 8, std::vector<FS>{FS{FeatureId{0}}, FS{FeatureId{1}, FeatureId{2}}}, {0}, true},
      {"empty groups", 8, std::vector<FS>{}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrowParams p = params(4);
    p.max_interaction_order = c.order;
    p.groups = c.groups;
    auto res = grow(d, p);
    ASSERT_TRUE(res.ok()) << res.error().message();
    ASSERT_EQ(res->has_value(), c.grows);
    if (!c.grows) continue;
    for (const Split& s : (*res)->tree.splits) {
      const auto raw = d.m.provenance[s.axis].raw.value;
      EXPECT_NE(std::find(c.allowed_raws.begin(), c.allowed_raws.end(), raw), c.allowed_raws.end()) << raw;
    }
  }
  // Without a hurdle every level takes a new raw feature while one is left.
  GrowParams p = params(3);
  p.max_interaction_order = 3;
  auto res = grow(d, p);
  ASSERT_TRUE(IsOk(res));
  ASSERT_TRUE(res->has_value());
  std::vector<std::uint32_t> raws;
  for (const Split& s : (*res)->tree.splits) raws.push_back(d.m.provenance[s.axis].raw.value);
  EXPECT_EQ(raws, (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(GrowTree, InteractionHurdle) {
  const Planted d = planted(4000, 5);
  struct Case {
    const char* name;
    double h;
    bool adaptive;
    std::uint32_t level1_raw;
  };
  const Case cases[] = {
      // A new feature must bring h × the root gain: far too much.
      {"fixed, high", 10.0, false, 0},
      // A small hurdle lets the strong second signal in on rank.
      {"fixed, low", 1e-6, false, 1},
      {"adaptive, low", 1e-6, true, 1},
      {"adaptive, high", 0.9, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrowParams p = params(3);
    p.interaction_gain_hurdle = c.h;
    auto res = grow(d, p, HurdleReference{std::nullopt, c.adaptive});
    ASSERT_TRUE(IsOk(res));
    ASSERT_TRUE(res->has_value());
    EXPECT_EQ(d.m.provenance[(*res)->tree.splits[1].axis].raw.value, c.level1_raw);
  }
}

// Axis 1 is a second channel of raw 0 and axis 2 (raw 1) carries the same
// column, so after the root cut on axis 0 the best existing-feature split and
// the best new-feature split have equal ranks: the existing one takes it.
TEST(GrowTree, ExistingFeatureWinsEqualRanks) {
  const std::uint32_t n = 3000;
  data::BinnedMatrix m = fixture::random_matrix(n, {3, 6, 6}, 13);
  for (auto& b : m.columns[0]) b = b == 0 ? 1 : b;  // no missing values
  m.columns[2] = m.columns[1];
  m.provenance[1] = {FeatureId{0}, AxisKind::categorical(TsEncodingId{1})};
  m.provenance[2] = {FeatureId{1}, AxisKind::numeric()};
  loss::GradHess gh;
  gh.h.assign(n, 1.0f);
  std::mt19937_64 rng(14);
  for (std::uint32_t r = 0; r < n; ++r) {
    const int y = 6 * (m.columns[0][r] <= 1) + 2 * (m.columns[1][r] <= 2) + static_cast<int>(rng() % 3) - 1;
    gh.g.push_back(static_cast<float>(-y));
  }
  GrowParams p = params(3);
  p.interaction_gain_hurdle = 1e-9;  // a hurdle brings the existing features into every level
  auto res = grow_oblivious_tree_with_leaf_map(m, gh, fixture::all_rows(n), std::vector<std::uint32_t>{0, 1, 2}, p,
                                               {}, {});
  ASSERT_TRUE(IsOk(res));
  ASSERT_TRUE(res->has_value());
  const auto& splits = (*res)->tree.splits;
  EXPECT_EQ(splits[0].axis, 0u);
  EXPECT_EQ(splits[1].axis, 1u);
}

TEST(GrowTree, EdgeInputs) {
  const Planted d = planted(500, 6);
  for (const std::uint8_t depth : {std::uint8_t{2}, std::uint8_t{9}}) {
    auto res = grow(d, params(depth));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().kind(), ErrorKind::InvalidConfig);
    EXPECT_EQ(res.error().message(), fmt::format("max_depth must be in 3..=8, got {}", depth));
  }
  // No rows: every gain is 0, which does not exceed min_split_gain.
  auto none = grow_oblivious_tree_with_leaf_map(d.m, d.gh, {}, d.axes, params(), {}, {});
  ASSERT_TRUE(IsOk(none));
  EXPECT_FALSE(none->has_value());
  // Rows not listed keep leaf 0.
  std::vector<std::uint32_t> odd;
  for (std::uint32_t r = 1; r < 500; r += 2) odd.push_back(r);
  auto some = grow_oblivious_tree_with_leaf_map(d.m, d.gh, odd, d.axes, params(), {}, {});
  ASSERT_TRUE(IsOk(some));
  ASSERT_TRUE(some->has_value());
  for (std::uint32_t r = 0; r < 500; r += 2) EXPECT_EQ((*some)->leaf_map[r], 0);
  // Only unusable axes: no tree.
  auto unusable = grow_oblivious_tree_with_leaf_map(d.m, d.gh, d.rows, std::vector<std::uint32_t>{3, 4, 17},
                                                    params(), {}, {});
  ASSERT_TRUE(IsOk(unusable));
  EXPECT_FALSE(unusable->has_value());
  // A leaf value beyond f32.
  loss::GradHess huge = d.gh;
  for (auto& g : huge.g) g = g < 0 ? -3e38f : 3e38f;
  for (auto& h : huge.h) h = 1e-30f;
  GrowParams p = params();
  p.lambda = 0.0;
  auto overflow = grow_oblivious_tree_with_leaf_map(d.m, huge, d.rows, d.axes, p, {}, {});
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().message(), "Newton leaf value is not finite/representable as f32");
}

// Integer gradients make every histogram sum exact, so a level built by
// sibling subtraction equals a direct build and the trees must agree.
// The mask decided once per fit gives the tree decided per tree; the axes it
// rules out are never split on.
TEST(GrowTree, UsableAxisMaskOncePerFit) {
  Planted d = planted(3000, 21);
  // Axis 2 as a two-bin axis holding both missing and present values stays usable.
  d.m.grids[2].n_bins = 2;
  for (auto& b : d.m.columns[2]) b = b % 2;
  NR_ASSERT_OK_AND_ASSIGN(const std::vector<std::uint8_t> mask, usable_axis_mask(d.m));
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{1, 1, 1, 0, 0, 1}));
  GrowParams p = params(4);
  NR_ASSERT_OK_AND_ASSIGN(const auto per_tree, grow(d, p));
  p.usable_axes = mask;
  NR_ASSERT_OK_AND_ASSIGN(const auto per_fit, grow(d, p));
  ASSERT_TRUE(per_tree.has_value());
  ASSERT_TRUE(per_fit.has_value());
  EXPECT_EQ(per_fit->tree, per_tree->tree);
  EXPECT_EQ(per_fit->leaf_map, per_tree->leaf_map);

  p.usable_axes = std::vector<std::uint8_t>{0, 1, 1, 0, 0};  // axis 0 ruled out, axis 5 beyond the mask
  NR_ASSERT_OK_AND_ASSIGN(const auto without, grow(d, p));
  ASSERT_TRUE(without.has_value());
  for (const Split& s : without->tree.splits) {
    EXPECT_NE(s.axis, 0u);
    EXPECT_NE(s.axis, 5u);
  }
}

TEST(GrowTree, SubtractionAndThreadCountDoNotChangeTheTree) {
  const Planted d = planted(50000, 7);
  GrowParams p = params(6);
  p.max_interaction_order = 3;
  p.credibility.min_data_in_leaf = 20;
  p.unweighted = false;
  const std::vector<float> w = fixture::random_weights(50000, 8);
  auto run = [&](bool subtraction, int threads) {
    GrowParams q = p;
    q.histogram_subtraction = subtraction;
    tbb::task_arena arena(threads);
    std::optional<GrowResult> out;
    arena.execute([&] { out = *grow_oblivious_tree_with_leaf_map(d.m, d.gh, d.rows, d.axes, q, {}, w); });
    return out;
  };
  const auto base = run(true, 8);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->tree.depth, 6);
  const auto direct = run(false, 8);
  const auto single = run(true, 1);
  EXPECT_EQ(direct->tree, base->tree);
  EXPECT_EQ(single->tree, base->tree);
  EXPECT_EQ(single->leaf_map, base->leaf_map);
  EXPECT_EQ(single->first_split_gain, base->first_split_gain);
  // Histogram buffers carried over from earlier trees change nothing.
  hist::HistPool pool;
  for (int tree = 0; tree < 2; ++tree) {
    auto again = grow_oblivious_tree_with_leaf_map(d.m, d.gh, d.rows, d.axes, p, {}, w, &pool);
    ASSERT_TRUE(IsOk(again));
    ASSERT_TRUE(again->has_value());
    EXPECT_EQ((*again)->tree, base->tree);
  }
}

TEST(GrowTree, ThreadCountDoesNotChangeTheTreeOnRealValuedGradients) {
  const std::uint32_t n = 70000;
  const auto m = fixture::random_matrix(n, {30, 200, 9, 64, 3, 17, 120, 5, 40}, 9);
  loss::GradHess gh = fixture::random_grad_hess(n, 10);
  for (std::uint32_t r = 0; r < n; ++r) gh.g[r] += 0.01f * static_cast<float>(m.columns[1][r]);
  const auto rows = fixture::all_rows(n);
  const std::vector<std::uint32_t> axes = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  GrowParams p = params(8);
  auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    std::optional<GrowResult> out;
    arena.execute([&] { out = *grow_oblivious_tree_with_leaf_map(m, gh, rows, axes, p, {}, {}); });
    return out;
  };
  const auto a = run(1);
  const auto b = run(8);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tree, b->tree);
}

// Gradients and weights of widely spread scales, a credibility floor (so weight sums are
// read) and eleven axes (a block of eight and a short one), on enough rows that
// the root and the smaller children below it take the chunked path: the tree
// is bit for bit the same for pools of 1, 2 and 8 threads, with either
// histogram precision, and with histogram buffers left over from another tree.
TEST(GrowTree, BitIdenticalAcrossArenaWidths) {
  const std::uint32_t n = 80000;
  const auto m = fixture::random_matrix(n, {30, 200, 9, 64, 3, 17, 120, 5, 40, 255, 2}, 15);
  loss::GradHess gh = fixture::wide_grad_hess(n, 16);
  for (std::uint32_t r = 0; r < n; ++r) {
    gh.g[r] += 0.01f * static_cast<float>(m.columns[1][r]) - 0.3f * static_cast<float>(m.columns[4][r] == 2);
  }
  const auto w = fixture::wide_weights(n, 17);
  const auto rows = fixture::all_rows(n);
  const std::vector<std::uint32_t> axes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (const bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "quantized" : "full");
    GrowParams p = params(6);
    p.unweighted = false;
    p.credibility.min_data_in_leaf = 20;
    p.quantized_histograms = quantized;
    p.seed = 3;
    auto run = [&](int threads, hist::HistPool* pool) {
      tbb::task_arena arena(threads);
      std::optional<GrowResult> out;
      arena.execute([&] {
        auto res = grow_oblivious_tree_with_leaf_map(m, gh, rows, axes, p, {}, w, pool);
        ASSERT_TRUE(res.ok()) << res.error().message();
        out = std::move(*res);
      });
      return out;
    };
    const auto one = run(1, nullptr);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->tree.depth, 6);
    hist::HistPool pool;
    ASSERT_TRUE(run(8, &pool));  // leaves its buffers in the pool
    for (const auto& [threads, with_pool] : {std::pair{2, false}, std::pair{8, true}}) {
      SCOPED_TRACE(threads);
      const auto other = run(threads, with_pool ? &pool : nullptr);
      ASSERT_TRUE(other);
      EXPECT_EQ(other->tree, one->tree);
      EXPECT_EQ(other->leaf_map, one->leaf_map);
      EXPECT_EQ(other->first_split_gain, one->first_split_gain);
    }
  }
}

// Leaf sums over many chunks, split across the pool by leaf: each leaf's rows
// are still added in list order, so the values equal one plain pass for any
// pool width, depth and row list (shuffled, rows listed twice); the first bad
// row in list order names the failure.
TEST(LeafValues, EqualOnePlainPassOnEveryPoolWidth) {
  const std::uint32_t n = 90000;
  const loss::GradHess gh = fixture::wide_grad_hess(n, 61);
  for (const std::uint64_t depth : {0u, 3u, 6u, 8u}) {
    const std::size_t n_leaves = std::size_t{1} << depth;
    const auto leaf_map = fixture::random_leaf_map(n, n_leaves, 62 + depth);
    auto rows = fixture::all_rows(n);
    std::mt19937_64 rng(63);
    std::shuffle(rows.begin(), rows.end(), rng);
    rows.resize(n * 4 / 5);
    rows.insert(rows.end(), rows.begin(), rows.begin() + 500);
    std::vector<double> g(n_leaves, 0.0), h(n_leaves, 0.0);
    for (const std::uint32_t r : rows) {
      g[leaf_map[r]] += static_cast<double>(gh.g[r]);
      h[leaf_map[r]] += static_cast<double>(gh.h[r]);
    }
    std::vector<float> expect(std::max<std::size_t>(n_leaves, 8), 0.0f);
    for (std::size_t l = 0; l < n_leaves; ++l) {
      expect[l] = static_cast<float>(newton_leaf(g[l], h[l], 1.0, 0.0, 0.1, 0.7));
    }
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << "depth " << depth << " threads " << threads);
      tbb::task_arena arena(threads);
      Result<std::vector<float>> got = NrError::internal("not run");
      arena.execute([&] { got = leaf_values(gh, rows, leaf_map, depth, 1.0, 0.0, 0.1, 0.7); });
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, expect);
    }
  }
  auto rows = fixture::all_rows(n);
  auto leaf_map = fixture::random_leaf_map(n, 8, 64);
  leaf_map[70000] = 8;
  rows[80000] = n;
  for (const int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    Result<std::vector<float>> leaf = NrError::internal("not run");
    Result<std::vector<float>> row = NrError::internal("not run");
    auto early_row = rows;
    early_row[60000] = n + 1;
    arena.execute([&] {
      leaf = leaf_values(gh, rows, leaf_map, 3, 1.0, 0.0, 0.1, std::nullopt);
      row = leaf_values(gh, early_row, leaf_map, 3, 1.0, 0.0, 0.1, std::nullopt);
    });
    ASSERT_FALSE(leaf.ok());
    EXPECT_EQ(leaf.error().message(), "leaf id out of range in leaf_values");
    ASSERT_FALSE(row.ok());
    EXPECT_EQ(row.error().message(), "leaf map");
  }
}

TEST(GrowTree, MonotoneConstraintsHoldOnGrownLeaves) {
  const Planted d = planted(4000, 11);
  // y falls with axis 0's bin. Constrained non-decreasing, axis 0 may not
  // carry its natural cut, and every grown leaf pair must respect the sign.
  GrowParams p = params(5);
  p.axis_monotone = std::vector<std::uint8_t>{0, 1, 255, 255, 255, 2};
  auto res = grow(d, p);
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_TRUE(res->has_value());
  const ObliviousTree& t = (*res)->tree;
  EXPECT_NE(t.splits[0], (Split{0, 4, false}));
  const ReachTable reach = monotone_reachable(t.splits);
  for (std::size_t l = 0; l < t.depth; ++l) {
    const std::uint8_t s = (*p.axis_monotone)[t.splits[l].axis];
    if (s > 1) continue;
    const std::size_t step = std::size_t{1} << l;
    for (std::size_t i = 0; i < (std::size_t{1} << t.depth); ++i) {
      if ((i & step) || !reach[i] || !reach[i + step]) continue;
      if (s == 0) {
        EXPECT_GE(t.leaves[i], t.leaves[i + step]);
      } else {
        EXPECT_LE(t.leaves[i], t.leaves[i + step]);
      }
    }
  }
}

}  // namespace
}  // namespace norva::engine::split
