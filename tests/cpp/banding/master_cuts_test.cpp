/*
 * Checks that the master-cut merge order for each (pass, axis) job matches a direct
 * reimplementation. A Fixture holds per-axis cell counts, tables (Inter) with their axes, selected
 * and pseudo rows with per-table values, and a half label for each selected row. inputs() packs
 * these, with the half weight totals, into MasterInputs. master_groups builds per-position groups
 * for one job, merge_order turns them into an order of positions, and master_cuts runs a list of
 * jobs. naive_order recomputes each order with maps and full cost rescans, and exact agreement is
 * required, including with a huge cross grid and under different thread counts.
 */
#include "core/banding/master_cuts.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <map>
#include <random>
#include <vector>

namespace norva::banding {
namespace {

// A table over `axes` with `cells` per axis; master cuts never read values
// through the source.
Inter table(std::vector<std::uint64_t> axes, std::vector<std::uint64_t> cells) {
  Inter t;
  t.axes = std::move(axes);
  t.cells = std::move(cells);
  t.source = Inter::Boxes{};
  return t;
}

struct Fixture {
  std::vector<Inter> inters;
  std::vector<std::uint64_t> cell_counts;
  std::vector<std::vector<std::uint32_t>> positions;
  std::vector<std::vector<std::size_t>> raw_tables;
  RowSet sel, pseudo;
  std::vector<std::uint8_t> halves;
  std::vector<std::vector<float>> sel_values, pseudo_values;

  // Fills raw_tables and positions from inters and cell_counts, so both must be set first.
  // raw_tables[a] lists, in increasing order, every table that has axis a. positions[a] is the
  // identity 0..n-1 for axis a.
  void index_tables() {
    raw_tables.assign(cell_counts.size(), {});
    for (std::size_t t = 0; t < inters.size(); ++t) {
      for (const std::uint64_t a : inters[t].axes) raw_tables[a].push_back(t);
    }
    positions.clear();
    for (const std::uint64_t n : cell_counts) {
      std::vector<std::uint32_t> p(n);
      for (std::uint32_t m = 0; m < n; ++m) p[m] = m;
      positions.push_back(std::move(p));
    }
  }
  MasterInputs inputs() const {
    // h0 and h1 sum the selected weights by half label, with any nonzero label counting as half 1,
    // and h is their total. The trailing 0.01 matches the factor naive_order uses for omega.
    double h0 = 0, h1 = 0, h = 0;
    for (std::size_t r = 0; r < sel.weights.size(); ++r) {
      h += sel.weights[r];
      (halves[r] == 0 ? h0 : h1) += sel.weights[r];
    }
    return MasterInputs{inters, cell_counts, positions, raw_tables, &sel, &pseudo, halves, sel_values, pseudo_values,
                        {h0, h1, h}, 0.01};
  }
};

TEST(MergeOrder, EdgeCases) {
  // Only positions from 1 up take part. With two groups there is nothing to merge; with three,
  // position 2 merges into 1 once, giving {2}.
  EXPECT_TRUE(merge_order(std::vector<MasterGroup>(2)).value().empty());
  // The order lists the merged-away positions from the last merge back to the first. With six
  // groups, positions 2, 3, 4 and 5 merge into 1 in that order, so the result is {5, 4, 3, 2}.
  EXPECT_EQ(merge_order(std::vector<MasterGroup>(3)).value(), (std::vector<std::uint32_t>{2}));
  // Equal costs everywhere: the leftmost pair merges first, every time.
  EXPECT_EQ(merge_order(std::vector<MasterGroup>(6)).value(), (std::vector<std::uint32_t>{5, 4, 3, 2}));
  // An index equal to the group count is rejected with an error instead of being read.
  EXPECT_EQ(merge_cost(std::vector<MasterGroup>(2), 0, 2).error().message(), "banding: master group index out of range");
}

TEST(MasterCuts, AStepInTheValuesRanksItsBoundaryFirst) {
  // One-axis table over 7 cells: positions 1-3 carry 0, positions 4-6 carry 10.
  Fixture f;
  f.cell_counts = {7};
  f.inters = {table({0}, {7})};
  f.index_tables();
  // Nine rows on axis 0. Row 6 is at the missing position 0, and positions 2 and 5 appear twice.
  // The first four rows form half 0.
  f.sel.cells = {{1, 2, 3, 4, 5, 6, 0, 2, 5}};
  f.sel.weights = std::vector<double>(9, 1.0);
  f.halves = {0, 0, 0, 0, 1, 1, 1, 1, 1};
  f.sel_values = {{0, 0, 0, 10, 10, 10, 99, 0, 10}};
  f.pseudo.cells = {{}};
  f.pseudo_values = {{}};
  const MasterInputs in = f.inputs();
  // Job {2, 0} takes both halves on axis 0. Positions 1-6 give five merges, and the 0/10 jump
  // between positions 3 and 4 costs the most, so position 4 merges last and is listed first.
  const std::vector<std::uint32_t> order = merge_order(master_groups(in, {2, 0}).value()).value();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], 4u);
  // The missing cell (position 0) takes no part: its row value 99 changes nothing.
  f.sel_values[0][6] = -5;
  // Fresh inputs are built here so that the changed value at position 0 is actually seen.
  EXPECT_EQ(merge_order(master_groups(f.inputs(), {2, 0}).value()).value(), order);
  // Half 0 sees positions 1-4 only: position 4 alone differs from 1-3.
  EXPECT_EQ(merge_order(master_groups(in, {0, 0}).value()).value()[0], 4u);
}

