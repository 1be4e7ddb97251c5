/*
 * Tests the closed-form log-link leaf refinement for Poisson, Gamma and Tweedie: per-leaf
 * coefficient folds, their row checks, the chunked parallel fold, and
 * `refine_leaves_loglink_closed` itself. Seeded member rows per loss feed each test, along with
 * small config and grow-parameter builders. Deviance from the coefficients is checked against the
 * loss's own deviance, and fold results against the TBB arena width. The tests also check which
 * losses and step caps are declined (returning false with the tree untouched) and compare accepted
 * runs with `detail::refine_member_rows`.
 */
#include "core/engine/boost/leaf/loglink_closed.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/engine/boost/leaf/leaf_refine.hpp"
#include "core/engine/boost/leaf/loglink_coeffs.hpp"
#include "refine_fixtures.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::engine::boost {
namespace {

using loss::Loss;
using loss::LossId;
using testing::tree_of;
using testing::unit;
using Floats = std::vector<float>;
using Bytes = std::vector<std::uint8_t>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Any id not listed, such as SquaredError, falls through to squared error; Tweedie is built with
// power 1.5 and dereferenced without a check.
Loss make(LossId id) {
  switch (id) {
    case LossId::Poisson: return Loss::poisson();
    case LossId::Gamma: return Loss::gamma();
    case LossId::Tweedie: return *Loss::tweedie(1.5f);
    case LossId::Logistic: return Loss::logistic();
    default: return Loss::squared_error();
  }
}

// Member rows of a log-link fit: targets in the loss's domain (Poisson and
// Tweedie with exact zeros), weights, base raw scores and leaves of a depth-3 tree.
struct Members {
  Floats y, w, base;
  Bytes leaf;
};

// Leaf is unit·8 truncated, so 0..7, and level rises with it from 0.4 at leaf 0 to 2.15 at leaf 7.
// Poisson targets are floored counts with zeros, Gamma targets stay at 0.05 or above, and Tweedie
// rows with u < 0.4 are exact zeros. Other ids keep y = 0. Weights fall in [0.2, 2.0) and base
// scores in [-0.5, 0.5), each drawn from its own seed offset.
Members members(LossId id, std::size_t n, std::uint64_t seed) {
  Members m;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t leaf = static_cast<std::uint8_t>(unit(seed, i) * 8.0);
    const double u = unit(seed + 1, i);
    const double level = 0.4 + 0.25 * leaf;
    float y = 0.0f;
    if (id == LossId::Poisson) y = static_cast<float>(std::floor(3.0 * u * level));
    if (id == LossId::Gamma) y = static_cast<float>(0.05 + 2.0 * u * level);
    if (id == LossId::Tweedie) y = u < 0.4 ? 0.0f : static_cast<float>(3.0 * u * level);
    m.y.push_back(y);
    m.w.push_back(static_cast<float>(0.2 + 1.8 * unit(seed + 2, i)));
    m.base.push_back(static_cast<float>(unit(seed + 3, i) - 0.5));
    m.leaf.push_back(leaf);
  }
  return m;
}

// Clearing tier2 gives the "rows each step" cases below.
Config closed_config(std::uint8_t steps, std::uint8_t backtracks = 4, bool tier2 = true) {
  Config c;
  c.leaf_refine_steps = steps;
  c.leaf_refine_backtracks = backtracks;
  c.refine_closed_form_tier2 = tier2;
  return c;
}

// `max_delta_step` is optional, and tests may reset it to nullopt after this call.
split::GrowParams capped(double cap, double lr = 0.5, double lambda = 1.0) {
  split::GrowParams p;
  p.max_delta_step = cap;
  p.learning_rate = lr;
  p.lambda = lambda;
  return p;
}

// No offset is passed, and 8 leaves match the depth-3 trees used throughout.
Result<bool> run_closed(const Config& c, const Loss& loss, const Members& m, ObliviousTree& tree,
                        const split::GrowParams& p) {
  return refine_leaves_loglink_closed(c, loss, m.y, m.w, m.base, m.leaf, std::nullopt, tree, p, 8);
}

// Starting leaves, also compared against afterwards to show a run left the tree untouched.
const Floats kGrown = {0.05f, -0.1f, 0.2f, 0.0f, -0.15f, 0.1f, 0.3f, -0.05f};

