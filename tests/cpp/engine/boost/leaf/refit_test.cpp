#include "core/engine/boost/leaf/refit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "refine_fixtures.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::boost {
namespace {

using loss::Loss;
using testing::iota_rows;
using testing::leaf_of;
using testing::matrix_of;
using testing::tree_of;
using testing::unit;
using Floats = std::vector<float>;
using Bytes = std::vector<std::uint8_t>;
using Rows = std::vector<std::uint32_t>;
using Columns = std::vector<std::vector<std::uint8_t>>;

// A tree whose levels split the given axes at bin_le 2.
ObliviousTree tree_on(std::vector<std::uint32_t> axes, Floats leaves) {
  ObliviousTree t;
  for (const std::uint32_t a : axes) t.splits.push_back(Split{a, 2, false});
  t.depth = static_cast<std::uint8_t>(axes.size());
  t.leaves = std::move(leaves);
  return t;
}

std::uint8_t leaf_in(const Columns& cols, const ObliviousTree& t, std::size_t r) {
  unsigned leaf = 0;
  for (std::size_t l = 0; l < t.splits.size(); ++l) {
    const std::uint8_t b = cols[t.splits[l].axis][r];
    leaf |= static_cast<unsigned>(b == 0 ? t.splits[l].missing_left : b <= t.splits[l].bin_le) << l;
  }
  return static_cast<std::uint8_t>(leaf);
}

// f0 + Σ weight × leaf in f64, model order, one rounding: the model's raw score.
Floats model_raw(const Columns& cols, const std::vector<WeightedTree>& trees, float f0, std::size_t n) {
  Floats raw(n);
  for (std::size_t r = 0; r < n; ++r) {
    double acc = f0;
    for (const WeightedTree& wt : trees) {
      acc += static_cast<double>(wt.weight) * static_cast<double>(wt.tree.leaves[leaf_in(cols, wt.tree, r)]);
    }
    raw[r] = static_cast<float>(acc);
  }
  return raw;
}

// The refit computes raw from the f64 parameters before they are stored as
// f32 leaves, so raw matches the model's scores up to that rounding.
void expect_close(const Floats& got, const Floats& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6 * (1.0 + std::fabs(want[i]))) << i;
}

boosters::RidgeRefit ridge(float l2, std::uint8_t max_iter) {
  boosters::RidgeRefit r;
  r.l2 = l2;
  r.max_iter = max_iter;
  return r;
}

TEST(Refit, AbsentRefitOrNoTreesTouchesNothing) {
  const Columns cols = testing::random_bins(4, 20, 1);
  const data::BinnedMatrix m = matrix_of(cols);
  const Floats y(20, 1.0f), w(20, 1.0f);
  const Rows rows = iota_rows(20);
  const Loss se = Loss::squared_error();
  const RefitData data{se, m, y, w, rows, std::nullopt, std::nullopt, 0.0f};
  // A depth-4 tree and a raw list of the wrong length would both be refused if read.
  std::vector<WeightedTree> trees = {{1.0f, tree_on({0, 1, 2, 3}, Floats(16, 0.5f))}};
  const std::vector<WeightedTree> before = trees;
  Floats raw(3, 7.0f);
  ASSERT_TRUE(IsOk(fully_corrective_refit(std::nullopt, data, trees, raw)));
  ASSERT_TRUE(IsOk(fully_corrective_refit(ridge(1.0f, 3), data, std::span<WeightedTree>(), raw)));
  EXPECT_EQ(trees, before);
  EXPECT_EQ(raw, Floats(3, 7.0f));
}

