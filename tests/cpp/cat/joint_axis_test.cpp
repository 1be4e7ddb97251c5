/*
 * Tests JointCatAxis, which joins the per-channel bins of one raw categorical feature into joint
 * cells. build gathers that feature's encoders and grids. Each label gets the cell of its bin
 * tuple, and the base values add their own tuple. cell_for_channel_bins maps a row's bins back to
 * a cell. A Fixture is built fresh for each case and may be edited before build, so every case
 * starts from the same valid setup.
 */
#include "core/cat/joint_axis.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::cat {
namespace {

// Each level made here has itself as its only member, so a later edit that changes just the label
// leaves the members as they were.
CatLevel lvl(std::string label, float encoding, std::uint8_t bin) {
  std::vector<std::string> members = {label};
  return {std::move(label), std::move(members), encoding, bin, 1.0f};
}

data::BorderGrid grid(std::vector<float> borders) {
  data::BorderGrid g;
  // The bin count is the border count plus two. grid({}) on axis 0 is not named by any channel; it
  // only places the channel grids at indices 1 and 2.
  g.n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  g.borders = std::move(borders);
  return g;
}

// Raw feature 4 with channel 0 on axis 1 and channel 1 on axis 2. Labels x,
// y, z bin to (1, 1), (2, 1), (2, 2).
struct Fixture {
  std::vector<data::BorderGrid> grids = {grid({}), grid({0.15f}), grid({1.5f})};
  std::vector<CatEncoder> encoders;
  std::vector<ChannelAxis> channels = {{1, TsEncodingId{0}}, {2, TsEncodingId{1}}};

  Fixture(float base0, float base1) {
    CatEncoder c0;
    c0.raw = FeatureId{4};
    c0.id = TsEncodingId{0};
    c0.levels = {lvl("x", 0.1f, 1), lvl("y", 0.2f, 2), lvl("z", 0.3f, 2)};
    c0.base = base0;
    // c1 starts as a copy of c0, so it shares raw feature 4 and differs only in id, levels and
    // base.
    CatEncoder c1 = c0;
    c1.id = TsEncodingId{1};
    c1.levels = {lvl("x", 1.0f, 1), lvl("y", 1.0f, 1), lvl("z", 2.0f, 2)};
    c1.base = base1;
    // An encoder of another raw feature with the same channel id is ignored.
    CatEncoder other = c1;
    other.raw = FeatureId{9};
    other.levels = {};
    // other comes first, so a lookup by channel id alone would reach it before c1. encoders[1] is
    // c0 and encoders[2] is c1, which the later edits index into.
    encoders = {other, c0, c1};
  }