// The naive form: per position, a map from (table, cross cell) to (W, S),
// filled member by member; merging recomputes every adjacent cost.
std::vector<std::uint32_t> naive_order(const Fixture& f, int pass, std::uint64_t axis) {
  using Key = std::pair<std::size_t, std::uint64_t>;
  const std::size_t n = f.cell_counts[axis];
  std::vector<std::map<Key, std::pair<double, double>>> groups(n);
  const std::size_t n_sel = f.sel.weights.size();
  const std::size_t n_pseudo = f.pseudo.weights.size();
  double total = 0;
  for (std::size_t r = 0; r < n_sel; ++r) {
    // Pass 2 counts every selected row; pass 0 or 1 counts only rows of that half.
    if (pass == 2 || f.halves[r] == pass) total += f.sel.weights[r];
  }
  // Every pseudo row gets weight omega, so together they carry 1% of the pass's selected weight;
  // the max keeps the division defined when there are no pseudo rows. Example: a weight of 200
  // spread over 60 pseudo rows gives omega = 200 * 0.01 / 60 ≈ 0.033.
  const double omega = total * 0.01 / std::max<double>(n_pseudo, 1);
  // Position 0 never gets a group, so rows in the missing cell are left out.
  for (std::size_t q = 1; q < n; ++q) {
    for (const std::size_t t : f.raw_tables[axis]) {
      const Inter& in = f.inters[t];
      auto add = [&](const RowSet& set, std::size_t row, double w, double v) {
        if (set.cells[axis][row] != q) return;
        std::uint64_t x = 0;
        for (std::size_t i = 0; i < in.axes.size(); ++i) {
          // x is the row's cell on the table's other axes, in mixed radix over in.cells. For axes
          // {0, 1, 2} with cells {12, 5, 7} and axis 0 excluded, x = c1 * 7 + c2.
          if (in.axes[i] != axis) x = x * in.cells[i] + set.cells[in.axes[i]][row];
        }
        auto& e = groups[q][{t, x}];
        e.first += w;
        e.second += w * v;
      };
      for (std::size_t r = 0; r < n_sel; ++r) {
        if (pass == 2 || f.halves[r] == pass) add(f.sel, r, f.sel.weights[r], f.sel_values[t][r]);
      }
      // Pseudo rows enter every pass, unlike selected rows.
      for (std::size_t j = 0; j < n_pseudo; ++j) add(f.pseudo, j, omega, f.pseudo_values[t][j]);
    }
  }
  auto cost = [&](std::size_t i, std::size_t j) {
    double c = 0.0;
    for (const auto& [k, a] : groups[i]) {
      const auto it = groups[j].find(k);
      // Keys found in only one group, or with no positive weight, add nothing to the cost.
      if (it == groups[j].end() || !(a.first > 0) || !(it->second.first > 0)) continue;
      const auto& b = it->second;
      // This is the rise in squared error from pooling two (W, S) groups. For a = (1, 0) and b =
      // (1, 10): 0 + 100 - 100 / 2 = 50.
      c += a.second * a.second / a.first + b.second * b.second / b.first -
           (a.second + b.second) * (a.second + b.second) / (a.first + b.first);
    }
    return c;
  };
  std::vector<std::size_t> alive;
  for (std::size_t q = 1; q < n; ++q) alive.push_back(q);
  std::vector<std::uint32_t> out;
  while (alive.size() > 1) {
    std::size_t k = 0;
    double best = cost(alive[0], alive[1]);
    // The strict < keeps the leftmost pair when costs tie.
    for (std::size_t i = 1; i + 1 < alive.size(); ++i) {
      const double c = cost(alive[i], alive[i + 1]);
      if (c < best) {
        best = c;
        k = i;
      }
    }
    // The right group folds into the left one, and the right position is recorded as merged away.
    for (const auto& [key, e] : groups[alive[k + 1]]) {
      auto& into = groups[alive[k]][key];
      into.first += e.first;
      into.second += e.second;
    }
    out.push_back(static_cast<std::uint32_t>(alive[k + 1]));
    alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(k) + 1);
  }
  // Reversed so that the last merge, the costliest boundary, comes first.
  return {out.rbegin(), out.rend()};
}

