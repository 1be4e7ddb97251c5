/*
 * Tests smooth_high_order, which softens the value jumps that factored order-3 effects make across
 * finite mask boundaries on numeric axes. Random effects over raws 0, 1 and 2 get normalised
 * positive per-axis weights and random masks. The smoothed effect is compared with the input cell
 * by cell through eval, and for_each_line checks weighted means along each axis. Later tests cover
 * the box budgets, the expansion limit, refusals and smoothable_axes.
 */
#include "core/explain/high_order_smoothing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace norva::explain {
namespace {

// Builds an axis of `cells` merged cells with cells − 2 integer borders 0, 1, …, leaving cell 0
// for missing values; axis(0, 5) gets borders {0, 1, 2}. Writing the bound as k + 2 < cells keeps
// the unsigned arithmetic from wrapping when cells is below 2.
AxisId axis(std::uint32_t raw, std::uint32_t cells) {
  AxisId a;
  a.raw = raw;
  for (std::uint32_t k = 0; k + 2 < cells; ++k) a.borders.push_back(static_cast<float>(k));
  a.cells = cells;
  return a;
}

// Weights are drawn in [0.1, 1) and divided by their sum, so each is positive and they add to 1,
// as smooth_high_order requires of product weights.
std::vector<double> random_weights(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.1, 1.0);
  std::vector<double> w(n);
  double s = 0.0;
  for (double& x : w) s += (x = u(rng));
  for (double& x : w) x /= s;
  return w;
}

// Order-3 effect over raw 0 (5 cells), raw 1 (4 cells), raw 2 (3 cells; not
// numeric in these tests). With `pure`, every box is a product of per-axis
// factors with zero weighted mean, so the effect is pure.
FactoredEffect random_effect(std::mt19937_64& rng, std::size_t n_boxes, bool pure) {
  FactoredEffect e;
  e.u = FeatureSet{FeatureId{0}, FeatureId{1}, FeatureId{2}};
  e.axes = {axis(0, 5), axis(1, 4), axis(2, 3)};
  for (const AxisId& a : e.axes) e.per_axis_w.push_back(random_weights(a.cells, rng));
  std::uniform_real_distribution<double> v(-1.0, 1.0);
  for (std::size_t b = 0; b < n_boxes; ++b) {
    FactoredBox box;
    // Weighted mass L of the cells each axis mask marks, needed for the pure factors below.
    std::vector<double> low_mass(3, 0.0);
    for (std::size_t j = 0; j < 3; ++j) {
      std::vector<bool> mask(e.axes[j].cells);
      for (std::size_t c = 0; c < mask.size(); ++c) {
        mask[c] = rng() % 2 == 0;
        if (mask[c]) low_mass[j] += e.per_axis_w[j][c];
      }
      box.low.push_back(mask);
    }
    const double scale = v(rng);
    // Eight corner values, one per choice of side on the three axes; bit j of q picks the side on
    // axis j.
    for (std::size_t q = 0; q < 8; ++q) {
      double p = pure ? scale : v(rng);
      // A pure factor is 1 − L on one side and −L on the other. Weighted by L and 1 − L they
      // cancel, L(1 − L) − (1 − L)L = 0. Without purity this loop never runs and p stays a fresh
      // draw.
      for (std::size_t j = 0; pure && j < 3; ++j) p *= (q >> j) & 1 ? 1.0 - low_mass[j] : -low_mass[j];
      box.p.push_back(p);
    }
    e.boxes.push_back(box);
  }
  // The cached variance must match the boxes, because the smoothing test compares it exactly with
  // a fresh compute_variance.
  e.variance = e.compute_variance();
  return e;
}

// The eval result is dereferenced unchecked, so every cell must lie inside its axis.
double value_at(const FactoredEffect& e, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  const std::vector<std::uint32_t> cells{a, b, c};
  return *e.eval(cells);
}

// Weighted mean of f along axis j at every fixed pair of other coordinates.
void for_each_line(const FactoredEffect& e, std::size_t j, const std::function<void(double)>& check,
                   const std::function<double(std::uint32_t, std::uint32_t, std::uint32_t)>& f) {
  // others[j] holds the sizes of the two axes other than j, in axis order.
  const std::uint32_t n0 = e.axes[0].cells, n1 = e.axes[1].cells, n2 = e.axes[2].cells;
  const std::uint32_t others[3][2] = {{n1, n2}, {n0, n2}, {n0, n1}};
  for (std::uint32_t x = 0; x < others[j][0]; ++x) {
    for (std::uint32_t y = 0; y < others[j][1]; ++y) {
      double mean = 0.0;
      for (std::uint32_t t = 0; t < e.axes[j].cells; ++t) {
        // t runs along axis j and x, y fill the other two axes in order; j = 1 gives {x, t, y}.
        const std::uint32_t c[3] = {j == 0 ? t : x, j == 1 ? t : (j == 0 ? x : y), j == 2 ? t : y};
        mean += e.per_axis_w[j][t] * f(c[0], c[1], c[2]);
      }
      check(mean);
    }
  }
}

