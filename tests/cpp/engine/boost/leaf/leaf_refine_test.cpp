#include "core/engine/boost/leaf/leaf_refine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/engine/boost/leaf/leaf_step.hpp"
#include "core/engine/boost/sample/rows.hpp"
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

Config refine_config(std::uint8_t steps, std::uint8_t backtracks = 4) {
  Config c;
  c.leaf_refine_steps = steps;
  c.leaf_refine_backtracks = backtracks;
  return c;
}

split::GrowParams newton_params(double lambda = 0.0, double lr = 1.0) {
  split::GrowParams p;
  p.lambda = lambda;
  p.learning_rate = lr;
  return p;
}

// Four rows on one axis: rows 0 and 1 fall in leaf 0, rows 2 and 3 in leaf 1
// of a depth-1 tree. Targets average 2 in leaf 0 and -3 in leaf 1; base raw
// is 0, so squared-error Newton deltas are lr × (2, -3).
struct TwoLeafCase {
  data::BinnedMatrix matrix = matrix_of({{3, 3, 1, 1}});
  Floats y = {1, 3, -4, -2};
  Floats w = {1, 1, 1, 1};
  Floats base = {0, 0, 0, 0};
  Rows members = iota_rows(4);
  // Slots 2..7 are never addressed by a depth-1 tree and must survive as they are.
  ObliviousTree tree = tree_of(1, {0, 0, 7.5f, -1.25f, 3, 9, 0.5f, 2});
};

Status refine(const Config& c, const Loss& loss, TwoLeafCase& k, const split::GrowParams& p) {
  return refine_tree_leaves_after_grow(c, loss, k.y, k.w, k.base, k.matrix, k.members, std::nullopt, k.tree, p,
                                       std::nullopt, std::nullopt);
}

TEST(LeafRefine, NoOpCasesLeaveTheTreeAlone) {
  struct Case {
    const char* name;
    std::uint8_t steps;
    bool empty_members;
    bool short_base;  // a base list that would be refused if it were read
    Floats leaves;
  };
  const std::vector<Case> cases = {
      {"no steps", 0, false, true, {0, 0, 7.5f, -1.25f, 3, 9, 0.5f, 2}},
      {"no members", 3, true, true, {0, 0, 7.5f, -1.25f, 3, 9, 0.5f, 2}},
      // Leaves already at the optimum: every delta is 0, no trial is made.
      {"at optimum", 3, false, false, {2, -3, 7.5f, -1.25f, 3, 9, 0.5f, 2}},
  };
  for (const Case& c : cases) {
    TwoLeafCase k;
    k.tree.leaves = c.leaves;
    if (c.empty_members) k.members.clear();
    if (c.short_base) k.base.pop_back();
    const Status s = refine(refine_config(c.steps), Loss::squared_error(), k, newton_params());
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().display();
    EXPECT_EQ(k.tree.leaves, c.leaves) << c.name;
  }
}

TEST(LeafRefine, BaseRawMustCoverTheMatrix) {
  for (const std::size_t len : {3u, 5u}) {
    TwoLeafCase k;
    k.base.assign(len, 0.0f);
    const Status s = refine(refine_config(1), Loss::squared_error(), k, newton_params());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::ShapeMismatch);
    EXPECT_EQ(s.error().message(), "leaf refinement base_raw len " + std::to_string(len) + " != n_rows 4");
  }
}