TEST(RawFromTheta, ScoresFromParameters) {
  // Two rows, two trees: row 0 in leaves (1, 0), row 1 in leaves (0, 7).
  const std::vector<WeightedTree> trees = {{2.0f, tree_of(1, Floats(8, 0))}, {0.5f, tree_of(3, Floats(8, 0))}};
  const Bytes membership = {1, 0, 0, 7};
  std::vector<double> theta(16, 0.0);
  const Floats offset = {0.25f, -1.0f};

  EXPECT_EQ(*raw_from_theta(std::nullopt, trees, membership, 1.5f, theta), (Floats{1.5f, 1.5f}));
  EXPECT_EQ(*raw_from_theta(std::span<const float>(offset), trees, membership, 1.5f, theta), (Floats{1.75f, 0.5f}));
  theta[1] = 3.0;   // tree 0, leaf 1
  theta[15] = -4.0; // tree 1, leaf 7
  EXPECT_EQ(*raw_from_theta(std::nullopt, trees, membership, 0.0f, theta), (Floats{6.0f, -2.0f}));

  const Floats short_offset = {0.0f};
  theta[1] = 1e39;  // 2 × 1e39 leaves the f32 range
  struct Case {
    std::string got, expected;
  };
  const std::vector<Case> cases = {
      {raw_from_theta(std::span<const float>(short_offset), trees, membership, 0.0f, std::vector<double>(16, 0.0))
           .error()
           .message(),
       "refit offset row escaped"},
      {raw_from_theta(std::nullopt, trees, membership, 0.0f, std::vector<double>(15, 0.0)).error().message(),
       "refit theta lookup escaped"},
      {raw_from_theta(std::nullopt, trees, Bytes{1, 8}, 0.0f, theta).error().message(),
       "leaf membership value 8 escaped 0..8 — the ridge refit's fixed 8-column-per-tree stride cannot address it"},
      {raw_from_theta(std::nullopt, trees, membership, 0.0f, theta).error().message(),
       "refit raw score is not finite/representable as f32"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Shared fixture: 3 binned axes, squared-error targets with structure on
// axes 0 and 1, and two trees of depth 2 and 1.
struct RefitCase {
  std::size_t n = 300;
  Columns cols = testing::random_bins(3, n, 7);
  data::BinnedMatrix matrix = matrix_of(cols);
  Floats y, w;
  Rows fit_rows;
  float f0 = 0.5f;
  std::vector<WeightedTree> trees = {
      {0.8f, tree_on({0, 1}, {0.1f, -0.2f, 0.3f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f})},
      {1.2f, tree_on({2}, {0.05f, -0.05f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f})},
  };

  RefitCase() {
    for (std::size_t r = 0; r < n; ++r) {
      y.push_back(static_cast<float>(cols[0][r] * 0.7 - cols[1][r] * 0.4 + unit(17, r)));
      w.push_back(static_cast<float>(0.5 + unit(18, r)));
      if (r % 4 != 3) fit_rows.push_back(static_cast<std::uint32_t>(r));
    }
  }
  Floats raw() const { return model_raw(cols, trees, f0, n); }
  RefitData data(const Loss& loss, std::optional<std::span<const std::uint8_t>> signs = std::nullopt) const {
    return RefitData{loss, matrix, y, w, fit_rows, std::nullopt, signs, f0};
  }
};

// After the refit, every leaf column satisfies its ridge normal equation:
// Σ_fit rows in the leaf a_t·g_r + l2·θ = 0; and raw matches the new leaves.
TEST(Refit, ReachesTheRidgeStationaryPoint) {
  for (const bool logistic : {false, true}) {
    RefitCase k;
    if (logistic) {
      for (std::size_t r = 0; r < k.n; ++r) k.y[r] = unit(19, r) < 0.15 * k.cols[0][r] ? 1.0f : 0.0f;
      k.f0 = -0.2f;
    }
    const Loss loss = logistic ? Loss::logistic() : Loss::squared_error();
    Floats raw = k.raw();
    const double d_before = *loss.deviance(k.y, raw, k.w);
    const float l2 = 0.5f;
    ASSERT_TRUE(IsOk(fully_corrective_refit(ridge(l2, 20), k.data(loss), k.trees, raw)));
    expect_close(raw, k.raw());
    EXPECT_LT(*loss.deviance(k.y, raw, k.w), d_before);

    loss::GradHess gh;
    ASSERT_TRUE(IsOk(loss.grad_hess(k.y, raw, k.w, gh)));
    for (std::size_t t = 0; t < k.trees.size(); ++t) {
      std::vector<double> grad(8, 0.0);
      for (const std::uint32_t r : k.fit_rows) {
        grad[leaf_in(k.cols, k.trees[t].tree, r)] += static_cast<double>(k.trees[t].weight) * gh.g[r];
      }
      for (std::size_t j = 0; j < 8; ++j) {
        const double stationarity = grad[j] + l2 * static_cast<double>(k.trees[t].tree.leaves[j]);
        EXPECT_NEAR(stationarity, 0.0, logistic ? 2e-2 : 1e-3)
            << "logistic " << logistic << " tree " << t << " slot " << j;
      }
    }
  }
}

// A lone depth-1 tree with no ridge: the six unreached slots make the
// normal equations singular; the first positive jitter solves them, the
// unreached slots get 0 and the two leaves their weighted mean residuals.
TEST(Refit, SingularSystemIsSolvedThroughTheJitter) {
  RefitCase k;
  k.trees = {{1.0f, tree_on({0}, {0, 0, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f})}};
  Floats raw = k.raw();
  ASSERT_TRUE(IsOk(fully_corrective_refit(ridge(0.0f, 1), k.data(Loss::squared_error()), k.trees, raw)));
  double sum[2] = {0, 0}, wsum[2] = {0, 0};
  for (const std::uint32_t r : k.fit_rows) {
    const std::uint8_t l = leaf_of(k.cols, 1, r);
    sum[l] += static_cast<double>(k.w[r]) * (static_cast<double>(k.y[r]) - k.f0);
    wsum[l] += k.w[r];
  }
  const Floats& leaves = k.trees[0].tree.leaves;
  EXPECT_NEAR(leaves[0], sum[0] / wsum[0], 1e-5);
  EXPECT_NEAR(leaves[1], sum[1] / wsum[1], 1e-5);
  for (std::size_t j = 2; j < 8; ++j) EXPECT_EQ(leaves[j], 0.0f) << j;
  expect_close(raw, k.raw());
}

// The caller's raw scores fit the targets exactly, better than any leaf
// values can: every trial raises the deviance and nothing may change.
TEST(Refit, WhenEveryTrialFailsTreesAndRawStay) {
  RefitCase k;
  const std::vector<WeightedTree> before = k.trees;
  Floats raw = k.y;
  ASSERT_TRUE(IsOk(fully_corrective_refit(ridge(0.1f, 3), k.data(Loss::squared_error()), k.trees, raw)));
  EXPECT_EQ(k.trees, before);
  EXPECT_EQ(raw, k.y);
}

// A tree of weight 1e-30 needs leaves near 1e39 to reach targets near 1e9:
// the raw scores are fine but the leaves do not fit an f32. The refusal
// must leave every tree and raw score as it was.
// A raw list one row longer than the matrix is only noticed when raw is
// replaced, after the leaves were checked: the leaf value is what is reported.
TEST(Refit, RefusedWriteBackChangesNothing) {
  const std::size_t n = 16;
  Columns cols(3, std::vector<std::uint8_t>(n));
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t a = 0; a < 3; ++a) cols[a][r] = ((r >> a) & 1) ? 1 : 3;  // every leaf reached twice
  }
  const data::BinnedMatrix m = matrix_of(cols);
  const Rows rows = iota_rows(n);
  const Loss se = Loss::squared_error();
  for (const std::size_t len : {n, n + 1}) {
    Floats y(len, 1.0f), w(len, 1.0f);
    for (std::size_t r = 0; r < n; ++r) {
      // Leaf 0's target is small, so its slot alone would fit: a write-back
      // that stopped at the first bad slot would already have changed it.
      y[r] = r % 8 == 0 ? 1.0f : static_cast<float>(1e9 * static_cast<double>(1 + r % 8));
    }
    std::vector<WeightedTree> trees = {{1e-30f, tree_on({0, 1, 2}, Floats(8, 0.0f))}};
    const std::vector<WeightedTree> before = trees;
    Floats raw(len, 0.0f);
    const RefitData data{se, m, y, w, rows, std::nullopt, std::nullopt, 0.0f};
    const Status s = fully_corrective_refit(ridge(0.0f, 1), data, trees, raw);
    ASSERT_FALSE(s.ok()) << len;
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidInput) << len;
    EXPECT_EQ(s.error().message(), "refit leaf value is not finite/representable as f32") << len;
    EXPECT_EQ(trees, before) << len;
    EXPECT_EQ(raw, Floats(len, 0.0f)) << len;
  }
}

