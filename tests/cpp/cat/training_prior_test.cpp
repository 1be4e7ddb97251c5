#include "core/cat/training_prior.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "core/cat/shrink.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::cat {
namespace {

using training_prior::PriorStrength;
using training_prior::TrainingPriorIndex;

TrainingPriorIndex make_index(std::size_t n) {
  auto r = TrainingPriorIndex::create(n);
  EXPECT_TRUE(IsOk(r));
  return std::move(r).value();
}

// The batch rule over the present levels (in level-id order), with the prior
// as the channel base.
PriorStrength batch_prior(const std::vector<TrainingMoment>& moments, Smooth smooth) {
  std::vector<detail::LevelStat> stats;
  double total = 0.0;
  double weighted = 0.0;
  double within = 0.0;
  for (const TrainingMoment& m : moments) {
    if (!(m.w > 0.0)) continue;
    stats.push_back({m.w, m.mean});
    total += m.w;
    weighted += m.w * m.mean;
    within += m.m2;
  }
  if (stats.empty()) return {0.0f, Smooth::fixed(0.0f)};
  const float prior = static_cast<float>(weighted / total);
  if (smooth.tag == Smooth::Tag::Fixed) return {prior, smooth};
  const double m = detail::batch_auto_strength(stats, within, total, static_cast<double>(prior));
  return {prior, Smooth::fixed(static_cast<float>(m))};
}

void expect_close(const PriorStrength& got, const PriorStrength& want) {
  EXPECT_NEAR(got.prior, want.prior, 1e-6 * std::max(1.0f, std::fabs(want.prior)));
  ASSERT_EQ(got.strength.tag, Smooth::Tag::Fixed);
  EXPECT_NEAR(got.strength.m, want.strength.m, 1e-5 * std::max(1.0f, want.strength.m));
}

TEST(TrainingMoment, AddAndJoinAgreeWithDirectMoments) {
  const double ratios[] = {1.0, 4.0, -2.0, 7.5, 3.0};
  const double weights[] = {1.0, 0.5, 2.0, 1.5, 3.0};
  TrainingMoment all;
  TrainingMoment head;
  TrainingMoment tail;
  for (int i = 0; i < 5; ++i) {
    all.add(ratios[i], weights[i]);
    (i < 2 ? head : tail).add(ratios[i], weights[i]);
  }
  double w = 0.0;
  double s = 0.0;
  for (int i = 0; i < 5; ++i) {
    w += weights[i];
    s += weights[i] * ratios[i];
  }
  const double mean = s / w;
  double m2 = 0.0;
  for (int i = 0; i < 5; ++i) m2 += weights[i] * (ratios[i] - mean) * (ratios[i] - mean);
  const TrainingMoment joined = TrainingMoment::join(head, tail);
  for (const TrainingMoment& m : {all, joined}) {
    EXPECT_DOUBLE_EQ(m.w, w);
    EXPECT_NEAR(m.mean, mean, 1e-12);
    EXPECT_NEAR(m.m2, m2, 1e-9);
  }
  const TrainingMoment empty = TrainingMoment::join({}, {});
  EXPECT_EQ(empty.w, 0.0);
  EXPECT_EQ(empty.mean, 0.0);
  EXPECT_EQ(empty.m2, 0.0);
}

TEST(TrainingPriorIndex, EmptyIndexIgnoresConfiguredStrength) {
  TrainingPriorIndex index = make_index(3);
  for (Smooth s : {Smooth::fixed(5.0f), Smooth::automatic()}) {
    auto p = index.prior(s);
    ASSERT_TRUE(IsOk(p));
    EXPECT_EQ(p->prior, 0.0f);
    EXPECT_EQ(p->strength, Smooth::fixed(0.0f));
  }
}

TEST(TrainingPriorIndex, OutOfRangeLevelIsInternal) {
  TrainingPriorIndex index = make_index(2);
  Status st = index.set(2, {1.0, 1.0, 0.0});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(st.error().message(), "prior index escaped");
}

// Random moments stored in random orders, with levels leaving and
// re-entering: the index must agree with the batch rule on the present
// levels, and its shape and root summary must not depend on the order.
TEST(TrainingPriorIndex, MatchesBatchRuleAndIsOrderIndependent) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n_levels = 1 + rng() % 40;
    std::vector<TrainingMoment> moments(n_levels);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const bool spread_out = trial % 3 == 0;
    for (TrainingMoment& m : moments) {
      // Means from a small set produce ties; some levels stay absent.
      m.w = unit(rng) < 0.15 ? 0.0 : 0.5 + 20.0 * unit(rng);
      m.mean = spread_out ? std::floor(unit(rng) * 6.0) * 10.0 : std::floor(unit(rng) * 5.0) * 0.25;
      m.m2 = m.w > 0.0 ? unit(rng) * m.w : 0.0;
      if (m.w == 0.0) m = {};
    }
    std::vector<std::size_t> order(n_levels);
    std::iota(order.begin(), order.end(), 0);

