/*
 * Checks that Fidelity::moves_with, the per-row move of a table at a given level state, agrees
 * with World::naive_moves, a plain cross-fit. It covers small grids and a grid too large for the
 * BlockScratch arrays. It also checks that combined_mse is the weight-scaled sum of squared
 * per-row move totals over all tables, and that the result is identical on one and four threads.
 * Out-of-range table and level indices are reported by message.
 */
#include "core/banding/fidelity.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <vector>

#include "tests/cpp/banding/band_world.hpp"

namespace norva::banding {
namespace {

using band_test::Levels;
using band_test::World;

TEST(Fidelity, MovesMatchThePlainCrossFit) {
  // Three seeds, so the agreement does not rest on one random world.
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    World w(seed);
    BlockScratch scratch;
    // Each case is a table index and one level per axis. Table 0 has two axes and table 1 has
    // three. Levels run from 0 to 14.
    const std::vector<std::pair<std::size_t, Levels>> cases = {
        {0, {0, 0}}, {0, {1, 2}}, {0, {14, 14}}, {1, {0, 0, 0}}, {1, {2, 1, 0}}, {1, {14, 14, 14}}, {1, {0, 3, 1}}};
    for (const auto& [t, levels] : cases) {
      const std::vector<double> fast = w.fid.moves_with(t, levels, scratch).value();
      const std::vector<double> naive = w.naive_moves(t, levels);
      ASSERT_EQ(fast.size(), naive.size());
      for (std::size_t r = 0; r < fast.size(); ++r) {
        ASSERT_NEAR(fast[r], naive[r], 1e-12) << "seed " << seed << " table " << t << " row " << r;
      }
    }
  }
}

TEST(Fidelity, LargeBandGridsUseHashMapsWithTheSameMoves) {
  // 2049 × 2049 band cells at the finest level: one more than the scratch
  // arrays take. At level 13 the same table has 193 × 193 blocks.
  World w(5, {2049, 2049}, 200, 20);
  // Dropping the first table makes table 0 the large one. The Fidelity copy gets the same trimmed
  // lists, so its table 0 matches the one naive_moves reads.
  w.inters.erase(w.inters.begin());
  w.sel_values.erase(w.sel_values.begin());
  w.pseudo_values.erase(w.pseudo_values.begin());
  w.fid.inters = w.inters;
  w.fid.sel_values = w.sel_values;
  w.fid.pseudo_values = w.pseudo_values;
  BlockScratch scratch;
  // Both the finest level and the next coarser one must give the same moves as the naive path.
  for (const Levels& levels : {Levels{14, 14}, Levels{13, 13}}) {
    const std::vector<double> fast = w.fid.moves_with(0, levels, scratch).value();
    const std::vector<double> naive = w.naive_moves(0, levels);
    for (std::size_t r = 0; r < fast.size(); ++r) ASSERT_NEAR(fast[r], naive[r], 1e-12) << r;
  }
}

TEST(Fidelity, CombinedMseSumsTheMovesOfAllTables) {
  World w(11);
  const std::vector<Levels> levels = {{1, 1}, {2, 0, 1}};
  BlockScratch scratch;
  const std::vector<double> a = w.fid.moves_with(0, levels[0], scratch).value();
  const std::vector<double> b = w.fid.moves_with(1, levels[1], scratch).value();
  double expect = 0.0;
  for (std::size_t r = 0; r < a.size(); ++r) {
    // Per row, the moves of both tables are summed. The expected value is the sum of weight × sum²
    // over rows, divided by total_weight.
    const double s = 0.0 + a[r] + b[r];
    expect += (w.sel.weights[r] * s) * s;
  }
  expect /= w.fid.total_weight;
  double one = 0, four = 0;
  // Exact equality across arenas of 1 and 4 threads requires the parallel sum to come out bit for
  // bit the same at both thread counts.
  tbb::task_arena(1).execute([&] { one = w.fid.combined_mse(levels).value(); });
  tbb::task_arena(4).execute([&] { four = w.fid.combined_mse(levels).value(); });
  EXPECT_EQ(one, expect);
  EXPECT_EQ(four, expect);
  // With no tables selected, the combined loss is 0.
  EXPECT_EQ(w.fid.combined_mse({}).value(), 0.0);
  EXPECT_EQ(state_loss(a, w.sel.weights, w.fid.total_weight) > 0.0, true);
  // This world has tables 0 and 1 only.
  EXPECT_EQ(w.fid.moves_with(2, {}, scratch).error().message(), "banding: table index out of range");
  // Level 15 is one past the finest level, 14, used above.
  EXPECT_EQ(w.fid.moves_with(0, Levels{15, 0}, scratch).error().message(),
            "banding: schedule state index out of range");
}

}  // namespace
}  // namespace norva::banding
