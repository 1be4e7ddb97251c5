/*
 * Tests MergedGrids, which folds each raw feature's model bins into merged cells bounded only by
 * borders that trees split on, with one joint axis for a categorical raw feature with several
 * channels. from_model builds the grids and refuses inconsistent models with exact messages.
 * cell_for_every_row maps matrix rows to cells, and rep_model_bin, rep_model_bin_for_axis and
 * write_rep_bins map cells back to model bins. A random-model test checks that representative bins
 * reach the same tree leaves as real bins.
 */
#include "core/explain/merged_grids.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/cpp/explain/merged_fixtures.hpp"
#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::explain {
namespace {

using testing::grid;
using testing::small_model;
using Cells = std::vector<std::uint32_t>;
using Bins = std::vector<std::uint8_t>;

// One column per model axis, with grids and provenance copied from the model; the row count comes
// from the first column, or zero when there is none.
data::BinnedMatrix matrix_of(const engine::Model& m, std::vector<Bins> columns) {
  data::BinnedMatrix x;
  x.n_rows = columns.empty() ? 0 : static_cast<std::uint32_t>(columns[0].size());
  x.columns = std::move(columns);
  x.grids = m.grids;
  x.provenance = m.provenance;
  return x;
}

TEST(MergedGrids, FromModelKeepsTheSplitBorders) {
  auto made = MergedGrids::from_model(small_model());
  ASSERT_TRUE(made.ok()) << made.error().display();
  const MergedGrids& g = *made;
  // One merged axis per raw feature, but n_axes counts the four model axes.
  ASSERT_EQ(g.axes.size(), 3u);
  EXPECT_EQ(g.n_axes, 4u);

  const MergedAxis& a0 = g.axes[0];
  // bin_le k separates bins up to k from the rest, at border index k − 1, so splits at 2 and 4
  // keep borders 1.5 and 3.5 at indices 1 and 3.
  EXPECT_EQ(a0.borders, (std::vector<float>{1.5f, 3.5f}));
  EXPECT_EQ(a0.border_index, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(a0.model_axis, 0u);
  EXPECT_EQ(a0.n_bins, 6u);
  // Six model bins fold into four cells: missing bin 0, bins 1–2, bins 3–4 and bin 5. Each
  // representative is the first bin of its cell.
  EXPECT_EQ(a0.bin_to_cell_map().value(), (Cells{0, 1, 1, 2, 2, 3}));
  const Bins reps = {0, 1, 3, 5};
  for (std::size_t c = 0; c < reps.size(); ++c) {
    EXPECT_EQ(a0.rep_model_bin(c).value(), reps[c]);
    EXPECT_EQ(a0.rep_model_bin_for_axis(c, 0).value(), reps[c]);
  }
  // Bins run 0 to 5 and cells 0 to 3, so bin 6 and cell 4 are out of range.
  EXPECT_EQ(a0.model_bin_to_cell(6).error().display(), "invalid input: model bin 6 outside grid n_bins 6 for axis 0");
  EXPECT_EQ(a0.rep_model_bin(4).error().display(), "internal bug: merged cell escaped border index");
  EXPECT_EQ(a0.rep_model_bin_for_axis(1, 1).error().display(),
            "internal bug: rep_model_bin_for_axis: model axis 1 != this axis's 0");

  // Only a bin_le 0 split: no merged border, every present value in cell 1.
  // So is a split on the last bin, which only separates the missing bin too.
  engine::Model last_bin = small_model();
  // Tree 1's axis 1 split moved to bin_le 3 still leaves axis 1 without a merged border.
  last_bin.trees[1].tree.splits[1].bin_le = 3;
  EXPECT_TRUE(MergedGrids::from_model(last_bin).value().axes[1].borders.empty());
  const MergedAxis& a1 = g.axes[1];
  EXPECT_TRUE(a1.borders.empty());
  EXPECT_EQ(a1.model_axis, 1u);
  // Four model bins give two cells, missing and present.
  EXPECT_EQ(a1.bin_to_cell_map().value(), (Cells{0, 1, 1, 1}));

  const MergedAxis& a2 = g.axes[2];
  ASSERT_TRUE(a2.is_joint());
  EXPECT_TRUE(a2.borders.empty());
  // A joint axis has no plain borders, bins or model axis, so those stay zero. Its four cells are
  // the missing cell and the tuples (1,1), (2,1), (2,2).
  EXPECT_EQ(a2.model_axis, 0u);
  EXPECT_EQ(a2.n_bins, 0u);
  EXPECT_EQ(a2.joint->n_cells, 4u);

  // Fields in order: raw, borders, cell count, joint channels, band_of.
  const std::vector<AxisId> ids = {
      {0, {1.5f, 3.5f}, 4, std::nullopt, std::nullopt},
      {1, {}, 2, std::nullopt, std::nullopt},
      {2, {}, 4, std::vector<TsEncodingId>{TsEncodingId{0}, TsEncodingId{1}}, std::nullopt},
  };
  for (std::uint32_t r = 0; r < 3; ++r) EXPECT_EQ(g.axis_id(r).value(), ids[r]) << r;
  EXPECT_EQ(g.axis_id(3).error().display(), "internal bug: merged grid missing raw feature 3");
}

TEST(MergedGrids, FromModelRefusals) {
  struct Case {
    std::string name;
    std::function<void(engine::Model&)> edit;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"missing kind comes first",
       [](engine::Model& m) {
         m.provenance[1].raw = FeatureId{5};
         m.provenance[3].kind = AxisKind::missing();
       },
       "invalid config: explain does not support a standalone Missing axis kind"},
      {"raw gap", [](engine::Model& m) { m.provenance[1].raw = FeatureId{5}; },
       "invalid config: raw feature 1 has no axis"},
      {"split axis outside provenance", [](engine::Model& m) { m.trees[1].tree.splits[1].axis = 4; },
       "internal bug: split axis 4 absent from provenance"},
      {"split axis outside grids",
       [](engine::Model& m) {
         // Provenance for axis 4 without a grid moves the failure on to the grid check.
         m.provenance.push_back({FeatureId{3}, AxisKind::numeric()});
         m.trees[2].tree.splits[1] = {4, 1, false};
       },
       "internal bug: split axis 4 absent from grids"},
      {"bin_le past the grid", [](engine::Model& m) { m.trees[0].tree.splits[0].bin_le = 6; },
       "internal bug: split bin_le 6 escapes grid borders"},
      {"plain axis without grid",
       [](engine::Model& m) {
         // No split touches axis 4 here, so its missing grid is found while raw 3's merged axis is
         // built.
         m.provenance.push_back({FeatureId{3}, AxisKind::numeric()});
         m.trees[2].tree.splits[1].bin_le = 0;
       },
       "internal bug: merged-grid axis absent from model grids"},
      {"empty grid",
       [](engine::Model& m) {
         m.grids[1] = data::BorderGrid{{}, 0, 0};
       },
       "invalid input: model grid 1 has n_bins=0"},
      {"channels pool differently",
       [](engine::Model& m) { m.schema.cat_encoders.encoders[1].levels.pop_back(); },
       "invalid config: raw feature 2 channels TsEncodingId(0) and TsEncodingId(1) disagree on their level "
       "partition (rare-pooling must match across every channel of one raw feature): 3 vs 2 distinct levels"},
      {"encoder missing", [](engine::Model& m) { m.schema.cat_encoders.encoders.pop_back(); },
       "internal bug: categorical encoder TsEncodingId(1) for raw feature FeatureId(2) not found"},
  };
  for (const Case& c : cases) {
    engine::Model m = small_model();
    c.edit(m);
    auto r = MergedGrids::from_model(m);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }

  // A default model builds empty grids without error.
  auto empty = MergedGrids::from_model(engine::Model{});
  ASSERT_TRUE(IsOk(empty));
  EXPECT_TRUE(empty->axes.empty());
  EXPECT_EQ(empty->n_axes, 0u);
}

TEST(MergedGrids, CellsForEveryRow) {
  const engine::Model m = small_model();
  const MergedGrids g = MergedGrids::from_model(m).value();
  // Six rows over model axes 0 to 3; columns 2 and 3 are raw 2's channels.
  const data::BinnedMatrix x = matrix_of(m, {{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 0, 0}, {0, 1, 2, 2, 2, 1},
                                             {0, 1, 1, 2, 1, 1}});
  EXPECT_EQ(g.axes[0].cell_for_every_row(x).value(), (Cells{0, 1, 1, 2, 2, 3}));
  EXPECT_EQ(g.axes[1].cell_for_every_row(x).value(), (Cells{0, 1, 1, 1, 0, 0}));
  // The channel pairs (0,0), (1,1), (2,1), (2,2), (2,1), (1,1) map to joint cells 0, 1, 2, 3, 2,
  // 1.
  EXPECT_EQ(g.axes[2].cell_for_every_row(x).value(), (Cells{0, 1, 2, 3, 2, 1}));

  struct Case {
    std::string name;
    // Position in g.axes, one per raw feature.
    std::size_t raw;
    std::function<void(data::BinnedMatrix&)> edit;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"plain column missing", 1, [](data::BinnedMatrix& y) { y.columns.resize(1); },
       "shape mismatch: serve matrix missing column 1 for merged axis"},
      {"bin past the grid", 0, [](data::BinnedMatrix& y) { y.columns[0][3] = 6; },
       "internal bug: row escaped bin-to-cell map"},
      {"plain column short", 0, [](data::BinnedMatrix& y) { y.columns[0].pop_back(); },
       "internal bug: merged axis row escaped column"},
      {"joint column missing", 2, [](data::BinnedMatrix& y) { y.columns.resize(3); },
       "shape mismatch: serve matrix missing column 3 for joint axis"},
      {"joint column short", 2, [](data::BinnedMatrix& y) { y.columns[3].pop_back(); },
       "internal bug: joint axis row escaped column"},
      {"channels disagree on missingness", 2, [](data::BinnedMatrix& y) { y.columns[2][4] = 0; },
       "invalid input: joint categorical axis: channels disagree on missingness for one row"},
      {"unseen combination", 2, [](data::BinnedMatrix& y) { y.columns[3][1] = 2; },
       "invalid input: joint categorical axis: bin combination [1, 2] was never seen at fit time"},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy. Row 4 gets channel 2 missing but channel 3 present, and row 1
    // becomes the unseen pair (1, 2).
    data::BinnedMatrix y = x;
    c.edit(y);
    auto r = g.axes[c.raw].cell_for_every_row(y);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

TEST(MergedGrids, JointAxisRepresentativeBins) {
  const MergedGrids g = MergedGrids::from_model(small_model()).value();
  const MergedAxis& j = g.axes[2];
  const std::vector<Bins> tuples = {{0, 0}, {1, 1}, {2, 1}, {2, 2}};
  for (std::size_t c = 0; c < tuples.size(); ++c) {
    EXPECT_EQ(j.rep_model_bin_for_axis(c, 2).value(), tuples[c][0]);
    EXPECT_EQ(j.rep_model_bin_for_axis(c, 3).value(), tuples[c][1]);
    Bins row = {9, 9, 9, 9};
    // Only channel slots 2 and 3 are written; the other slots keep 9.
    ASSERT_TRUE(IsOk(j.write_rep_bins(c, row)));
    EXPECT_EQ(row, (Bins{9, 9, tuples[c][0], tuples[c][1]}));
  }
  // Cell 0 is all-missing on any axis, a channel or not.
  EXPECT_EQ(j.rep_model_bin_for_axis(0, 0).value(), 0u);

  // model_bin_to_cell's error is rewrapped so every entry has one type.
  const std::vector<std::pair<Result<std::uint8_t>, std::string>> failures = {
      {j.rep_model_bin_for_axis(1, 0), "internal bug: joint categorical axis: model axis 0 is not a channel"},
      {j.rep_model_bin_for_axis(4, 2), "internal bug: joint categorical axis: cell escaped cell_to_tuple"},
      {j.rep_model_bin(1),
       "internal bug: rep_model_bin called on a P1 multi-channel joint axis; use rep_model_bin_for_axis or "
       "write_rep_bins instead"},
      {Result<std::uint8_t>(j.model_bin_to_cell(1).error()),
       "internal bug: model_bin_to_cell called on a P1 multi-channel joint axis; use cell_for_row_bins or "
       "cell_for_every_row instead"},
  };
  for (const auto& [r, display] : failures) {
    ASSERT_FALSE(r.ok()) << display;
    EXPECT_EQ(r.error().display(), display);
  }

  // A row too short for a channel is refused before anything is written.
  for (std::size_t c : {0u, 3u}) {
    // A three-slot row has no slot for channel axis 3. Even cell 0, whose axis 2 slot fits, writes
    // nothing.
    Bins row = {9, 9, 9};
    EXPECT_EQ(j.write_rep_bins(c, row).error().display(),
              "internal bug: joint categorical axis: channel model axis escaped rep_bins");
    EXPECT_EQ(row, (Bins{9, 9, 9}));
  }
  Bins row = {9, 9, 9, 9};
  EXPECT_EQ(j.write_rep_bins(4, row).error().display(),
            "internal bug: joint categorical axis: cell escaped cell_to_tuple");
  const MergedAxis& plain = g.axes[1];
  // A one-slot row has no slot for model axis 1.
  Bins one = {9};
  EXPECT_EQ(plain.write_rep_bins(1, one).error().display(), "internal bug: write_rep_bins: axis escaped rep_bins");
}

TEST(MergedGrids, RepresentativeBinsReachTheSameLeavesAsTheRowBins) {
  // Replacing every bin of a row by the representative bin of its merged cell
  // must not change any tree's leaf: the merged grids lose nothing.
  for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    test_support::RandomModelOptions o;
    o.seed = seed;
    // Without a categorical pair every axis is plain, so rep_model_bin, refused on joint axes,
    // works on each.
    o.categorical_pair = false;
    o.n_rows = 300;
    o.max_bins = 40;
    const test_support::RandomModelCase c = test_support::make_random_model(o);
    auto made = MergedGrids::from_model(c.model);
    ASSERT_TRUE(made.ok()) << made.error().display();
    const MergedGrids& g = *made;
    ASSERT_EQ(g.axes.size(), o.n_axes);
    std::vector<Cells> cells;
    for (const MergedAxis& a : g.axes) {
      cells.push_back(a.cell_for_every_row(c.matrix).value());
      for (std::size_t n = 0; n < a.cell_count(); ++n) {
        // Each cell's representative bin maps back to that cell.
        EXPECT_EQ(a.model_bin_to_cell(a.rep_model_bin(n).value()).value(), n);
      }
    }
    for (std::size_t r = 0; r < c.matrix.n_rows; ++r) {
      const Bins bins = test_support::row_bins(c.matrix, r);
      // Every slot starts at 255 before each merged axis writes its own slots.
      Bins reps(bins.size(), 255);
      for (std::size_t raw = 0; raw < g.axes.size(); ++raw) {
        ASSERT_TRUE(IsOk(g.axes[raw].write_rep_bins(cells[raw][r], reps)));
      }
      for (const engine::WeightedTree& wt : c.model.trees) {
        // An equal leaf for the real bins and the representatives shows that merging dropped no
        // split border.
        EXPECT_EQ(wt.tree.lookup(bins).value(), wt.tree.lookup(reps).value()) << "seed " << seed << " row " << r;
      }
    }
  }
}

TEST(MergedGrids, FromBorderGrids) {
  const std::vector<data::BorderGrid> stored = {grid({1.0f, 2.0f}), data::BorderGrid{{}, 5, 0},
                                                data::BorderGrid{{}, 2, 0}};
  const MergedGrids g = MergedGrids::from_border_grids(stored);
  EXPECT_EQ(g.n_axes, 3u);
  ASSERT_EQ(g.axes.size(), 3u);
  // A placeholder grid of 5 joint cells becomes a plain axis of 5 cells.
  const std::vector<std::vector<float>> borders = {{1.0f, 2.0f}, {0.0f, 1.0f, 2.0f}, {}};
  const std::vector<std::vector<std::size_t>> index = {{0, 1}, {0, 1, 2}, {}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g.axes[i].borders, borders[i]);
    EXPECT_EQ(g.axes[i].border_index, index[i]);
    EXPECT_FALSE(g.axes[i].is_joint());
    EXPECT_EQ(g.axes[i].model_axis, i);
    EXPECT_EQ(g.axes[i].n_bins, stored[i].n_bins);
    EXPECT_EQ(g.axis_id(static_cast<std::uint32_t>(i)).value().cells, stored[i].n_bins);
  }
  // Because every border is kept, each bin is its own cell.
  EXPECT_EQ(g.axes[1].bin_to_cell_map().value(), (Cells{0, 1, 2, 3, 4}));