    std::vector<std::uint64_t> first_shape;
    training_prior::Summary first_summary;
    for (int rep = 0; rep < 4; ++rep) {
      std::shuffle(order.begin(), order.end(), rng);
      TrainingPriorIndex index = make_index(n_levels);
      // Store a decoy first, so every level is also removed and re-inserted.
      for (std::size_t l : order) ASSERT_TRUE(IsOk(index.set(l, {1.0 + l, static_cast<double>(l % 3), 0.5})));
      for (std::size_t l : order) ASSERT_TRUE(IsOk(index.set(l, moments[l])));
      for (Smooth s : {Smooth::fixed(2.5f), Smooth::automatic()}) {
        auto got = index.prior(s);
        ASSERT_TRUE(IsOk(got));
        expect_close(*got, batch_prior(moments, s));
      }
      const auto shape = index.preorder();
      const auto summary = index.root_summary();
      if (rep == 0) {
        first_shape = shape;
        first_summary = summary;
      } else {
        EXPECT_EQ(shape, first_shape);
        EXPECT_EQ(summary.w, first_summary.w);
        EXPECT_EQ(summary.mean, first_summary.mean);
        EXPECT_EQ(summary.between_m2, first_summary.between_m2);
        EXPECT_EQ(summary.within_m2, first_summary.within_m2);
        EXPECT_EQ(summary.count, first_summary.count);
      }
    }
  }
}

void expect_same_summary(const training_prior::Summary& a, const training_prior::Summary& b) {
  EXPECT_EQ(a.w, b.w);
  EXPECT_EQ(a.mean, b.mean);
  EXPECT_EQ(a.between_m2, b.between_m2);
  EXPECT_EQ(a.within_m2, b.within_m2);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.min_mean, b.min_mean);
  EXPECT_EQ(a.max_mean, b.max_mean);
  EXPECT_EQ(a.min_w, b.min_w);
  EXPECT_EQ(a.max_w, b.max_w);
}

// Many small updates (most keep a level between its neighbours, some move it,
// some remove it) leave exactly the tree that storing the final moments into
// a fresh index builds, bit for bit.
TEST(TrainingPriorIndex, IncrementalUpdatesMatchAFreshBuild) {
  std::mt19937_64 rng(13);
  const std::size_t n_levels = 50;
  std::vector<TrainingMoment> moments(n_levels);
  TrainingPriorIndex index = make_index(n_levels);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int step = 0; step < 4000; ++step) {
    const std::size_t l = rng() % n_levels;
    const double u = unit(rng);
    if (u < 0.05) {
      moments[l] = {};
    } else if (u < 0.15) {
      moments[l] = {1.0 + unit(rng), 10.0 * unit(rng), unit(rng)};
    } else {
      moments[l].add(10.0 * unit(rng), 0.1 + unit(rng));
    }
    ASSERT_TRUE(IsOk(index.set(l, moments[l])));
    if (step % 500 != 499) continue;
    TrainingPriorIndex fresh = make_index(n_levels);
    for (std::size_t k = 0; k < n_levels; ++k) ASSERT_TRUE(IsOk(fresh.set(k, moments[k])));
    EXPECT_EQ(index.preorder(), fresh.preorder());
    expect_same_summary(index.root_summary(), fresh.root_summary());
    const auto a = index.prior(Smooth::automatic()).value();
    const auto b = fresh.prior(Smooth::automatic()).value();
    EXPECT_EQ(a.prior, b.prior);
    EXPECT_EQ(a.strength, b.strength);
  }
}