// D(v) from the coefficients equals the loss's own weighted deviance at raw
// scores base + v (no raw score comes near the ±30 clamp here).
TEST(LogLinkCoeffs, ReproduceTheLossDeviance) {
  for (const LossId id : {LossId::Poisson, LossId::Gamma, LossId::Tweedie}) {
    const Loss loss = make(id);
    const Members m = members(id, 3000, 21);
    const auto coeffs = closed_form_coeffs(loss.objective_tag(), m.y, m.w, m.base, m.leaf);
    ASSERT_TRUE(coeffs.ok()) << coeffs.error().display();
    // Three leaf vectors: all zero, the grown leaves, and larger values up to ±2. With base within
    // ±0.5, raw stays within ±2.5.
    for (const Floats& v : {Floats(8, 0.0f), kGrown, Floats{1, -1, 0.5f, -0.5f, 2, -2, 0.25f, 0}}) {
      const double closed = std::visit([&](const auto& c) { return c.deviance(v, 8); }, *coeffs);
      Floats raw(m.y.size());
      for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = m.base[i] + v[m.leaf[i]];
      const double direct = *loss.deviance(m.y, raw, m.w);
      // The tolerance is relative: 2e-5 of the direct deviance.
      EXPECT_NEAR(closed, direct, 2e-5 * direct) << static_cast<int>(id);
    }
  }
}