// A learning rate above 2 overshoots the quadratic optimum; the line search
// halves the step until the deviance falls. With rate 5 the third trial
// (step 1/4) is the first to land inside, at 1.25 × the optimum; with rate 20
// the fifth (step 1/16) lands at the same place. Both leaves share the step.
TEST(LeafRefine, LineSearchHalvesTheStepUntilTheDevianceFalls) {
  struct Case {
    double lr;
    std::uint8_t backtracks;
    bool moves;
  };
  const std::vector<Case> cases = {
      {5.0, 4, true}, {5.0, 3, true}, {5.0, 2, false}, {5.0, 0, false}, {20.0, 4, false}, {20.0, 5, true},
  };
  for (const Case& c : cases) {
    for (const bool squared : {true, false}) {
      TwoLeafCase k;
      Status s;
      if (squared) {
        s = refine(refine_config(1, c.backtracks), Loss::squared_error(), k, newton_params(0.0, c.lr));
      } else {
        // The same step through the general path, which reads the loss's own deviance.
        s = detail::refine_member_rows(refine_config(1, c.backtracks), Loss::squared_error(), k.y, k.w, k.base,
                                       Bytes{0, 0, 1, 1}, std::nullopt, k.tree, newton_params(0.0, c.lr), 2);
      }
      ASSERT_TRUE(s.ok()) << s.error().display();
      const Floats expected = c.moves ? Floats{2.5f, -3.75f, 7.5f, -1.25f, 3, 9, 0.5f, 2}
                                      : Floats{0, 0, 7.5f, -1.25f, 3, 9, 0.5f, 2};
      EXPECT_EQ(k.tree.leaves, expected) << "lr " << c.lr << " backtracks " << int(c.backtracks) << " squared "
                                         << squared;
    }
  }
}

// Leaf 0's optimum lies about 2e-7 from its value: the step is significant
// but moves the deviance by less than an f32 ulp, so the trial deviance
// equals the current one and must be refused.
TEST(LeafRefine, EqualDevianceIsRejected) {
  struct Case {
    float second_target;
    bool moves;
  };
  for (const Case& c : {Case{-0.9999996f, false}, Case{-0.5f, true}}) {
    TwoLeafCase k;
    k.y = {1.0f, c.second_target, -4, -2};
    k.tree.leaves = {0, -3, 7.5f, -1.25f, 3, 9, 0.5f, 2};
    const Loss se = Loss::squared_error();
    const Status s = refine(refine_config(1), se, k, newton_params());
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_EQ(k.tree.leaves[0] != 0.0f, c.moves) << c.second_target;
    EXPECT_EQ(k.tree.leaves[1], -3.0f);
  }
}

// The quadratic path evaluates trials from per-leaf sums; the general path
// evaluates 0.5 Σ w (base + v − y)² through the loss. Both must accept the
// same leaves, with and without smoothing and monotone constraints.
TEST(LeafRefine, SquaredErrorQuadraticPathMatchesDirectDeviance) {
  const std::size_t n = 600;
  const auto cols = testing::random_bins(3, n, 11);
  const data::BinnedMatrix matrix = matrix_of(cols);
  Floats y(n), w(n), base(n);
  for (std::size_t r = 0; r < n; ++r) {
    y[r] = static_cast<float>(4.0 * unit(1, r) - 2.0 + cols[0][r] - 0.5 * cols[1][r]);
    w[r] = r % 17 == 0 ? 0.0f : static_cast<float>(2.0 * unit(2, r));
    base[r] = static_cast<float>(unit(3, r) - 0.5);
  }
  Rows members;
  for (std::size_t r = 0; r < n; r += 2) members.push_back(static_cast<std::uint32_t>((r * 7) % n));
  Bytes membership;
  for (const std::uint32_t r : members) membership.push_back(leaf_of(cols, 3, r));
  const Floats member_y = *gather_rows(y, members), member_w = *gather_rows(w, members),
               member_base = *gather_rows(base, members);

  struct Case {
    const char* name;
    double lambda, lr;
    float path_smooth;
    bool by_hessian;
    std::optional<Bytes> signs;
  };
  const std::vector<Case> cases = {
      {"plain", 25.0, 0.9, 0.0f, false, std::nullopt},
      // Rate 2.2 overshoots by 1.2 × the step: only the exact deviance refuses the full step.
      {"overshooting", 0.0, 2.2, 0.0f, false, std::nullopt},
      {"smoothed by rows", 25.0, 0.9, 4.0f, false, std::nullopt},
      {"smoothed by hessian", 25.0, 0.9, 4.0f, true, std::nullopt},
      {"monotone", 25.0, 0.9, 0.0f, false, Bytes{1, 2, 0}},
  };
  for (const Case& c : cases) {
    split::GrowParams p = newton_params(c.lambda, c.lr);
    p.credibility.path_smooth = c.path_smooth;
    p.path_smooth_by_hessian = c.by_hessian;
    std::optional<std::span<const std::uint8_t>> signs;
    if (c.signs) signs = *c.signs;
    const Config cfg = refine_config(5);
    ObliviousTree quad = tree_of(3, {0.1f, -0.2f, 0.3f, 0, 0.5f, -0.1f, 0.2f, 0});
    ObliviousTree direct = quad;
    ASSERT_TRUE(IsOk(refine_tree_leaves_after_grow(cfg, Loss::squared_error(), y, w, base, matrix, members, signs, quad, p,
                                              std::nullopt, std::nullopt)
                    ));
    ASSERT_TRUE(IsOk(detail::refine_member_rows(cfg, Loss::squared_error(), member_y, member_w, member_base, membership,
                                           signs, direct, p, 8)
                    ));
    EXPECT_NE(quad.leaves, tree_of(3, {0.1f, -0.2f, 0.3f, 0, 0.5f, -0.1f, 0.2f, 0}).leaves) << c.name;
    for (std::size_t l = 0; l < 8; ++l) EXPECT_NEAR(quad.leaves[l], direct.leaves[l], 2e-6) << c.name << " leaf " << l;
  }
}