  Result<JointCatAxis> build() const { return JointCatAxis::build(FeatureId{4}, channels, grids, encoders); }
};

TEST(JointCatAxis, CellsInLevelOrderAndTheBaseTuple) {
  using Cells = std::vector<std::pair<std::string, std::uint32_t>>;
  struct Case {
    float base0, base1;
    std::uint32_t n_cells;
  };
  // Bases binning to (2, 1) reuse y's cell; to (1, 2) they add cell 4.
  for (const Case c : {Case{0.25f, 1.0f, 4}, Case{0.0f, 5.0f, 5}}) {
    auto axis = Fixture(c.base0, c.base1).build();
    ASSERT_TRUE(axis.ok()) << axis.error().display();
    EXPECT_EQ(axis->label_cells, (Cells{{"x", 1}, {"y", 2}, {"z", 3}}));
    EXPECT_EQ(axis->n_cells, c.n_cells);
    ASSERT_EQ(axis->cell_to_tuple.size(), c.n_cells);
    // Cell 0 has an empty tuple and no entry in tuple_to_cell. That is why the reverse map holds
    // n_cells - 1 entries and the loop starts at 1.
    EXPECT_TRUE(axis->cell_to_tuple[0].empty());
    EXPECT_EQ(axis->cell_to_tuple[3], (std::vector<std::uint8_t>{2, 2}));
    for (std::uint32_t cell = 1; cell < c.n_cells; ++cell) {
      EXPECT_EQ(axis->tuple_to_cell.at(axis->cell_to_tuple[cell]), cell);
    }
    EXPECT_EQ(axis->tuple_to_cell.size(), c.n_cells - 1);
  }
  // Two labels with equal bins on every channel share a cell.
  Fixture same(0.25f, 1.0f);
  // encoders[1] is c0. Moving y to bin 1 makes y's tuple (1, 1), equal to x's, so z moves down to
  // cell 2.
  same.encoders[1].levels = {lvl("x", 0.1f, 1), lvl("y", 0.12f, 1), lvl("z", 0.3f, 2)};
  auto axis = same.build();
  ASSERT_TRUE(IsOk(axis));
  EXPECT_EQ(axis->label_cells, (Cells{{"x", 1}, {"y", 1}, {"z", 2}}));
}

TEST(JointCatAxis, CellForChannelBins) {
  auto axis = Fixture(0.25f, 1.0f).build();
  ASSERT_TRUE(IsOk(axis));
  struct Case {
    std::vector<std::uint8_t> bins;
    ErrorKind kind;
    std::string message;  // empty: the cell below
    std::uint32_t cell;
  };
  // All-missing bins {0, 0} give cell 0. A missing bin on only one channel is an input error, and
  // so is a tuple that no label or base produced. The kind is not checked for the rows that
  // succeed.
  const Case cases[] = {
      {{0, 0}, ErrorKind::Internal, "", 0},
      {{2, 1}, ErrorKind::Internal, "", 2},
      {{2, 2}, ErrorKind::Internal, "", 3},
      {{0, 3}, ErrorKind::InvalidInput, "joint categorical axis: channels disagree on missingness for one row", 0},
      {{9, 9}, ErrorKind::InvalidInput, "joint categorical axis: bin combination [9, 9] was never seen at fit time", 0},
      {{1, 1, 1}, ErrorKind::ShapeMismatch, "joint categorical axis: 3 channel bins supplied, 2 channels expected", 0},
  };
  for (const Case& c : cases) {
    auto r = axis->cell_for_channel_bins(c.bins);
    if (c.message.empty()) {
      ASSERT_TRUE(IsOk(r));
      EXPECT_EQ(*r, c.cell);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(JointCatAxis, BuildFailures) {
  const std::string rare = kRareLabel;
  struct Case {
    const char* name;
    std::function<void(Fixture&)> edit;
    ErrorKind kind;
    std::string message;
  };
  const std::string partition =
      "raw feature 4 channels TsEncodingId(0) and TsEncodingId(1) disagree on their level partition (rare-pooling "
      "must match across every channel of one raw feature): ";
  // no encoder pops c1 and leaves other, which has id 1 but raw feature 9, so the lookup must also
  // match the raw feature. same size other labels shows that equal level counts alone do not pass
  // the partition check.
  const Case cases[] = {
      {"one channel", [](Fixture& f) { f.channels.pop_back(); }, ErrorKind::Internal,
       "joint categorical axis for raw 4 needs >= 2 channels, got 1"},
      {"no grid", [](Fixture& f) { f.channels[1].axis = 9; }, ErrorKind::Internal,
       "joint axis channel TsEncodingId(1) model axis 9 missing grid"},
      {"no encoder", [](Fixture& f) { f.encoders.pop_back(); }, ErrorKind::Internal,
       "categorical encoder TsEncodingId(1) for raw feature FeatureId(4) not found"},
      {"pooled differently",
       [&](Fixture& f) {
         // c0 pools y and z into one rare level while c1 keeps them apart, giving 2 against 3
         // distinct levels.
         f.encoders[1].levels = {lvl("x", 0.1f, 1), lvl(rare, 0.2f, 2)};
         f.encoders[2].levels = {lvl("x", 1.0f, 1), lvl("y", 1.0f, 1), lvl(rare, 2.0f, 2)};
       },
       ErrorKind::InvalidConfig, partition + "2 vs 3 distinct levels"},
      {"same size other labels", [](Fixture& f) { f.encoders[2].levels[1].label = "w"; }, ErrorKind::InvalidConfig,
       partition + "3 vs 3 distinct levels"},
  };
  for (const Case& c : cases) {
    Fixture f(0.25f, 1.0f);
    // Each edit runs on a newly built Fixture, so no case carries over another case's edits.
    c.edit(f);
    auto r = f.build();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace norva::cat
