/*
 * Tests repurify and add_piece on Banded tables. In a Banded table, each axis maps raw cells to
 * bands through maps, has counts bands, and stores its values row-major over band tuples. repurify
 * takes a BandedMap keyed by feature set, an intercept that it updates, and per-feature cell
 * weights. The checks are hand-worked purifications, creation of every sub-table, refinement of
 * differently banded tables, exact model preservation and zero weighted means along every axis.
 * add_piece adds a piece laid out on its own bands into a target along one axis; it is checked on
 * its regridding cases and on a piece that is too short.
 */
#include "core/banding/repurify.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::banding {
namespace {

using explain::FeatureSet;
using Labels = std::vector<std::uint32_t>;

Banded order1(std::uint32_t raw, Labels map, std::uint64_t count, std::vector<double> values) {
  Banded t;
  t.axes = {raw};
  t.u = FeatureSet{FeatureId{raw}};
  t.maps = {std::move(map)};
  t.counts = {count};
  t.values = std::move(values);
  return t;
}

TEST(Repurify, WorkedExamples) {
  // Order 1, two bands of mass 0.5: [1, 3] -> [-1, 1], f0 + 2.
  {
    BandedMap tables;
    tables.emplace(FeatureSet{FeatureId{0}}, order1(0, {0, 1}, 2, {1, 3}));
    double f0 = 10.0;
    // Trace: the weighted mean 0.5 × 1 + 0.5 × 3 = 2 moves into f0 (10 to 12) and comes off each
    // band.
    ASSERT_TRUE(IsOk(repurify(tables, f0, std::vector<std::vector<double>>{{0.5, 0.5}})));
    EXPECT_EQ(tables.at(FeatureSet{FeatureId{0}}).values, (std::vector<double>{-1, 1}));
    EXPECT_EQ(f0, 12.0);
  }
  // Order 2 over a < b, [[1, 2], [3, 4]]: {a} = [-1, 1], {b} = [-0.5, 0.5],
  // {a,b} zero, f0 + 2.5, and every input cell reproduced.
  {
    const FeatureSet a{FeatureId{0}}, b{FeatureId{1}}, ab{FeatureId{0}, FeatureId{1}};
    Banded t;
    t.axes = {0, 1};
    t.u = ab;
    t.maps = {{0, 1}, {0, 1}};
    t.counts = {2, 2};
    t.values = {1, 2, 3, 4};
    BandedMap tables;
    tables.emplace(ab, t);
    double f0 = 0.0;
    // Trace: the row means 1.5 and 3.5 minus the grand mean 2.5 give {a}, the column means 2 and 3
    // give {b}, and cell (0,0) is left with 1 - 2.5 + 1 + 0.5 = 0.
    ASSERT_TRUE(IsOk(repurify(tables, f0, std::vector<std::vector<double>>{{0.5, 0.5}, {0.5, 0.5}})));
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(tables.at(ab).values, (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(tables.at(a).values, (std::vector<double>{-1, 1}));
    EXPECT_EQ(tables.at(b).values, (std::vector<double>{-0.5, 0.5}));
    EXPECT_EQ(f0, 2.5);
    for (std::size_t i = 0; i < 2; ++i) {
      for (std::size_t j = 0; j < 2; ++j) {
        // Summing the pieces must reproduce each input cell exactly.
        EXPECT_EQ(f0 + tables.at(a).values[i] + tables.at(b).values[j] + tables.at(ab).values[i * 2 + j],
                  t.values[i * 2 + j]);
      }
    }
  }
}

TEST(Repurify, AddPieceRegridsOnlyWhenTheTargetIsCoarser) {
  struct Case {
    Banded target;
    std::vector<double> piece;
    Labels piece_map;
    std::uint64_t piece_count;
    Labels map;
    std::uint64_t count;
    std::vector<double> values;
  };
  // In case 1, the piece bands are renumbered by first appearance: {0,0,2,2,1} becomes
  // {0,0,1,1,2}, and piece values 1, 3, 2 follow. In case 2, {0,0,1,1} meets {0,1,1,1} to give
  // {0,1,2,2}, and [5,5,6] + [1,2,2] = [6,7,8].
  const std::vector<Case> cases = {
      // A created zero table meets a piece over five cells.
      {order1(0, {0, 0, 0, 0, 0}, 1, {0}), {1, 2, 3}, {0, 0, 2, 2, 1}, 3, {0, 0, 1, 1, 2}, 3, {1, 3, 2}},
      // Target coarser than the piece: regridded to [5, 5, 6] first.
      {order1(0, {0, 0, 1, 1}, 2, {5, 6}), {1, 2}, {0, 1, 1, 1}, 2, {0, 1, 2, 2}, 3, {6, 7, 8}},
      // Target refines the piece: no regridding.
      {order1(0, {0, 1, 2, 2}, 3, {10, 20, 30}), {1, 2}, {0, 0, 1, 1}, 2, {0, 1, 2, 2}, 3, {11, 21, 32}},
      // Target band 1 without cells receives piece band 0.
      {order1(0, {0, 2, 2}, 3, {0, 0, 0}), {4, 9}, {0, 1, 1}, 2, {0, 2, 2}, 3, {4, 4, 9}},
  };
  for (const Case& c : cases) {
    Banded t = c.target;
    const std::vector<Labels> maps = {c.piece_map};
    const std::vector<std::uint64_t> counts = {c.piece_count};
    // maps and counts describe the piece's single axis.
    ASSERT_TRUE(IsOk(add_piece(t, c.piece, maps, counts)));
    EXPECT_EQ(t.maps[0], c.map);
    EXPECT_EQ(t.counts[0], c.count);
    EXPECT_EQ(t.values, c.values);
  }
  Banded short_piece = order1(0, {0, 1}, 2, {0, 0});
  const std::vector<Labels> maps = {{0, 1}};
  const std::vector<std::uint64_t> counts = {2};
  // A two-band map with only one piece value is reported as an internal error.
  EXPECT_TRUE(IsNrError(add_piece(short_piece, std::vector<double>{1}, maps, counts), ErrorKind::Internal,
                        "internal bug: banding: piece value index out of range"));
}

TEST(Repurify, EdgesAndErrors) {
  BandedMap empty;
  double f0 = 1.5;
  // An empty map with no weights succeeds and leaves f0 unchanged.
  ASSERT_TRUE(IsOk(repurify(empty, f0, {})));
  EXPECT_EQ(f0, 1.5);

  // An order-2 piece landing in an existing order-1 table banded differently
  // refines that table to the common refinement.
  const FeatureSet a{FeatureId{0}}, ab{FeatureId{0}, FeatureId{1}};
  BandedMap tables;
  tables.emplace(a, order1(0, {0, 0, 1, 1}, 2, {0, 0}));
  Banded t;
  t.axes = {0, 1};
  t.u = ab;
  // Axis 0 here uses {0,1,1,1}, while {0} uses {0,0,1,1}, so their common refinement is {0,1,2,2}.
  t.maps = {{0, 1, 1, 1}, {0, 1}};
  t.counts = {2, 2};
  t.values = {1, 0, 0, 0};
  tables.emplace(ab, t);
  const std::vector<std::vector<double>> w = {{0.25, 0.25, 0.25, 0.25}, {0.5, 0.5}};
  ASSERT_TRUE(IsOk(repurify(tables, f0, w)));
  EXPECT_EQ(tables.at(a).maps[0], (Labels{0, 1, 2, 2}));
  EXPECT_EQ(tables.at(a).counts[0], 3u);

  struct Case {
    Banded table;
    std::vector<std::vector<double>> weights;
    std::string display;
  };
  Banded wrong_shape = order1(0, {0, 1}, 2, {1, 2, 3});
  Banded bad_label = order1(0, {0, 2}, 2, {1, 2});
  Banded few_masses = order1(0, {0, 1}, 2, {1, 2});
  few_masses.counts = {2};
  // Raw feature 3 has no weight list, wrong_shape stores 3 values for 2 bands, and bad_label uses
  // label 2 when there are only 2 bands.
  const std::vector<Case> cases = {
      {order1(3, {0, 1}, 2, {1, 2}), {{0.5, 0.5}}, "internal bug: banding: measure index out of range"},
      {wrong_shape, {{0.5, 0.5}}, "internal bug: banding: band table shape index out of range"},
      {bad_label, {{0.5, 0.5}}, "internal bug: banding: band mass index out of range"},
  };
  for (const Case& c : cases) {
    BandedMap m;
    m.emplace(c.table.u, c.table);
    double f = 0.0;
    EXPECT_TRUE(IsNrError(repurify(m, f, c.weights), ErrorKind::Internal, c.display)) << c.display;
  }
}

// Intercept plus every table, summed at every cell tuple, is what went in:
// random banded tables of orders 1 to 3 over three features.
TEST(Repurify, PreservesTheModelAndCentresEveryAxis) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  const std::vector<std::uint32_t> cells = {4, 3, 5};
  std::vector<std::vector<double>> weights;
  for (const std::uint32_t n : cells) {
    std::vector<double> w(n);
    double s = 0.0;
    // Each weight is 2.5 plus a draw in [-2, 2], so it lies in [0.5, 4.5]; each list is then
    // scaled to sum to 1.
    for (double& x : w) s += (x = 2.5 + value(rng));
    for (double& x : w) x /= s;
    weights.push_back(std::move(w));
  }
  auto random_map = [&](std::uint32_t n) {
    // The cut lies in [1, n-1], so both bands get at least one cell.
    std::uniform_int_distribution<std::uint32_t> cut(1, n - 1);
    Labels map(n);
    const std::uint32_t at = cut(rng);
    for (std::uint32_t m = 0; m < n; ++m) map[m] = m < at ? 0 : 1;
    return map;
  };
  BandedMap tables;
  // The four stored tables are {0}, {0,1}, {1,2} and {0,1,2}; the missing subsets must be created.
  const std::vector<std::vector<std::uint32_t>> supports = {{0}, {0, 1}, {1, 2}, {0, 1, 2}};
  for (const auto& ids : supports) {
    Banded t;
    std::vector<FeatureId> fs;
    std::uint64_t n = 1;
    for (const std::uint32_t r : ids) {
      t.axes.push_back(r);
      t.maps.push_back(random_map(cells[r]));
      t.counts.push_back(2);
      fs.push_back(FeatureId{r});
      n *= 2;
    }
    t.u = FeatureSet(fs);
    for (std::uint64_t i = 0; i < n; ++i) t.values.push_back(value(rng));
    tables.emplace(t.u, t);
  }
  auto total = [&](const BandedMap& m, double f0, const std::vector<std::uint32_t>& x) {
    double s = f0;
    for (const auto& [u, t] : m) {
      std::uint64_t flat = 0;
      // Row-major flat index over the bands that x falls in on each of the table's axes.
      for (std::size_t k = 0; k < t.axes.size(); ++k) flat = flat * t.counts[k] + t.maps[k][x[t.axes[k]]];
      s += t.values[flat];
    }
    return s;
  };
  const BandedMap before = tables;
  double f0 = 0.25;
  ASSERT_TRUE(IsOk(repurify(tables, f0, weights)));
  EXPECT_EQ(tables.size(), 7u);  // every non-empty subset of {0, 1, 2}
  for (std::uint32_t x0 = 0; x0 < cells[0]; ++x0) {
    for (std::uint32_t x1 = 0; x1 < cells[1]; ++x1) {
      for (std::uint32_t x2 = 0; x2 < cells[2]; ++x2) {
        const std::vector<std::uint32_t> x = {x0, x1, x2};
        EXPECT_NEAR(total(tables, f0, x), total(before, 0.25, x), 1e-12);
      }
    }
  }
  // Centred: each table's weighted mean along each axis is zero.
  for (const auto& [u, t] : tables) {
    for (std::size_t k = 0; k < t.axes.size(); ++k) {
      std::vector<double> mass(t.counts[k], 0.0);
      // A band's mass is the sum of the weights of its raw cells.
      for (std::size_t m = 0; m < t.maps[k].size(); ++m) mass[t.maps[k][m]] += weights[t.axes[k]][m];
      Odometer cell(t.counts);
      std::map<std::vector<std::uint64_t>, double> slice;
      for (const double v : t.values) {
        // cell.at() is read as the band tuple of each value in storage order. Dropping axis k
        // groups the values whose mass-weighted sum along k must vanish.
        std::vector<std::uint64_t> rest(cell.at().begin(), cell.at().end());
        const std::uint64_t b = rest[k];
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(k));
        slice[rest] += v * mass[b];
        cell.next();
      }
      for (const auto& [rest, s] : slice) EXPECT_NEAR(s, 0.0, 1e-12);
    }
  }
}

}  // namespace
}  // namespace norva::banding