// Poisson rows with target 0 pull their leaf's raw score down by 1 per
// iteration; under a tree weight of 2e-38 that is 5e37 per iteration on the
// leaf, which leaves the f32 range in the seventh. Six accepted iterations
// come first, yet the failed call must leave trees and raw as they were.
TEST(Refit, FailureInALaterIterationChangesNothing) {
  const std::size_t n = 16;
  Columns cols(3, std::vector<std::uint8_t>(n));
  Floats y(n), w(n, 1.0f);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t a = 0; a < 3; ++a) cols[a][r] = ((r >> a) & 1) ? 1 : 3;  // every leaf reached twice
    y[r] = r % 8 == 7 ? 0.0f : 1.0f;  // leaf 7 (every bin at or below bin_le) has target 0
  }
  const data::BinnedMatrix m = matrix_of(cols);
  const Rows rows = iota_rows(n);
  const Loss poisson = Loss::poisson();
  std::vector<WeightedTree> trees = {{2e-38f, tree_on({0, 1, 2}, Floats(8, 0.0f))}};
  const std::vector<WeightedTree> before = trees;
  Floats raw(n, 0.0f);
  const RefitData data{poisson, m, y, w, rows, std::nullopt, std::nullopt, 0.0f};
  for (const std::uint8_t iters : {std::uint8_t{6}, std::uint8_t{20}}) {
    std::vector<WeightedTree> t = trees;
    Floats r = raw;
    const Status s = fully_corrective_refit(ridge(0.0f, iters), data, t, r);
    if (iters == 6) {
      // Six iterations fit: leaf 7 ends near -6 / 2e-38 and its rows near raw -6.
      ASSERT_TRUE(s.ok()) << s.error().display();
      EXPECT_LT(t[0].tree.leaves[7], -2.9e38f);
      EXPECT_NEAR(r[7], -6.0f, 1e-3);
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "refit leaf value is not finite/representable as f32");
    EXPECT_EQ(t, before);
    EXPECT_EQ(r, raw);
  }
}