  // A stored grid wider than a byte cannot map every bin.
  data::BorderGrid wide;
  // 300 bins exceed a u8 bin, so the bin-to-cell map fails while rep_model_bin still answers up to
  // 255.
  wide.n_bins = 300;
  for (int k = 0; k < 298; ++k) wide.borders.push_back(static_cast<float>(k));
  const MergedGrids w = MergedGrids::from_border_grids(std::vector<data::BorderGrid>{wide});
  EXPECT_EQ(w.axes[0].bin_to_cell_map().error().display(),
            "internal bug: model_n_bins exceeded u8 building bin-to-cell map");
  EXPECT_EQ(w.axes[0].rep_model_bin(255).value(), 255u);
  EXPECT_EQ(w.axes[0].rep_model_bin(256).error().display(), "internal bug: representative model bin exceeded u8");
}

TEST(AxisId, BandBorders) {
  struct Case {
    std::optional<std::vector<std::uint32_t>> band_of;
    bool joint;
    std::optional<std::vector<float>> expect;
  };
  using V = std::vector<std::uint32_t>;
  using F = std::vector<float>;
  // Entry 0, for the missing cell, is ignored. A band change between entries i and i + 1 yields
  // borders[i − 1], so {0,0,0,1,1} gives 2.0 and {0,0,1,2,3} gives all three. A four-entry band_of
  // or a joint axis gives none.
  const std::vector<Case> cases = {
      {V{0, 0, 0, 1, 1}, false, F{2.0f}},
      {V{0, 1, 0, 1, 1}, false, std::nullopt},  // bands fall along the intervals
      {V{0, 0, 1, 1}, false, std::nullopt},     // one band per merged cell is required
      {std::nullopt, false, std::nullopt},
      {V{0, 0, 0, 1, 1}, true, std::nullopt},
      {V{7, 0, 0, 0, 0}, false, F{}},  // the missing cell's band is not looked at
      {V{0, 0, 1, 2, 3}, false, F{1.0f, 2.0f, 3.0f}},
  };
  for (const Case& c : cases) {
    AxisId a;
    a.borders = {1.0f, 2.0f, 3.0f};
    a.cells = 4;
    a.band_of = c.band_of;
    // An empty channel list still marks the axis joint.
    if (c.joint) a.joint_channels = std::vector<TsEncodingId>{};
    EXPECT_EQ(a.band_borders(), c.expect);
    // The copy must compare equal, band_of included.
    const AxisId copy = a;
    EXPECT_EQ(copy, a);
  }
}

}  // namespace
}  // namespace norva::explain