// Every bank member except f0 and factored keeps its default, the reference measure included.
TableBank bank_of(std::vector<FactoredEffect> effects) {
  TableBank bank;
  bank.f0 = 0.5;
  bank.factored = std::move(effects);
  return bank;
}

const std::vector<std::uint32_t> kNumeric{0, 1};

// merged_grids is compared only by size.
bool same_bank(const TableBank& a, const TableBank& b) {
  return a.f0 == b.f0 && a.tables == b.tables && a.w == b.w && a.factored == b.factored &&
         a.joint_total == b.joint_total && a.merged_grids.size() == b.merged_grids.size();
}


TEST(HighOrderSmoothing, PureStaysPureAndAxisMeansKept) {
  std::mt19937_64 rng(7);
  for (const bool pure : {true, false}) {
    const TableBank bank = bank_of({random_effect(rng, 4, pure)});
    // Without purity, only the diffused axis keeps its weighted means: smooth
    // along raw 0 alone.
    const std::vector<std::uint32_t> numeric = pure ? kNumeric : std::vector<std::uint32_t>{0};
    // After the numeric raws come the per-effect box limit, the shared box budget, alpha and the
    // expansion limit, all generous here.
    const Result<SmoothedBank> out = smooth_high_order(bank, numeric, 1024, 4096, 0.7, 2'000'000);
    ASSERT_TRUE(out.ok()) << out.error().message();
    const FactoredEffect& before = bank.factored[0];
    const FactoredEffect& after = out->bank.factored[0];
    ASSERT_EQ(out->reports.size(), 1u);
    EXPECT_TRUE(out->reports[0].applied);
    EXPECT_GT(after.boxes.size(), before.boxes.size());
    // Zero tolerance: the stored variance must equal a fresh computation exactly.
    EXPECT_NEAR(after.variance, after.compute_variance(), 0.0);
    for (std::size_t j = 0; j < 3; ++j) {
      // The change has zero weighted mean along the smoothed axis (along
      // every axis when the effect is pure).
      if (j > 0 && !pure) continue;
      for_each_line(
          after, j, [](double m) { EXPECT_NEAR(m, 0.0, 1e-12); },
          [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
            return value_at(after, a, b, c) - value_at(before, a, b, c);
          });
      // A pure input stays pure: the smoothed effect itself keeps zero weighted mean along every
      // axis.
      if (pure) {
        for_each_line(
            after, j, [](double m) { EXPECT_NEAR(m, 0.0, 1e-12); },
            [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) { return value_at(after, a, b, c); });
      }
    }
  }
}

TEST(HighOrderSmoothing, OneBoundaryAddsTwoBoxesAndShrinksOnlyItsCells) {
  std::mt19937_64 rng(3);
  FactoredEffect e = random_effect(rng, 1, false);
  // Raw 0 is the only numeric axis; its mask changes between cells 1 and 2 only.
  e.boxes[0].low[0] = {false, false, true, true, true};
  const TableBank bank = bank_of({e});
  const std::vector<std::uint32_t> numeric{0};
  const Result<SmoothedBank> out = smooth_high_order(bank, numeric, 1024, 4096, 1.0, 2'000'000);
  ASSERT_TRUE(out.ok());
  const HighOrderSmoothingReport& r = out->reports[0];
  EXPECT_EQ(r.features, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(r.factored_idx, 0u);
  EXPECT_EQ(r.alpha, 1.0);
  EXPECT_EQ(r.boxes_before, 1u);
  // The single boundary adds two boxes to the one.
  EXPECT_EQ(r.boxes_after, 3u);
  EXPECT_TRUE(r.applied);
  EXPECT_FALSE(r.skipped.has_value());
  const FactoredEffect& after = out->bank.factored[0];
  for (std::uint32_t b = 0; b < 4; ++b) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      for (const std::uint32_t a : {0u, 3u, 4u}) EXPECT_NEAR(value_at(after, a, b, c), value_at(e, a, b, c), 1e-15);
      const double jump_before = value_at(e, 2, b, c) - value_at(e, 1, b, c);
      const double jump_after = value_at(after, 2, b, c) - value_at(after, 1, b, c);
      const double w1 = e.per_axis_w[0][1], w2 = e.per_axis_w[0][2];
      // With alpha = 1, h is half the smaller neighbouring weight and the jump scales by 1 −
      // h(1/w1 + 1/w2). For w1 = 0.2 and w2 = 0.3, h = 0.1 and the factor is about 0.167. Equal
      // weights give 0, and the factor never drops below 0.
      const double h = 0.5 * std::min(w1, w2);
      EXPECT_NEAR(jump_after, jump_before * (1.0 - h * (1.0 / w1 + 1.0 / w2)), 1e-12);
    }
  }
}

