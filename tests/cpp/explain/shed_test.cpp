/*
 * Tests the factored-effect pieces. It covers centring 2^k-corner boxes with side weights while
 * capturing what is removed, and adding rank-2 marginal pairs. It covers shedding boxes into
 * lower-order raw tables or pending deposits, merging deposits with equal masks, building boxes
 * from oblivious trees, and the refusals of factored_shed_into_raw_for. Plain builds a model whose
 * raw feature i is axis i, plus its merged grids. Most tests enumerate every merged-cell tuple and
 * check conservation: the effect plus whatever was shed or captured must equal the input boxes.
 */
#include "core/explain/shed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/explain/support_steps.hpp"
#include "tests/cpp/explain/merged_fixtures.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::explain {
namespace {

using test_support::TestRng;
using testing::grid;

// Raw feature i is binned axis i with borders 0, 1, .., n_borders[i] - 1.
struct Plain {
  engine::Model model;
  MergedGrids merged;
};

Plain plain(const std::vector<std::size_t>& n_borders) {
  Plain p;
  for (std::size_t i = 0; i < n_borders.size(); ++i) {
    std::vector<float> b;
    for (std::size_t k = 0; k < n_borders[i]; ++k) b.push_back(static_cast<float>(k));
    p.model.grids.push_back(grid(b));
    p.model.provenance.push_back({FeatureId{static_cast<std::uint32_t>(i)}, AxisKind::numeric()});
  }
  // Merged grids are built straight from the border grids, so raw feature i is merged axis i.
  p.merged = MergedGrids::from_border_grids(p.model.grids);
  return p;
}

FeatureSet fs(std::initializer_list<std::uint32_t> ids) {
  std::vector<FeatureId> v;
  for (auto i : ids) v.push_back(FeatureId{i});
  return FeatureSet(std::span<const FeatureId>(v));
}

// Random weights on n cells, scaled so they sum to one.
std::vector<double> random_weights(TestRng& rng, std::size_t n) {
  std::vector<double> w(n);
  double s = 0.0;
  for (double& x : w) s += (x = 0.1 + rng.unit());
  for (double& x : w) x /= s;
  return w;
}

std::vector<bool> random_mask(TestRng& rng, std::size_t n) {
  std::vector<bool> m(n);
  for (std::size_t c = 0; c < n; ++c) m[c] = rng.unit() < 0.5;
  return m;
}

// A random box: 2^k corner values and, for each axis, a random mask that marks which cells are on
// the low side.
FactoredBox random_box(TestRng& rng, const std::vector<std::size_t>& cells) {
  FactoredBox b;
  for (std::size_t c = 0; c < (std::size_t{1} << cells.size()); ++c) b.p.push_back(2.0 * rng.unit() - 1.0);
  for (std::size_t n : cells) b.low.push_back(random_mask(rng, n));
  return b;
}

// Calls visit(x) for every tuple x of merged cells of `cells` (row-major).
void for_each_tuple(const std::vector<std::size_t>& cells, const std::function<void(const std::vector<std::uint32_t>&)>& visit) {
  std::vector<std::uint32_t> x(cells.size(), 0);
  while (true) {
    visit(x);
    std::size_t j = cells.size();
    while (j-- > 0) {
      if (++x[j] < cells[j]) break;
      x[j] = 0;
    }
    if (j == static_cast<std::size_t>(-1)) return;
  }
}

// Bit j of the corner index is set when cell x[j] is on the low side of axis j. Example: two axes,
// low on axis 0 only, gives corner 1.
double box_value(const FactoredBox& b, std::span<const std::uint32_t> x) {
  std::size_t corner = 0;
  for (std::size_t j = 0; j < x.size(); ++j) corner |= (b.low[j][x[j]] ? 1u : 0u) << j;
  return b.p[corner];
}

TEST(CenterBox, CentredPlusCapturedIsTheBoxAndEveryAxisHasMeanZero) {
  TestRng rng(7);
  for (std::size_t k = 1; k <= 8; ++k) {
    std::vector<std::vector<double>> w;
    std::vector<std::size_t> cells;
    for (std::size_t j = 0; j < k; ++j) {
      cells.push_back(2 + rng.between(0, 3));
      w.push_back(random_weights(rng, cells.back()));
    }
    const FactoredBox box = random_box(rng, cells);
    const SideWeights side = side_weights(box.low, w).value();
    std::vector<double> p = box.p;
    const auto captured = center_box_capturing(p, side.lo, side.hi).value();
    ASSERT_EQ(captured.size(), k);
    for (std::size_t g = 0; g < p.size(); ++g) {
      double sum = p[g];
      for (std::size_t i = 0; i < k; ++i) {
        // d removes bit i from g: bits below i stay and bits above move down one. Example: g =
        // 0b101 and i = 1 give d = 0b11 = 3, the corner of the other axes.
        const std::size_t d = (g & ((std::size_t{1} << i) - 1)) | ((g >> (i + 1)) << i);
        sum += captured[i][d];
      }
      // The centred box plus every axis's captured part must give back the original corner.
      EXPECT_NEAR(sum, box.p[g], 1e-12) << "k " << k << " corner " << g;
    }
    // Centring again captures nothing.
    std::vector<double> again = p;
    const auto again_captured = center_box_capturing(again, side.lo, side.hi).value();
    for (const auto& c : again_captured) {
      for (double v : c) EXPECT_NEAR(v, 0.0, 1e-12) << "k " << k;
    }
  }
  std::vector<double> p(4, 0.0);
  const std::vector<double> lo = {0.5, 0.5};
  const std::vector<double> hi = {0.5};
  // lo and hi have different lengths here, and the call is refused.
  EXPECT_EQ(center_box_capturing(p, lo, hi).error().display(),
            "internal bug: center_box_capturing shape mismatch: 4 corners for 2 axes");
  std::vector<double> none = {3.0};
  // With no axes, a single-corner box captures nothing and the result is empty.
  EXPECT_TRUE(center_box_capturing(none, {}, {}).value().empty());
  const std::vector<std::vector<bool>> masks(3);
  const std::vector<std::vector<double>> ws(2);
  // side_weights needs one weight vector for each mask.
  EXPECT_EQ(side_weights(masks, ws).error().display(), "shape mismatch: side_weights: 3 masks against 2 weight vectors");
}

TEST(CenterBox, ABoxConstantAlongAnAxisCentresToZero) {
  TestRng rng(9);
  const std::vector<std::size_t> cells = {3, 4, 3};
  std::vector<std::vector<double>> w;
  for (std::size_t n : cells) w.push_back(random_weights(rng, n));
  FactoredBox box = random_box(rng, cells);
  // Each corner with bit 1 set gets the value of the same corner with bit 1 clear, so the box
  // ignores axis 1.
  for (std::size_t g = 0; g < 8; ++g) box.p[g | 2] = box.p[g & ~std::size_t{2}];  // no dependence on axis 1
  const SideWeights side = side_weights(box.low, w).value();
  ASSERT_TRUE(center_box_capturing(box.p, side.lo, side.hi).ok());
  // Such a box is captured whole and nothing remains.
  for (double v : box.p) EXPECT_NEAR(v, 0.0, 1e-15);
  // With weights not summing to one the same rule applies and the box is
  // not centred in the weighted-mean sense.
  std::vector<double> p = {1.0, 1.0};
  const std::vector<double> lo = {0.5};
  const std::vector<double> hi = {1.0};
  // The captured value is one side weight times each corner, 0.5·1 + 1.0·1 = 1.5, and subtracting
  // it leaves −0.5 at both corners.
  const auto cap = center_box_capturing(p, lo, hi).value();
  EXPECT_EQ(cap[0][0], 1.5);
  EXPECT_EQ(p, (std::vector<double>{-0.5, -0.5}));
}

TEST(AddMarginalPair, RowsByMaskDenseAndSparseAlike) {
  const std::vector<std::size_t> shape = {3, 4};
  const std::vector<bool> a = {true, false, true};
  const std::vector<bool> b = {false, true, true, false};
  // d holds one value per low/high combination of the two masks; low on both masks selects d[3].
  const std::vector<double> d = {1.0, 2.0, 3.0, 4.0};
  Tensor dense = Tensor::try_zeros(shape).value();
  Tensor sparse = Tensor::try_sparse_zeros(shape).value();
  ASSERT_TRUE(add_marginal_pair(dense, a, b, d).ok());
  ASSERT_TRUE(add_marginal_pair(sparse, a, b, d).ok());
  // The dense and sparse tensors must come out with the same values.
  EXPECT_EQ(dense.dense_values().value(), sparse.dense_values().value());
  const std::vector<std::size_t> at = {2, 1};
  EXPECT_EQ(*dense.at(at), 4.0);  // low on both
  // Both masks all true: d[3] everywhere.
  Tensor all = Tensor::try_zeros(shape).value();
  ASSERT_TRUE(add_marginal_pair(all, std::vector<bool>(3, true), std::vector<bool>(4, true), d).ok());
  const std::vector<double> all_values = all.dense_values().value();
  for (double v : all_values) EXPECT_EQ(v, 4.0);
  Tensor rank1 = Tensor::try_zeros(std::vector<std::size_t>{3}).value();
  EXPECT_EQ(add_marginal_pair(rank1, a, b, d).error().display(),
            "internal bug: add_marginal_pair requires a rank-2 tensor");
  // A mask shorter than its tensor axis is refused.
  EXPECT_EQ(add_marginal_pair(dense, {true}, b, d).error().display(),
            "internal bug: add_marginal_pair mask shorter than tensor axis");
}

// The effect plus what was shed equals the input boxes at every tuple.
TEST(ShedBoxes, OrderThreeShedsIntoPairTablesWithoutLoss) {
  TestRng rng(11);
  const Plain p = plain({1, 2, 3});
  const FeatureSet u = fs({0, 1, 2});
  const std::vector<std::size_t> cells = {3, 4, 5};
  std::vector<std::vector<double>> w;
  for (std::size_t n : cells) w.push_back(random_weights(rng, n));
  std::vector<FactoredBox> boxes = {random_box(rng, cells), random_box(rng, cells)};
  boxes.push_back(boxes[0]);
  // A third box with box 0's masks and constant corners 0.5. With merging on, it joins box 0 and
  // leaves two boxes instead of three.
  boxes.back().p.assign(8, 0.5);  // equal masks to box 0
  for (const bool merge : {false, true}) {
    std::map<FeatureSet, RawTable> raw;
    // An existing pair table is added to; the others are created.
    const std::vector<std::size_t> shape01 = {3, 4};
    Tensor pre = Tensor::try_zeros(shape01).value();
    pre.dense_mut()->assign(12, 0.25);
    // An existing pair table on {0,1} filled with 0.25 must be added to, not replaced; that 0.25
    // is part of `want`.
    raw.emplace(fs({0, 1}), RawTable{fs({0, 1}), support_axes(p.merged, fs({0, 1}).ids()).value(), pre});
    // A raw table of u itself stays: its content is not the boxes'.
    Tensor own = Tensor::try_zeros(cells).value();
    (*own.dense_mut())[5] = 2.0;
    raw.emplace(u, RawTable{u, support_axes(p.merged, u.ids()).value(), own});
    PendingDeposits deposits;
    const FactoredEffect e =
        shed_boxes_into_raw(u, w, support_axes(p.merged, u.ids()).value(), boxes, merge, p.merged, raw, deposits)
            .value();
    // Order three sheds only into pair tables, so nothing is deposited.
    EXPECT_TRUE(deposits.empty());
    ASSERT_EQ(raw.count(u), 1u);
    EXPECT_EQ(raw.at(u).values, own);
    // u's own table plus the three pairs {0,1}, {0,2} and {1,2}.
    ASSERT_EQ(raw.size(), 4u);
    EXPECT_EQ(e.boxes.size(), merge ? 2u : 3u);
    EXPECT_EQ(e.variance, 0.0);
    EXPECT_EQ(raw.at(fs({1, 2})).axes, support_axes(p.merged, fs({1, 2}).ids()).value());
    for_each_tuple(cells, [&](const std::vector<std::uint32_t>& x) {
      const std::vector<std::size_t> xs(x.begin(), x.end());
      // Expected value is the pre-filled 0.25, u's own raw entry and every input box. The observed
      // value adds the effect and each raw table read at the tuple projected onto its support.
      double want = 0.25 + *own.at(xs);
      for (const FactoredBox& b : boxes) want += box_value(b, x);
      double got = e.eval(x).value();
      for (const auto& [v, t] : raw) {
        std::vector<std::size_t> c;
        for (FeatureId id : v.ids()) c.push_back(x[id.value]);
        got += *t.values.at(c);
      }
      EXPECT_NEAR(got, want, 1e-12);
    });
    if (merge) {
      FactoredBox summed = boxes[0];
      for (std::size_t g = 0; g < 8; ++g) summed.p[g] += 0.5;
      // The merged box keeps box 0's masks.
      EXPECT_EQ(e.boxes[0].low, summed.low);
    }
  }
}

TEST(ShedBoxes, HigherOrdersDepositBoxesWithoutTheirAxis) {
  TestRng rng(13);
  const Plain p = plain({1, 1, 2, 1});
  const FeatureSet u = fs({0, 1, 2, 3});
  const std::vector<std::size_t> cells = {3, 3, 4, 3};
  std::vector<std::vector<double>> w;
  for (std::size_t n : cells) w.push_back(random_weights(rng, n));
  const FactoredBox box = random_box(rng, cells);
  std::map<FeatureSet, RawTable> raw;
  PendingDeposits deposits;
  const FactoredBox earlier = random_box(rng, {3, 3, 4});  // arrived earlier, kept first
  // A box deposited on {0,1,2} before the shed; it must stay first after the shed adds its own.
  deposits.deposit(fs({0, 1, 2}), earlier.p, earlier.low, 99);
  const FactoredEffect e =
      shed_boxes_into_raw(u, w, support_axes(p.merged, u.ids()).value(), {box}, false, p.merged, raw, deposits)
          .value();
  // Order four writes no raw tables; each of its four order-three faces gets one deposited box.
  EXPECT_TRUE(raw.empty());
  ASSERT_EQ(deposits.supports_of_order(3).size(), 4u);
  ASSERT_EQ(deposits.boxes(fs({0, 1, 2})).size(), 2u);
  EXPECT_EQ(deposits.boxes(fs({0, 1, 2}))[0], earlier);
  // Five boxes of eight corners: the earlier box plus one for each dropped axis.
  EXPECT_EQ(deposits.corners(), 5u * 8u);
  for (std::size_t m = 0; m < 4; ++m) {
    // support_without(u, m) drops position m. The deposited masks are the box's masks with axis m
    // removed, in order.
    const std::span<const FactoredBox> got = deposits.boxes(support_without(u, m));
    const FactoredBox& d = got.back();
    EXPECT_EQ(d.p.size(), 8u);
    ASSERT_EQ(d.low.size(), 3u);
    std::size_t k = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      if (j != m) {
        EXPECT_EQ(d.low[k++], box.low[j]);
      }
    }
  }
  // Conservation: the effect plus the newest deposit on each face must equal the original box at
  // every tuple.
  for_each_tuple(cells, [&](const std::vector<std::uint32_t>& x) {
    double got = e.eval(x).value();
    for (std::size_t m = 0; m < 4; ++m) {
      std::vector<std::uint32_t> rest;
      for (std::size_t j = 0; j < 4; ++j) {
        if (j != m) rest.push_back(x[j]);
      }
      got += box_value(deposits.boxes(support_without(u, m)).back(), rest);
    }
    EXPECT_NEAR(got, box_value(box, x), 1e-12);
  });
}