TEST(LogLinkCoeffs, RowChecksAndLengths) {
  const Bytes leaf = {0, 1};
  const Floats ok2 = {1, 1};
  struct Case {
    std::string got;
    std::string expected;
  };
  // Reduces a result to "ok" or its error message, so successes and failures compare in one table.
  auto msg = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().message(); };
  const std::vector<Case> cases = {
      {msg(poisson_leaf_coeffs_serial(Floats{1, -1}, ok2, ok2, leaf)), "poisson: y must be finite and >= 0, got -1"},
      {msg(poisson_leaf_coeffs_serial(Floats{kNaN, 1}, ok2, ok2, leaf)),
       "poisson: y must be finite and >= 0, got NaN"},
      {msg(poisson_leaf_coeffs_serial(ok2, ok2, Floats{0, kInf}, leaf)), "poisson: base raw must be finite, got inf"},
      {msg(poisson_leaf_coeffs_serial(ok2, Floats{-2, 1}, ok2, leaf)),
       "poisson: weight must be finite and >= 0, got -2"},
      {msg(poisson_leaf_coeffs_serial(Floats{0, -0.0f}, Floats{-0.0f, 1}, ok2, leaf)), "ok"},
      {msg(gamma_leaf_coeffs_serial(Floats{1, 0}, ok2, ok2, leaf)), "gamma: y must be finite and > 0, got 0"},
      {msg(gamma_leaf_coeffs_serial(Floats{-0.0f, 1}, ok2, ok2, leaf)), "gamma: y must be finite and > 0, got -0"},
      {msg(gamma_leaf_coeffs_serial(ok2, ok2, Floats{kNaN, 0}, leaf)), "gamma: base raw must be finite, got NaN"},
      {msg(tweedie_leaf_coeffs_serial(ok2, Floats{1, kNaN}, ok2, leaf, 1.5f)),
       "tweedie: weight must be finite and >= 0, got NaN"},
      {msg(tweedie_leaf_coeffs_serial(Floats{-kInf, 1}, ok2, ok2, leaf, 1.5f)),
       "tweedie: y must be finite and >= 0, got -inf"},
      // The target is checked before the base score and the weight.
      {msg(tweedie_leaf_coeffs_serial(Floats{-1, 1}, Floats{-1, 1}, Floats{kNaN, 0}, leaf, 1.5f)),
       "tweedie: y must be finite and >= 0, got -1"},
      // Poisson's serial fold reads the common prefix; the others insist on equal lengths.
      {msg(poisson_leaf_coeffs_serial(Floats{1, 1, 1}, ok2, ok2, leaf)), "ok"},
      {msg(gamma_leaf_coeffs_serial(Floats{1, 1, 1}, ok2, ok2, leaf)), "gamma closed-form coeff length mismatch"},
      {msg(tweedie_leaf_coeffs_serial(ok2, ok2, ok2, Bytes{0}, 1.5f)), "tweedie closed-form coeff length mismatch"},
      {msg(chunked_leaf_coeffs(LossId::Poisson, Floats{1, 1, 1}, ok2, ok2, leaf)), "closed-form coeff length mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Around 2^18 member rows the fold switches from one sequential sum to
// chunked sums; either way the result must not depend on the pool's width.
TEST(LogLinkCoeffs, ThresholdResultsIndependentOfPoolWidth) {
  // Sizes 2^18 − 1 and 2^18 sit on either side of the switch to chunked sums.
  for (const std::size_t n : {std::size_t{262143}, std::size_t{262144}}) {
    const Members pm = members(LossId::Poisson, n, 3);
    const Members tm = members(LossId::Tweedie, n, 4);
    std::vector<PoissonLeafCoeffs> poisson;
    std::vector<TweedieLeafCoeffs> tweedie;
    std::vector<Floats> leaves;
    // The same folds and a full refinement run in arenas of width 1 and 4, and must give identical
    // bits.
    for (const int width : {1, 4}) {
      tbb::task_arena arena(width);
      arena.execute([&] {
        poisson.push_back(*chunked_leaf_coeffs(LossId::Poisson, pm.y, pm.w, pm.base, pm.leaf));
        tweedie.push_back(*tweedie_leaf_coeffs(tm.y, tm.w, tm.base, tm.leaf, 1.5f));
        ObliviousTree tree = tree_of(3, kGrown);
        ASSERT_TRUE(*run_closed(closed_config(2), Loss::poisson(), pm, tree, capped(0.7)));
        leaves.push_back(tree.leaves);
      });
    }
    EXPECT_EQ(poisson[0].a, poisson[1].a) << n;
    EXPECT_EQ(poisson[0].b, poisson[1].b) << n;
    EXPECT_EQ(poisson[0].d0, poisson[1].d0) << n;
    EXPECT_EQ(poisson[0].weight_sum, poisson[1].weight_sum) << n;
    EXPECT_EQ(tweedie[0].a, tweedie[1].a) << n;
    EXPECT_EQ(tweedie[0].b, tweedie[1].b) << n;
    EXPECT_EQ(tweedie[0].d0, tweedie[1].d0) << n;
    EXPECT_EQ(leaves[0], leaves[1]) << n;

    // The chunked sums are the same quantity as one sequential pass.
    NR_ASSERT_OK_AND_ASSIGN(const PoissonLeafCoeffs serial, poisson_leaf_coeffs_serial(pm.y, pm.w, pm.base, pm.leaf));
    EXPECT_NEAR(poisson[0].d0, serial.d0, 1e-9 * std::fabs(serial.d0)) << n;
    EXPECT_EQ(poisson[0].max_abs_base, serial.max_abs_base) << n;
    // The Poisson coefficients carry k = 1.
    EXPECT_EQ(poisson[0].k, 1.0);

    // Bit for bit: one sequential pass below 2^18 rows; from there on the
    // 8192-row chunks folded alone and added left to right from zero.
    PoissonLeafCoeffs expected = serial;
    // At 2^18 rows there are exactly 32 chunks of 8192, each folded serially and added in order
    // from a zeroed struct.
    if (n >= (std::size_t{1} << 18)) {
      expected = PoissonLeafCoeffs{};
      for (std::size_t begin = 0; begin < n; begin += 8192) {
        const std::size_t len = std::min<std::size_t>(8192, n - begin);
        const auto sub = [&](const auto& v) { return std::span(v).subspan(begin, len); };
        const PoissonLeafCoeffs part =
            *poisson_leaf_coeffs_serial(sub(pm.y), sub(pm.w), sub(pm.base), sub(pm.leaf));
        // All 256 leaf slots are summed, though only leaves 0..7 receive rows.
        for (std::size_t l = 0; l < 256; ++l) {
          expected.a[l] += part.a[l];
          expected.b[l] += part.b[l];
        }
        expected.d0 += part.d0;
        expected.weight_sum += part.weight_sum;
      }
      // Without differing orders, the bit-for-bit check would pass for a serial fold too.
      EXPECT_NE(expected.d0, serial.d0) << "the two summation orders must differ for this check to bite";
    }
    EXPECT_EQ(poisson[0].a, expected.a) << n;
    EXPECT_EQ(poisson[0].b, expected.b) << n;
    EXPECT_EQ(poisson[0].d0, expected.d0) << n;
    EXPECT_EQ(poisson[0].weight_sum, expected.weight_sum) << n;
  }
}

TEST(LogLinkClosed, DeclinesAndAcceptsWhereItShould) {
  // Base scores reach |b| = 28 and the leaves |v| = 1; with cap 0.5, rate 1
  // and 2 steps the reachable raw score is exactly 30.
  const float above_28 = std::nextafter(28.0f, 29.0f);
  struct Case {
    const char* name;
    LossId loss;
    std::optional<double> cap;
    float base_extreme;
    bool handled;
  };
  const std::vector<Case> cases = {
      {"squared error", LossId::SquaredError, 0.5, -28.0f, false},
      {"logistic", LossId::Logistic, 0.5, -28.0f, false},
      {"no step cap", LossId::Poisson, std::nullopt, -28.0f, false},
      {"reach just above 30", LossId::Poisson, 0.5, -above_28, false},
      {"reach exactly 30", LossId::Poisson, 0.5, -28.0f, true},
      {"gamma", LossId::Gamma, 0.5, -28.0f, true},
      {"tweedie", LossId::Tweedie, 0.5, -28.0f, true},
  };
  for (const Case& c : cases) {
    // Squared error and logistic have no log-link targets of their own, so they get Poisson rows
    // and should be declined by the loss check alone.
    const LossId data_id = c.loss == LossId::SquaredError || c.loss == LossId::Logistic ? LossId::Poisson : c.loss;
    Members m = members(data_id, 400, 9);
    // One row carries the extreme base. With leaf 1, two steps of cap 0.5 at rate 1 give 28 + 1 +
    // 1 = 30, while a base one float past 28 pushes the reach over 30.
    m.base[17] = c.base_extreme;
    ObliviousTree tree = tree_of(3, {1, -0.5f, 0.25f, 0, 0, 0, -1, 0.5f});
    const ObliviousTree grown = tree;
    split::GrowParams p = capped(0.5, 1.0);
    // Overrides the cap so the "no step cap" case runs with nullopt.
    p.max_delta_step = c.cap;
    const Result<bool> r = run_closed(closed_config(2), make(c.loss), m, tree, p);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    EXPECT_EQ(*r, c.handled) << c.name;
    // A declined run must return false and leave every leaf as grown.
    if (!c.handled) {
      EXPECT_EQ(tree, grown) << c.name;
    }
  }
}

TEST(LogLinkClosed, AllZeroWeightsAreAnErrorNotAFallback) {
  for (const LossId id : {LossId::Poisson, LossId::Gamma, LossId::Tweedie}) {
    Members m = members(id, 50, 2);
    for (float& w : m.w) w = 0.0f;
    // Negative zero must count as zero weight too.
    m.w[3] = -0.0f;
    ObliviousTree tree = tree_of(3, kGrown);
    const Result<bool> r = run_closed(closed_config(2), make(id), m, tree, capped(0.7));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    const std::string name = id == LossId::Poisson ? "poisson" : id == LossId::Gamma ? "gamma" : "tweedie";
    // The error comes from the named loss's deviance, and the leaves stay as grown.
    EXPECT_EQ(r.error().message(), name + " deviance: all-zero weights");
    EXPECT_EQ(tree.leaves, kGrown);
  }
}

// Where both apply, the closed form and the row-by-row refinement take the
// same steps: the closed-form deviance and (tier 2) gradients are the
// loss's own, summed per leaf.
TEST(LogLinkClosed, AgreesWithRowByRowRefinement) {
  struct Case {
    const char* name;
    LossId loss;
    bool tier2;
    float path_smooth;
    bool by_hessian;
  };
  const std::vector<Case> cases = {
      {"poisson", LossId::Poisson, true, 0.0f, false},
      {"poisson rows each step", LossId::Poisson, false, 0.0f, false},
      {"poisson smoothed", LossId::Poisson, true, 3.0f, true},
      {"gamma", LossId::Gamma, true, 0.0f, false},
      {"gamma rows each step", LossId::Gamma, false, 3.0f, false},
      {"tweedie", LossId::Tweedie, true, 3.0f, true},
  };
  for (const Case& c : cases) {
    const Loss loss = make(c.loss);
    const Members m = members(c.loss, 2000, 31);
    // Cap 0.7, rate 0.6 and lambda 2 apply to both refinements alike.
    split::GrowParams p = capped(0.7, 0.6, 2.0);
    p.credibility.path_smooth = c.path_smooth;
    p.path_smooth_by_hessian = c.by_hessian;
    // Four steps with up to four backtracks each; tier2 comes from the case.
    const Config cfg = closed_config(4, 4, c.tier2);
    ObliviousTree closed = tree_of(3, kGrown);
    ObliviousTree rows = closed;
    const Result<bool> handled = run_closed(cfg, loss, m, closed, p);
    ASSERT_TRUE(handled.ok() && *handled) << c.name;
    ASSERT_TRUE(detail::refine_member_rows(cfg, loss, m.y, m.w, m.base, m.leaf, std::nullopt, rows, p, 8).ok())
        << c.name;
    // Guards against a vacuous match where neither refinement moved the leaves.
    EXPECT_NE(closed.leaves, kGrown) << c.name;
    for (std::size_t l = 0; l < 8; ++l) {
      // The absolute-plus-relative tolerance covers leaves near zero and larger ones.
      EXPECT_NEAR(closed.leaves[l], rows.leaves[l], 2e-6 + 1e-5 * std::fabs(rows.leaves[l])) << c.name << " " << l;
    }
  }
}

TEST(LogLinkClosed, FailedFirstStepStillCountsAsHandled) {
  // Rate 40 under cap 0.5 moves every leaf by ±20: far past the optimum.
  const Members m = members(LossId::Poisson, 300, 12);
  ObliviousTree tree = tree_of(3, kGrown);
  // One step and one backtrack at rate 40 leave no accepted move. The result must still be true
  // with the grown leaves kept, not a decline.
  const Result<bool> r = run_closed(closed_config(1, 1), Loss::poisson(), m, tree, capped(0.5, 40.0));
  ASSERT_TRUE(IsOk(r));
  EXPECT_TRUE(*r);
  EXPECT_EQ(tree.leaves, kGrown);
}

}  // namespace
}  // namespace norva::engine::boost
