#include "core/banding/frontier.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/banding/calibrate.hpp"
#include "tests/cpp/banding/band_world.hpp"

namespace norva::banding {
namespace {

using band_test::Levels;
using band_test::World;

Inter axes_only(std::vector<std::uint64_t> axes) {
  Inter t;
  t.cells.assign(axes.size(), 10);
  t.axes = std::move(axes);
  t.source = Inter::Boxes{};
  return t;
}

TEST(SubTables, ListsStrictSubsetsInTableOrder) {
  const std::vector<Inter> inters = {axes_only({0, 1}), axes_only({0, 1, 2}), axes_only({1, 2}), axes_only({0, 3}),
                                     axes_only({1, 2, 3}), axes_only({0, 1, 2, 3})};
  const std::vector<std::vector<std::uint64_t>> expect = {{}, {0, 2}, {}, {}, {2}, {0, 1, 2, 3, 4}};
  EXPECT_EQ(sub_tables(inters), expect);
}

FrontierPoint point(Levels levels, double loss, double cells) { return {std::move(levels), loss, cells}; }

TEST(SelectStates, PricesPointsThenPushesLevelsDownTheLattice) {
  const std::vector<Inter> inters = {axes_only({0, 1}), axes_only({0, 1, 2}), axes_only({1, 3})};
  const std::vector<std::vector<std::uint64_t>> subs = sub_tables(inters);
  const std::vector<Frontier> frontiers = {
      {point({0, 0}, 1.0, 4), point({0, 1}, 0.5, 5), point({0, 2}, 0.1, 7)},
      {point({0, 0, 0}, 2.0, 8), point({3, 0, 0}, 1.0, 12)},
      {point({0, 0}, 0.3, 4), point({1, 0}, 0.1, 6)},
  };
  const SelectionContext ctx{frontiers, inters, subs};

  // Price 0: the smallest loss everywhere; {0,1} then takes {0,1,2}'s level 3
  // on axis 0 and keeps its own on axis 1.
  const Selection fine = select_states(ctx, 0.0).value();
  EXPECT_EQ(fine.states, (std::vector<Levels>{{3, 2}, {3, 0, 0}, {1, 0}}));
  EXPECT_EQ(fine.at_last, (std::vector<bool>{true, true, true}));

  // Price 0.1: {0,1}: 1.4, 1.0, 0.8 -> last; {0,1,2}: 2.8, 2.2 -> last;
  // {1,3}: 0.7, 0.7 -> the first of equal values.
  const Selection mid = select_states(ctx, 0.1).value();
  EXPECT_EQ(mid.states, (std::vector<Levels>{{3, 2}, {3, 0, 0}, {0, 0}}));
  EXPECT_EQ(mid.at_last, (std::vector<bool>{true, true, false}));

  // A huge price keeps every table at its first point.
  const Selection coarse = select_states(ctx, 1e9).value();
  EXPECT_EQ(coarse.states, (std::vector<Levels>{{0, 0}, {0, 0, 0}, {0, 0}}));
}

TEST(WalkFrontier, RefinesOneLevelAtATimeAndResumesPastItsCap) {
  World w(3);
  const std::vector<Inter>& inters = w.inters;
  const WalkSettings settings{0.0, kLevelLimit};
  for (std::size_t t = 0; t < inters.size(); ++t) {
    Frontier f;
    ASSERT_TRUE(walk_frontier(1e18, settings, inters, w.fid, t, f).value());
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f[0].levels, Levels(inters[t].axes.size(), 0));
    BlockScratch scratch;
    for (std::size_t i = 0; i < f.size(); ++i) {
      // Every point is the loss and cell count of its own state.
      const std::vector<double> moves = w.fid.moves_with(t, f[i].levels, scratch).value();
      EXPECT_EQ(f[i].loss, state_loss(moves, w.sel.weights, w.fid.total_weight));
      EXPECT_EQ(f[i].cells, state_cells(inters[t], f[i].levels).value());
      if (i == 0) continue;
      int raised = 0;
      for (std::size_t a = 0; a < f[i].levels.size(); ++a) {
        const int step = f[i].levels[a] - f[i - 1].levels[a];
        EXPECT_TRUE(step == 0 || step == 1);
        raised += step;
      }
      EXPECT_EQ(raised, 1);
      EXPECT_GE(f[i].cells, f[i - 1].cells);
    }
    // Walked to the end: no axis can be raised further (all cuts in use).
    for (std::size_t a = 0; a < f.back().levels.size(); ++a) {
      EXPECT_GE(kLevelCuts[f.back().levels[a]], inters[t].cells[a]);
    }

    // The same walk stopped at a small cap, then resumed, ends alike.
    Frontier part;
    EXPECT_FALSE(walk_frontier(10.0, settings, inters, w.fid, t, part).value());
    EXPECT_GT(part.back().cells, 10.0);
    EXPECT_TRUE(walk_frontier(1e18, settings, inters, w.fid, t, part).value());
    ASSERT_EQ(part.size(), f.size());
    for (std::size_t i = 0; i < f.size(); ++i) EXPECT_EQ(part[i].levels, f[i].levels);
  }

  // A tolerance met at the coarsest state gives a one-point complete frontier.
  Frontier one;
  EXPECT_TRUE(walk_frontier(4096.0, WalkSettings{1e9, kLevelLimit}, inters, w.fid, 0, one).value());
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(walk_frontier(4096.0, settings, inters, w.fid, 7, one).error().message(),
            "banding: table index out of range");
}

TEST(CalibratePrice, FindsTheLargestFeasiblePrice) {
  World w(4);
  const std::vector<std::vector<std::uint64_t>> subs = sub_tables(w.inters);
  std::vector<Frontier> frontiers(w.inters.size());
  for (std::size_t t = 0; t < w.inters.size(); ++t) {
    ASSERT_TRUE(walk_frontier(1e18, WalkSettings{0.0, kLevelLimit}, w.inters, w.fid, t, frontiers[t]).value());
  }
  const SelectionContext ctx{frontiers, w.inters, subs};
  const double finest = w.fid.combined_mse(select_states(ctx, 0.0).value().states).value();
  const double coarsest = w.fid.combined_mse(select_states(ctx, 1e300).value().states).value();
  ASSERT_LT(finest, coarsest);

  // Unreachable: none. Generous: the high price after two rounds.
  EXPECT_FALSE(calibrate_price(ctx, w.fid, finest * 0.5).value().has_value());
  const Calibration easy = calibrate_price(ctx, w.fid, coarsest).value().value();
  EXPECT_EQ(easy.rounds, 2u);
  EXPECT_EQ(easy.mse, coarsest);

  // In between: a feasible selection, within 5 % of infeasible prices.
  const double budget = 0.5 * (finest + coarsest);
  const Calibration mid = calibrate_price(ctx, w.fid, budget).value().value();
  EXPECT_LE(mid.mse, budget);
  EXPECT_GE(mid.rounds, 3u);
  EXPECT_LE(mid.rounds, 26u);
  EXPECT_EQ(mid.mse, w.fid.combined_mse(select_states(ctx, mid.price).value().states).value());

  // One-point frontiers: the floor price, twice it, two rounds.
  std::vector<Frontier> single;
  for (const Frontier& f : frontiers) single.push_back({f.front()});
  const SelectionContext flat{single, w.inters, subs};
  const Calibration floor = calibrate_price(flat, w.fid, 1e300).value().value();
  EXPECT_EQ(floor.price, 2.0 * 2.2250738585072014e-308);
  EXPECT_EQ(floor.rounds, 2u);
}

}  // namespace
}  // namespace norva::banding