// Path smoothing shrinks each leaf's step by n / (n + path_smooth), n being
// the leaf's member rows (zero-weight rows included) or, for losses that ask
// for it, its hessian mass over the mean hessian per member row.
TEST(LeafRefine, PathSmoothingShrinksBySupport) {
  // Leaves 0..2 hold 2, 3 and 1 rows; leaf 3 none. Squared-error hessians
  // are the weights, so hessian mass is the weight total (10 over 6 rows).
  const data::BinnedMatrix matrix = matrix_of({{1, 1, 3, 3, 3, 1}, {3, 3, 3, 3, 3, 1}});
  const Floats y = {2, 2, 1, 1, 1, -1}, w = {1, 1, 3, 0, 1, 4}, base(6, 0.0f);
  const double d_opt[3] = {2.0, 1.0, -1.0};  // per-leaf Newton steps at lr 1, lambda 0
  struct Case {
    bool by_hessian;
    double support[3];
  };
  const double mean_h = 10.0 / 6.0;
  for (const Case& c : {Case{false, {2, 3, 1}}, Case{true, {2 / mean_h, 4 / mean_h, 4 / mean_h}}}) {
    ObliviousTree tree = tree_of(2, {0, 0, 5, 0, 0, 0, 0, 0}, 2);
    split::GrowParams p = newton_params();
    p.credibility.path_smooth = 2.0f;
    p.path_smooth_by_hessian = c.by_hessian;
    ASSERT_TRUE(IsOk(refine_tree_leaves_after_grow(refine_config(1), Loss::squared_error(), y, w, base, matrix,
                                              iota_rows(6), std::nullopt, tree, p, std::nullopt, std::nullopt)
                    ));
    // rows 0,1 → leaf 1; rows 2,3,4 → leaf 0; row 5 → leaf 3; leaf 2 is empty.
    const std::size_t leaf_for[3] = {1, 0, 3};
    for (int k = 0; k < 3; ++k) {
      const double n = c.support[k];
      const float expected = static_cast<float>(static_cast<double>(static_cast<float>(d_opt[k])) * n / (n + 2.0));
      EXPECT_FLOAT_EQ(tree.leaves[leaf_for[k]], expected) << c.by_hessian << " leaf " << leaf_for[k];
    }
    EXPECT_EQ(tree.leaves[2], 5.0f);  // no member rows: no step
  }
}