TEST(HighOrderSmoothing, SkipsAndBudgets) {
  std::mt19937_64 rng(11);
  FactoredEffect categorical = random_effect(rng, 2, false);
  categorical.per_axis_w[0] = {5.0, 5.0, 5.0, 5.0, 5.0};  // never examined: no numeric axis
  FactoredEffect flat = random_effect(rng, 1, false);
  flat.boxes[0].low[0] = {true, false, false, false, false};  // missing cell vs cell 1 only
  flat.boxes[0].low[1] = {false, true, true, true};
  FactoredEffect a = random_effect(rng, 1, false);
  // a keeps one finite boundary on raw 0 and none on raw 1, so smoothing a adds exactly two boxes.
  a.boxes[0].low[0] = {false, false, true, true, true};
  a.boxes[0].low[1] = {false, false, false, false};
  const FactoredEffect b = a;

  const std::vector<std::uint32_t> none{};
  const Result<SmoothedBank> cat = smooth_high_order(bank_of({categorical}), none, 1024, 4096, 0.5, 2'000'000);
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->reports[0].skipped, "no numeric axis with two finite cells");
  EXPECT_FALSE(cat->reports[0].applied);
  EXPECT_TRUE(same_bank(cat->bank, bank_of({categorical})));

  const Result<SmoothedBank> f = smooth_high_order(bank_of({flat}), kNumeric, 1024, 4096, 0.5, 2'000'000);
  ASSERT_TRUE(f.ok());
  // Raw 1's mask of flat also changes only between cells 0 and 1, so neither numeric axis has a
  // finite boundary.
  EXPECT_EQ(f->reports[0].skipped, "no finite numeric mask boundaries");

  // a adds 2 boxes: a per-effect limit one short skips a and leaves b the budget.
  const Result<SmoothedBank> tight = smooth_high_order(bank_of({a, b}), kNumeric, 2, 4096, 0.5, 2'000'000);
  ASSERT_TRUE(tight.ok());
  EXPECT_EQ(tight->reports[0].skipped, "factored smoothing expansion budget");
  // A skipped effect reports its unchanged box count.
  EXPECT_EQ(tight->reports[0].boxes_after, 1u);
  EXPECT_EQ(tight->reports[1].skipped, "factored smoothing expansion budget");  // b has the same count
  // A shared box budget of 2 is spent by a, so b skips.
  const Result<SmoothedBank> shared = smooth_high_order(bank_of({a, b}), kNumeric, 1024, 2, 0.5, 2'000'000);
  ASSERT_TRUE(shared.ok());
  EXPECT_TRUE(shared->reports[0].applied);
  EXPECT_EQ(shared->reports[1].skipped, "factored smoothing expansion budget");
  EXPECT_EQ(shared->bank.factored[1], b);
  // Expansion: 2 × (5 + 4 + 3) mask entries per boundary.
  EXPECT_TRUE(smooth_high_order(bank_of({a}), kNumeric, 1024, 4096, 0.5, 24)->reports[0].applied);
  EXPECT_FALSE(smooth_high_order(bank_of({a}), kNumeric, 1024, 4096, 0.5, 23)->reports[0].applied);
}

TEST(HighOrderSmoothing, AlphaMeasureAndWeightRefusals) {
  std::mt19937_64 rng(5);
  TableBank bank = bank_of({random_effect(rng, 2, false)});
  // NaN, a negative, a value above 1 and infinity all get the same refusal.
  for (const double alpha : {double(NAN), -0.1, 1.5, double(INFINITY)}) {
    const Result<SmoothedBank> r = smooth_high_order(bank, kNumeric, 1024, 4096, alpha, 2'000'000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), "higher-order smoothing alpha must be finite and in [0,1]");
  }
  TableBank joint = bank;
  joint.w = RefMeasure::joint();
  joint.joint_total = 2.0;
  // An alpha of zero, of either sign, returns the bank untouched with no reports, before the joint
  // measure is checked.
  for (const double zero : {0.0, -0.0}) {
    const Result<SmoothedBank> r = smooth_high_order(joint, kNumeric, 1024, 4096, zero, 2'000'000);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(same_bank(r->bank, joint));
    EXPECT_TRUE(r->reports.empty());
  }
  EXPECT_EQ(smooth_high_order(joint, kNumeric, 1024, 4096, 0.5, 2'000'000).error().message(),
            "higher-order smoothing requires a product reference measure");

  TableBank unnormalised = bank;
  // Raw 1's weights now sum to 2 and fail the normalisation check.
  for (double& w : unnormalised.factored[0].per_axis_w[1]) w *= 2.0;
  EXPECT_EQ(smooth_high_order(unnormalised, kNumeric, 1024, 4096, 0.5, 2'000'000).error().message(),
            "higher-order smoothing requires normalized positive product weights");

  const Result<SmoothedBank> empty = smooth_high_order(bank_of({}), kNumeric, 1024, 4096, 0.5, 2'000'000);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->reports.empty());
}

TEST(HighOrderSmoothing, SmoothableAxes) {
  const std::vector<AxisId> axes{axis(4, 2), axis(5, 5), axis(6, 3)};
  const std::vector<std::uint32_t> all{4, 5, 6};
  // Positions in axes, not raw ids, are returned. Raw 4 has only the missing cell and one finite
  // cell, so it is left out.
  EXPECT_EQ(smoothable_axes(axes, all), (std::vector<std::size_t>{1, 2}));
  const std::vector<std::uint32_t> some{6};
  EXPECT_EQ(smoothable_axes(axes, some), (std::vector<std::size_t>{2}));
}

}  // namespace
}  // namespace norva::explain