TEST(TrainingPriorIndex, RemovingAndRestoringALevel) {
  TrainingPriorIndex index = make_index(4);
  // Levels 1 and 2 share a mean: the smaller id precedes, both stay findable.
  const TrainingMoment ms[] = {{2.0, 1.0, 0.5}, {1.0, 3.0, 0.2}, {4.0, 3.0, 0.1}, {3.0, 8.0, 1.0}};
  for (std::size_t l = 0; l < 4; ++l) ASSERT_TRUE(IsOk(index.set(l, ms[l])));
  const auto before = index.prior(Smooth::automatic()).value();
  const auto shape = index.preorder();

  ASSERT_TRUE(IsOk(index.set(2, {})));
  EXPECT_EQ(index.root_summary().count, 3u);
  ASSERT_TRUE(IsOk(index.set(1, {0.0, 3.0, 0.0})));
  EXPECT_EQ(index.root_summary().count, 2u);
  std::vector<std::uint64_t> remaining = index.preorder();
  std::sort(remaining.begin(), remaining.end());
  EXPECT_EQ(remaining, (std::vector<std::uint64_t>{0, 3}));

  ASSERT_TRUE(IsOk(index.set(2, ms[2])));
  ASSERT_TRUE(IsOk(index.set(1, ms[1])));
  const auto after = index.prior(Smooth::automatic()).value();
  EXPECT_EQ(after.prior, before.prior);
  EXPECT_EQ(after.strength, before.strength);
  EXPECT_EQ(index.preorder(), shape);
}

TEST(TrainingPriorIndex, AutoStrengthLimits) {
  struct Case {
    const char* name;
    std::vector<TrainingMoment> moments;
    float strength;
  };
  const Case cases[] = {
      // Every mean equals the prior, rows vary within levels: nothing credible.
      {"no credible level", {{1.0, 2.0, 0.5}, {2.0, 2.0, 1.0}, {3.0, 2.0, 0.25}}, 1e6f},
      // No spread at all.
      {"no spread", {{1.0, 2.0, 0.0}, {2.0, 2.0, 0.0}, {3.0, 2.0, 0.0}}, 0.0f},
      // Two levels, equal means, within spread.
      {"two levels no between", {{1.0, 2.0, 0.5}, {2.0, 2.0, 1.0}}, 1e6f},
      // Two levels: within / between, between = (1*1 + 1*1)/2 = 1, within = 1/2.
      {"two levels", {{1.0, 1.0, 0.5}, {1.0, 3.0, 0.5}}, 0.5f},
  };
  for (const Case& c : cases) {
    TrainingPriorIndex index = make_index(c.moments.size());
    for (std::size_t l = 0; l < c.moments.size(); ++l) ASSERT_TRUE(IsOk(index.set(l, c.moments[l])));
    auto p = index.prior(Smooth::automatic());
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(p->strength, Smooth::fixed(c.strength)) << c.name;
  }
}

// Every mean far from the prior on both sides: the near bound accepts the
// whole tree at the root and the strength still equals the batch value.
TEST(TrainingPriorIndex, FarLevelsAcceptedWholesale) {
  std::vector<TrainingMoment> ms = {{5.0, -100.0, 3.0}, {4.0, -90.0, 2.0}, {5.0, 100.0, 4.0}, {4.0, 90.0, 1.0}};
  TrainingPriorIndex index = make_index(ms.size());
  for (std::size_t l = 0; l < ms.size(); ++l) ASSERT_TRUE(IsOk(index.set(l, ms[l])));
  auto p = index.prior(Smooth::automatic());
  ASSERT_TRUE(IsOk(p));
  expect_close(*p, batch_prior(ms, Smooth::automatic()));
  EXPECT_GT(p->strength.m, 0.0f);
  EXPECT_LT(p->strength.m, 1e6f);
}

}  // namespace
}  // namespace norva::cat