Fixture random_fixture(std::uint32_t seed, bool huge_cross) {
  std::mt19937 rng(seed);
  Fixture f;
  f.cell_counts = {12, 5, 7};
  // Table 1's cross grid is declared far larger than its rows use, which
  // sends it through the sorting path.
  f.inters = {table({0, 1}, {12, 5}), table({0, 2}, {12, huge_cross ? (std::uint64_t{1} << 22) : 7}),
              table({0, 1, 2}, {12, 5, 7})};
  f.index_tables();
  const std::size_t n_sel = 400;
  const std::size_t n_pseudo = 60;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (RowSet* set : {&f.sel, &f.pseudo}) {
    const std::size_t n = set == &f.sel ? n_sel : n_pseudo;
    set->cells.assign(3, {});
    for (std::size_t a = 0; a < 3; ++a) {
      // The modulo can yield 0, so some rows fall in the missing position.
      for (std::size_t r = 0; r < n; ++r) set->cells[a].push_back(rng() % f.cell_counts[a]);
    }
    set->weights.assign(n, 0.0);
    // Selected weights lie in [0.1, 1.1); every pseudo row weighs 1.
    for (double& w : set->weights) w = set == &f.sel ? 0.1 + unit(rng) : 1.0;
  }
  // The first 200 selected rows are half 0 and the rest are half 1.
  for (std::size_t r = 0; r < n_sel; ++r) f.halves.push_back(r < n_sel / 2 ? 0 : 1);
  for (std::size_t t = 0; t < f.inters.size(); ++t) {
    std::vector<float> sv(n_sel), pv(n_pseudo);
    // A coarse step along axis 0 plus noise, so the order is not arbitrary.
    for (std::size_t r = 0; r < n_sel; ++r) sv[r] = (f.sel.cells[0][r] >= 6 ? 1.0f : 0.0f) + 0.3f * float(unit(rng));
    for (std::size_t j = 0; j < n_pseudo; ++j) pv[j] = float(unit(rng));
    f.sel_values.push_back(std::move(sv));
    f.pseudo_values.push_back(std::move(pv));
  }
  return f;
}