// The grower's leaf map and a member cache only save work: the refined
// leaves are bit-identical to walking the tree and gathering the rows.
TEST(LeafRefine, LeafMapAndMemberCacheChangeNothing) {
  const std::size_t n = 500;
  const auto cols = testing::random_bins(3, n, 5);
  const data::BinnedMatrix matrix = matrix_of(cols);
  Floats y(n), w(n), base(n);
  Bytes leaf_map(n, 0);
  for (std::size_t r = 0; r < n; ++r) {
    y[r] = unit(7, r) < 0.2 + 0.15 * cols[0][r] ? 1.0f : 0.0f;
    w[r] = static_cast<float>(0.5 + unit(8, r));
    base[r] = static_cast<float>(unit(9, r) - 0.5);
  }
  Rows members;
  for (std::size_t r = 0; r < n; ++r) {
    if (r % 3 != 1) members.push_back(static_cast<std::uint32_t>(n - 1 - r));
  }
  for (const std::uint32_t r : members) leaf_map[r] = leaf_of(cols, 3, r);
  const Floats my = *gather_rows(y, members), mw = *gather_rows(w, members);
  const ObliviousTree grown = tree_of(3, {0, 0.1f, -0.1f, 0.2f, 0, 0, 0.3f, -0.2f});
  const split::GrowParams p = newton_params(1.0, 0.5);

  std::vector<Floats> results;
  for (int variant = 0; variant < 3; ++variant) {
    ObliviousTree tree = grown;
    std::optional<std::span<const std::uint8_t>> map;
    std::optional<MemberCache> cache;
    if (variant >= 1) map = leaf_map;
    if (variant == 2) cache = MemberCache{my, mw};
    ASSERT_TRUE(IsOk(refine_tree_leaves_after_grow(refine_config(3), Loss::logistic(), y, w, base, matrix, members,
                                              std::nullopt, tree, p, map, cache)
                    ));
    results.push_back(tree.leaves);
  }
  EXPECT_NE(results[0], grown.leaves);
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
}

TEST(LeafRefine, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    ErrorKind kind;
    std::string message;
  };
  const Loss se = Loss::squared_error();
  const Loss logit = Loss::logistic();
  std::vector<std::pair<Case, Status>> runs;

  {
    TwoLeafCase k;
    const Bytes map = {0, 0, 1};  // shorter than the member rows
    runs.push_back({{"map row", ErrorKind::Internal, "leaf refinement precomputed membership row escaped"},
                    refine_tree_leaves_after_grow(refine_config(1), se, k.y, k.w, k.base, k.matrix, k.members,
                                                  std::nullopt, k.tree, newton_params(), map, std::nullopt)});
  }
  {
    TwoLeafCase k;
    const Bytes map = {0, 0, 2, 1};  // leaf 2 of a depth-1 tree
    runs.push_back({{"map depth", ErrorKind::Internal, "leaf refinement precomputed membership escaped depth"},
                    refine_tree_leaves_after_grow(refine_config(1), se, k.y, k.w, k.base, k.matrix, k.members,
                                                  std::nullopt, k.tree, newton_params(), map, std::nullopt)});
  }
  {
    TwoLeafCase k;
    runs.push_back({{"huge step", ErrorKind::InvalidInput, "leaf refinement step is not finite/representable"},
                    refine(refine_config(1), se, k, newton_params(0.0, 1e39))});
  }
  {
    // Logistic targets 1 at raw 0 push the leaf up by 2 × lr past the f32 range.
    TwoLeafCase k;
    k.y = {1, 1, 0, 0};
    k.tree.leaves[0] = 3.3e38f;
    k.base = {-3.3e38f, -3.3e38f, 0, 0};
    runs.push_back({{"leaf overflow", ErrorKind::InvalidInput, "leaf refinement value is not finite/representable"},
                    refine(refine_config(1), logit, k, newton_params(0.0, 1e37))});
  }
  {
    TwoLeafCase k;
    k.tree.leaves[0] = 3e38f;
    k.base = {1e38f, 0, 0, 0};
    runs.push_back({{"raw overflow", ErrorKind::InvalidInput, "leaf refinement raw is not finite/representable"},
                    refine(refine_config(1), logit, k, newton_params())});
  }
  {
    TwoLeafCase k;
    k.y = {2, 0, 0, 1};
    runs.push_back({{"loss error", ErrorKind::InvalidInput, "logistic: y[0] must be in [0, 1], got 2"},
                    refine(refine_config(1), logit, k, newton_params())});
  }
  for (const unsigned depth : {9u, 64u}) {
    // Deeper than any 256-slot leaf accumulator can address, whichever entry is used.
    TwoLeafCase k;
    k.tree.depth = static_cast<std::uint8_t>(depth);
    const std::string message = "leaf refinement tree depth " + std::to_string(depth) + " exceeds 8";
    runs.push_back({{"deep tree", ErrorKind::Internal, message}, refine(refine_config(1), se, k, newton_params())});
    runs.push_back({{"deep tree, quadratic path", ErrorKind::Internal, message},
                    refine_tree_leaves_se_quadratic(refine_config(1), se, k.y, k.w, k.base, k.members,
                                                    Bytes{0, 0, 1, 1}, std::nullopt, k.tree, newton_params())});
  }
  for (const auto& [c, s] : runs) {
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().kind(), c.kind) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
  }
}