TEST(PendingDeposits, BoxesWithEqualMasksMergeOnArrival) {
  PendingDeposits d;
  const std::vector<std::vector<bool>> a = {{true, false}, {false, true}, {true, true}, {false, false}};
  std::vector<std::vector<bool>> b = a;
  b[0] = {false, false};  // differs only where position 0 is dropped
  // The last argument is the mask position removed on arrival; with 0, a's first mask goes,
  // leaving the masks checked below.
  d.deposit(fs({1, 2, 3}), {1, 2, 3, 4, 5, 6, 7, 8}, a, 0);
  d.deposit(fs({1, 2, 3}), {1, 1, 1, 1, 1, 1, 1, 1}, b, 0);
  d.deposit(fs({1, 2, 3}), {1, 1, 1, 1, 1, 1, 1, 1}, a, 1);
  d.deposit(fs({0, 2, 3}), {0, 0, 0, 0, 0, 0, 0, 0}, a, 0);
  ASSERT_EQ(d.boxes(fs({1, 2, 3})).size(), 2u);
  // The first two deposits drop position 0 and end with equal masks, so their corners add: {1..8}
  // + 1 = {2..9}. The third drops position 1 and stays a separate box.
  EXPECT_EQ(d.boxes(fs({1, 2, 3}))[0].p, (std::vector<double>{2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(d.boxes(fs({1, 2, 3}))[0].low, (std::vector<std::vector<bool>>{{false, true}, {true, true}, {false, false}}));
  // Three boxes of eight corners remain: two on {1,2,3} and one on {0,2,3}.
  EXPECT_EQ(d.corners(), 24u);
  // Of the two supports held, first() reports {0,2,3}.
  EXPECT_EQ(d.first(), fs({0, 2, 3}));
  const std::vector<FactoredBox> taken = d.take(fs({1, 2, 3}));
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(d.corners(), 8u);
  // take empties its support, so a second take returns nothing while {0,2,3} still holds a box.
  EXPECT_TRUE(d.take(fs({1, 2, 3})).empty());
  EXPECT_FALSE(d.empty());
}

// Depth is the number of splits, and the leaves are padded with zeros to leaf_slots; an empty leaf
// list gives an all-zero tree.
engine::WeightedTree tree_on(std::vector<engine::Split> splits, std::vector<float> leaves, float weight) {
  engine::WeightedTree wt;
  wt.weight = weight;
  wt.tree.depth = static_cast<std::uint8_t>(splits.size());
  wt.tree.splits = std::move(splits);
  wt.tree.leaves = std::move(leaves);
  wt.tree.leaves.resize(engine::ObliviousTree::leaf_slots(wt.tree.depth), 0.0f);
  return wt;
}

// Σ weight × leaf of a tree at a tuple of merged cells of u (raw i = axis i).
double tree_value(const engine::WeightedTree& wt, const Plain& p, const FeatureSet& u,
                  const std::vector<std::uint32_t>& x) {
  // Features outside u keep bin 0; each axis of u writes the representative bins of cell x[j].
  std::vector<std::uint8_t> bins(p.model.grids.size(), 0);
  for (std::size_t j = 0; j < u.order(); ++j) {
    EXPECT_TRUE(p.merged.axes[u.ids()[j].value].write_rep_bins(x[j], bins).ok());
  }
  return static_cast<double>(*wt.tree.lookup(bins)) * static_cast<double>(wt.weight);
}

TEST(TreeBoxes, RankOneTreeIsOneBoxInSupportOrder) {
  const Plain p = plain({2, 2, 2, 2, 3, 2, 2});
  const FeatureSet u = fs({1, 4, 6});
  std::vector<float> leaves(8);
  for (std::size_t i = 0; i < 8; ++i) leaves[i] = static_cast<float>(i) + 1.0f;
  // Levels on features 4, 1, 6.
  const engine::WeightedTree wt = tree_on({{4, 2, true}, {1, 1, false}, {6, 0, true}}, leaves, 0.5f);
  const auto boxes = build_tree_boxes(wt.tree, wt.weight, u, p.model.provenance, p.merged.axes).value();
  ASSERT_EQ(boxes.size(), 1u);
  const FactoredBox& b = boxes[0];
  EXPECT_EQ(b.low[0], (std::vector<bool>{false, true, false, false}));              // feature 1: bin <= 1
  EXPECT_EQ(b.low[1], (std::vector<bool>{true, true, true, false, false}));         // feature 4: missing or <= 2
  EXPECT_EQ(b.low[2], (std::vector<bool>{true, false, false, false}));              // feature 6: missing only
  for (std::size_t x = 0; x < 8; ++x) {
    // Corner bits follow support order (1, 4, 6) while the tree's levels are (4, 1, 6), so bits 0
    // and 1 swap. Example: x = 1 (low on feature 1 only) reads leaf 2.
    const std::size_t leaf = ((x & 1) << 1) | ((x >> 1) & 1) | (x & 4);
    EXPECT_EQ(b.p[x], static_cast<double>(leaves[leaf]) * 0.5) << x;
  }
  // All-zero leaves still give one box.
  const engine::WeightedTree zero = tree_on({{4, 2, true}, {1, 1, false}, {6, 0, true}}, {}, 1.0f);
  // A rank-one tree gives its one box even when every leaf is zero.
  EXPECT_EQ(build_tree_boxes(zero.tree, zero.weight, u, p.model.provenance, p.merged.axes).value().size(), 1u);
}

TEST(TreeBoxes, LiftedTreeGivesOneCornerBoxPerNonZeroRegionTuple) {
  const Plain p = plain({2, 2, 2, 2, 3, 2, 2});
  const FeatureSet u = fs({1, 4, 6});
  TestRng rng(17);
  std::vector<float> leaves(16);
  for (float& v : leaves) v = rng.unit() < 0.4 ? 0.0f : rng.uniform(-1.0f, 1.0f);
  // Feature 4 split twice: at levels 0 and 3.
  const engine::WeightedTree wt = tree_on({{4, 1, false}, {1, 1, true}, {6, 2, false}, {4, 3, true}}, leaves, 1.5f);
  const auto boxes = build_tree_boxes(wt.tree, wt.weight, u, p.model.provenance, p.merged.axes).value();
  // Feature 4 has three regions (split bits 10, 11, 10, 10, 00 over its five
  // cells), features 1 and 6 two each: at most 12 boxes, zero leaves dropped.
  EXPECT_LE(boxes.size(), 12u);
  for (const FactoredBox& b : boxes) {
    // Each box keeps its value only in corner 7, low on all three axes, so one box stands for one
    // region tuple.
    for (std::size_t g = 0; g + 1 < 8; ++g) EXPECT_EQ(b.p[g], 0.0);
    EXPECT_NE(b.p[7], 0.0);
  }
  FactoredEffect e;
  e.u = u;
  e.axes = support_axes(p.merged, u.ids()).value();
  e.boxes = boxes;
  // Merged cell counts of features 1, 4 and 6, the same as the mask lengths in the previous test.
  for_each_tuple({4, 5, 4}, [&](const std::vector<std::uint32_t>& x) {
    std::vector<std::uint32_t> by_raw(7, 0);
    // Scatter the support-ordered cells to their raw feature positions before evaluating.
    for (std::size_t j = 0; j < 3; ++j) by_raw[u.ids()[j].value] = x[j];
    EXPECT_NEAR(e.eval(by_raw).value(), tree_value(wt, p, u, x), 1e-12);
  });
  const engine::WeightedTree zero = tree_on({{4, 1, false}, {1, 1, true}, {6, 2, false}, {4, 3, true}}, {}, 1.0f);
  // Unlike the rank-one case, an all-zero lifted tree gives no boxes at all.
  EXPECT_TRUE(build_tree_boxes(zero.tree, zero.weight, u, p.model.provenance, p.merged.axes).value().empty());
}

TEST(FactoredShedFor, RefusalsAndTheMergeSwitch) {
  Plain p = plain({2, 2, 2, 2});
  p.model.trees = {tree_on({{0, 1, false}, {1, 1, false}, {2, 1, false}}, {1, 2, 3, 4, 5, 6, 7, 8}, 1.0f),
                   tree_on({{0, 1, false}, {1, 1, false}, {3, 1, false}}, {1, 2, 3, 4, 5, 6, 7, 8}, 1.0f),
                   tree_on({{0, 1, false}, {1, 1, false}, {2, 1, false}}, {1, 2, 3, 4, 5, 6, 7, 8}, 2.0f)};
  WeightCache w;
  // Uniform weights of 0.25 over each feature's four merged cells.
  for (std::size_t i = 0; i < 4; ++i) w.weights.push_back(std::vector<double>(4, 0.25));
  RawBank raw;
  PendingDeposits deposits;
  const std::vector<std::size_t> none;
  // Order 2 is outside the 3..=8 range a factored effect requires.
  EXPECT_EQ(factored_shed_into_raw_for(p.model, fs({0, 1}), none, p.merged, w, raw, {}, deposits).error().display(),
            "internal bug: a factored effect needs an order in 3..=8, got 2");
  const std::vector<std::size_t> wrong = {1};
  // Tree 1 splits on feature 3, so it does not realize {0,1,2}.
  EXPECT_EQ(factored_shed_into_raw_for(p.model, fs({0, 1, 2}), wrong, p.merged, w, raw, {}, deposits)
                .error()
                .display(),
            "internal bug: tree 1 indexed under FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) realizes "
            "another support");
  const std::vector<std::size_t> far = {7};
  // Index 7 lies past the ensemble's three trees.
  EXPECT_EQ(factored_shed_into_raw_for(p.model, fs({0, 1, 2}), far, p.merged, w, raw, {}, deposits).error().display(),
            "internal bug: factored tree index 7 escaped the ensemble");
  // Two rank-1 trees on the same splits: the switch stays off and both boxes stay.
  const std::vector<std::size_t> both = {0, 2};
  const FactoredEffect e =
      factored_shed_into_raw_for(p.model, fs({0, 1, 2}), both, p.merged, w, raw, {}, deposits).value();
  EXPECT_EQ(e.boxes.size(), 2u);
  // One weight vector for each axis of the support.
  EXPECT_EQ(e.per_axis_w.size(), 3u);
  // With a deposit present everything is merged into one box.
  RawBank raw2;
  std::vector<FactoredBox> pending = {e.boxes[0]};
  const FactoredEffect merged =
      factored_shed_into_raw_for(p.model, fs({0, 1, 2}), both, p.merged, w, raw2, pending, deposits).value();
  EXPECT_EQ(merged.boxes.size(), 1u);
}

}  // namespace
}  // namespace norva::explain