TEST(MasterCuts, MatchesTheNaiveMergeOnRandomRows) {
  // Two grid sizes × three seeds × three passes × three axes gives 54 exact comparisons.
  for (const bool huge : {false, true}) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      const Fixture f = random_fixture(seed, huge);
      const MasterInputs in = f.inputs();
      for (std::uint8_t pass = 0; pass < 3; ++pass) {
        for (std::uint32_t axis = 0; axis < 3; ++axis) {
          const std::vector<std::uint32_t> fast = merge_order(master_groups(in, {pass, axis}).value()).value();
          EXPECT_EQ(fast, naive_order(f, pass, axis)) << "seed " << seed << " pass " << int(pass) << " axis " << axis;
        }
      }
    }
  }
}

TEST(MasterCuts, KeysOfTablesWithHugeCrossGridsNeverMeet) {
  // Table 0's cross cell 2^19 × 2^21 = 2^40 would meet table 1's cross cell
  // 0 under 40-bit cross indices.
  Fixture f;
  f.cell_counts = {4, std::uint64_t{1} << 20, std::uint64_t{1} << 21, 3};
  f.inters = {table({0, 1, 2}, {4, std::uint64_t{1} << 20, std::uint64_t{1} << 21}), table({0, 3}, {4, 3})};
  // raw_tables and positions are set by hand, and only axis 0 gets an identity list, which avoids
  // building vectors of 2^20 and 2^21 entries.
  f.raw_tables = {{0, 1}, {0}, {0}, {1}};
  f.positions = {{0, 1, 2, 3}, {}, {}, {}};
  // The single row sits at position 2 on axis 0, at cell 2^19 on axis 1 and at cell 0 on axes 2
  // and 3.
  f.sel.cells = {{2}, {1u << 19}, {0}, {0}};
  f.sel.weights = {1.0};
  f.halves = {0};
  f.sel_values = {{1.0f}, {2.0f}};
  f.pseudo.cells = {{}, {}, {}, {}};
  f.pseudo_values = {{}, {}};
  const std::vector<MasterGroup> groups = master_groups(f.inputs(), {2, 0}).value();
  ASSERT_EQ(groups[2].size(), 2u);
  // Table 0's cross cell is 2^19 × 2^21 + 0 = 2^40. Table 1's cross cell 0 is expected at 2^64, so
  // the two keys stay apart.
  EXPECT_EQ(groups[2][0].key, static_cast<unsigned __int128>(std::uint64_t{1} << 40));
  EXPECT_EQ(groups[2][1].key, static_cast<unsigned __int128>(1) << 64);
}

TEST(MasterCuts, AnyThreadCountGivesTheSameOrders) {
  const Fixture f = random_fixture(9, false);
  const MasterInputs in = f.inputs();
  std::vector<MasterJob> jobs;
  for (std::uint8_t pass = 0; pass < 3; ++pass) {
    for (std::uint32_t axis = 0; axis < 3; ++axis) jobs.push_back({pass, axis});
  }
  std::array<std::vector<std::vector<std::uint32_t>>, 3> one, four;
  // The same nine jobs run in arenas of one and four threads, and the results must be identical.
  tbb::task_arena(1).execute([&] { one = master_cuts(in, jobs, 3).value(); });
  tbb::task_arena(4).execute([&] { four = master_cuts(in, jobs, 3).value(); });
  EXPECT_EQ(one, four);
  // The result is indexed [pass][axis].
  EXPECT_EQ(one[1][2], merge_order(master_groups(in, {1, 2}).value()).value());
  const std::vector<MasterJob> bad = {{0, 5}};
  // A job whose axis 5 lies beyond the three cell counts makes the whole call fail.
  EXPECT_EQ(master_cuts(in, bad, 3).error().message(), "banding: cell count index out of range");
}

}  // namespace
}  // namespace norva::banding