TEST(IncrementalLeafDelta, DampedNewtonStep) {
  struct Case {
    double g, h, lambda, l1;
    std::optional<double> cap;
    double lr;
    float expected;
  };
  const std::vector<Case> cases = {
      {-4, 1, 1, 0, std::nullopt, 0.5, 1.0f},   // 0.5 × 4 / 2
      {-4, 1, 1, 3, std::nullopt, 1.0, 0.5f},   // soft threshold: (4 − 3) / 2
      {-4, 1, 1, 5, std::nullopt, 1.0, 0.0f},   // threshold swallows G
      {-4, 1, 1, 0, 0.5, 0.1, 0.05f},           // cap before the learning rate
      {6, 1, 1, 0, 0.5, 1.0, -0.5f},
      {-4, 0, 0, 0, std::nullopt, 1.0, 0.0f},   // H + lambda <= 0 gives no step
      {-4, 1, -2, 0, 0.5, 1.0, 0.0f},
  };
  for (const Case& c : cases) {
    const Result<float> d = incremental_leaf_delta(c.g, c.h, c.lambda, c.l1, c.cap, c.lr);
    ASSERT_TRUE(IsOk(d));
    EXPECT_EQ(*d, c.expected) << c.g << " " << c.l1;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double g : {nan, -1e300}) {
    const Result<float> d = incremental_leaf_delta(g, 1e-300, 0, 1, std::nullopt, 1.0);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "leaf refinement step is not finite/representable");
  }
  // A step just above the largest f32 is refused even though it would round
  // down to it; the largest f32 itself passes.
  const double f32_max = std::numeric_limits<float>::max();
  const Result<float> above = incremental_leaf_delta(-f32_max * (1 + 0x1p-30), 1, 0, 0, std::nullopt, 1);
  ASSERT_FALSE(above.ok());
  EXPECT_EQ(above.error().display(), "invalid input: leaf refinement step is not finite/representable");
  const Result<float> at = incremental_leaf_delta(-f32_max, 1, 0, 0, std::nullopt, 1);
  ASSERT_TRUE(IsOk(at));
  EXPECT_EQ(*at, std::numeric_limits<float>::max());
}

TEST(LeafRowHelpers, GuardTheirLists) {
  const Floats leaves = {1, 2, 3, 4, 0, 0, 0, 0};
  Floats out(3);
  ASSERT_TRUE(IsOk(fill_leaf_raw_contiguous(out, Floats{10, 20, 30}, Bytes{3, 0, 1}, leaves)));
  EXPECT_EQ(out, (Floats{14, 21, 32}));

  Floats raw = {0, 0, 0, 0};
  ASSERT_TRUE(IsOk(apply_membership_leaves(raw, Floats{1, 1, 1, 1}, Rows{3, 1}, Bytes{2, 0}, leaves)));
  EXPECT_EQ(raw, (Floats{0, 2, 0, 4}));

  const auto counts = leaf_row_counts(Bytes{1, 1, 3, 0}, 4);
  ASSERT_TRUE(IsOk(counts));
  EXPECT_EQ((*counts)[1], 2u);
  EXPECT_EQ((*counts)[2], 0u);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {fill_leaf_raw_contiguous(out, Floats{1, 2}, Bytes{0, 0, 0}, leaves).error().message(),
       "leaf refinement contiguous fill length mismatch"},
      {fill_leaf_raw_contiguous(out, Floats{1, 2, 3}, Bytes{0, 8, 0}, leaves).error().message(),
       "leaf refinement membership leaf escaped"},
      {apply_membership_leaves(raw, Floats{1, 1}, Rows{3}, Bytes{0}, leaves).error().message(),
       "leaf refinement base_raw row escaped"},
      {apply_membership_leaves(raw, Floats{1, 1, 1, 1, 1}, Rows{4}, Bytes{0}, leaves).error().message(),
       "leaf refinement out row escaped"},
      {leaf_row_counts(Bytes{1, 4}, 4).error().message(), "leaf membership 4 outside 0..4 in leaf_row_counts"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace norva::engine::boost