TEST(Refit, TreeDeeperThanThreeNamesTheStride) {
  Columns cols(4, std::vector<std::uint8_t>{3, 1});
  cols[3] = {1, 3};  // row 0 reaches leaf 8 (only level 3's bit set)
  const data::BinnedMatrix m = matrix_of(cols);
  const Floats y = {1, 2}, w = {1, 1};
  const Rows rows = iota_rows(2);
  const Loss se = Loss::squared_error();
  std::vector<WeightedTree> trees = {{1.0f, tree_on({0, 1, 2, 3}, Floats(16, 0.0f))}};
  Floats raw = {0, 0};
  const RefitData data{se, m, y, w, rows, std::nullopt, std::nullopt, 0.0f};
  const Status s = fully_corrective_refit(ridge(1.0f, 1), data, trees, raw);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(s.error().message(),
            "leaf membership value 8 escaped 0..8 — the ridge refit's fixed 8-column-per-tree stride cannot "
            "address it");
}

// With max_iter 0 only the monotone pass runs: leaves that break a
// constraint are projected and raw is recomputed; otherwise raw stays as given.
TEST(Refit, ZeroIterationsRunOnlyTheMonotonePass) {
  // Axis 0 non-decreasing: leaf 0 (bins above bin_le) must not fall below leaf 1.
  const Bytes signs = {0, 2, 2};
  struct Case {
    const char* name;
    Floats leaves;
    bool with_signs;
    Floats expected;
  };
  const std::vector<Case> cases = {
      {"violating", {-0.5f, 0.5f, 0, 0, 0, 0, 0, 0}, true, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"already monotone", {0.5f, -0.5f, 0, 0, 0, 0, 0, 0}, true, {0.5f, -0.5f, 0, 0, 0, 0, 0, 0}},
      {"no sign table", {-0.5f, 0.5f, 0, 0, 0, 0, 0, 0}, false, {-0.5f, 0.5f, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    RefitCase k;
    k.trees = {{1.0f, tree_on({0}, c.leaves)}};
    Floats raw(k.n, 9.0f);  // deliberately not the trees' scores
    std::optional<std::span<const std::uint8_t>> s;
    if (c.with_signs) s = signs;
    ASSERT_TRUE(IsOk(fully_corrective_refit(ridge(1.0f, 0), k.data(Loss::squared_error(), s), k.trees, raw)));
    EXPECT_EQ(k.trees[0].tree.leaves, c.expected) << c.name;
    const bool recomputed = c.leaves != c.expected;
    EXPECT_EQ(raw, recomputed ? k.raw() : Floats(k.n, 9.0f)) << c.name;
  }
}

}  // namespace
}  // namespace norva::engine::boost
