/*
 * Checks TableModel::validate and related calls against a hand-built model from the fixture
 * header. The main table applies one mutation at a time to a fresh copy of hand_model(). It then
 * pins both the error kind and the exact message, so each case shows which check runs first and
 * how that check words its failure. Further tests cover shapes that must pass, sparse tables too
 * large to hold densely, agreement between the classes of a multiclass model, matching a binned
 * matrix against the model, and building a model from an engine model and a bank.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "tests/cpp/table_model/table_fixture.hpp"

namespace norva::table_model {
namespace {

using namespace testing;

// One failing mutation: name labels the trace, mutate edits a fresh hand model in place, and kind
// and message are the expected first error, compared in full.
struct Case {
  const char* name;
  std::function<void(TableModel&)> mutate;
  ErrorKind kind;
  std::string message;
};

// Labels of the hand model's effects.
const std::string kT0 = "table 0 FeatureSet([FeatureId(0)])";
const std::string kT1 = "table 1 FeatureSet([FeatureId(0), FeatureId(1)])";
const std::string kT2 = "table 2 FeatureSet([FeatureId(1), FeatureId(2)])";
// Each label is the table kind, its index and the debug form of its feature set. Table 2 covers
// raw features 1 and 2, and the factored effect covers all three.
const std::string kF0 = "factored 0 FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)])";

/// Bands cells [0 | 1 | 2] of table 0's axis as [0, 1, 1] over two bands.
void band_t0(TableModel& m, std::vector<std::uint32_t> band, std::uint32_t cells) {
  // Reshapes table 0's only axis, then rebuilds values and support to the new cell count, so the
  // shape checks pass and only the band map itself can fail.
  explain::EffectTable& t = m.bank.tables[0];
  t.axes[0].band_of = std::move(band);
  t.axes[0].cells = cells;
  // A zeroed 1-D tensor of cells entries; support takes a copy so its shape matches values
  // exactly.
  t.values = *Tensor::try_zeros(std::vector<std::size_t>{cells});
  t.support = t.values;
}

// Each mutation is applied to its own copy, so a case needs to break only one rule, and its
// expected message shows the order of the checks. For example, popping a serve grid reports grids
// len 3 against provenance len 4 before any bank check runs.
TEST(TableModelValidate, FirstFailingCheck) {
  // NaN and infinity are captured by value into the lambdas that inject them; the expected texts
  // show how each one prints (NaN, inf, -inf).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"version 6", [](TableModel& m) { m.schema_version = 6; }, ErrorKind::Serialization,
       "tables model schema_version 6 outside 7..=7"},
      {"version 8", [](TableModel& m) { m.schema_version = 8; }, ErrorKind::Serialization,
       "tables model schema_version 8 outside 7..=7"},
      {"f0", [inf](TableModel& m) { m.bank.f0 = -inf; }, ErrorKind::InvalidInput,
       "tables model bank.f0 must be finite, got -inf"},
      {"grids vs provenance", [](TableModel& m) { m.grids.pop_back(); }, ErrorKind::ShapeMismatch,
       "tables model grids len 3 != provenance len 4"},
      {"merged grid count", [](TableModel& m) { m.bank.merged_grids.pop_back(); }, ErrorKind::ShapeMismatch,
       "tables model bank merged_grids len 2 != raw feature count 3"},
      {"feature names", [](TableModel& m) { m.schema.feature_names.pop_back(); }, ErrorKind::ShapeMismatch,
       "tables model feature_names len 3 != feature count 4"},
      {"feature kinds", [](TableModel& m) { m.schema.feature_kinds.push_back(AxisKind::numeric()); },
       ErrorKind::ShapeMismatch, "tables model feature_kinds len 5 != feature count 4"},
      {"serve missing bin", [](TableModel& m) { m.grids[1].missing_bin = 1; }, ErrorKind::InvalidInput,
       "serve grid 1 missing_bin must be 0, got 1"},
      {"serve n_bins 0", [](TableModel& m) { m.grids[0].n_bins = 0; }, ErrorKind::InvalidInput,
       "serve grid 0 n_bins must be in 1..=255, got 0"},
      {"serve n_bins 256", [](TableModel& m) { m.grids[0].n_bins = 256; }, ErrorKind::InvalidInput,
       "serve grid 0 n_bins must be in 1..=255, got 256"},
      {"serve too many borders", [](TableModel& m) { m.grids[0].borders.assign(65534, 1.0f); },
       ErrorKind::InvalidInput, "serve grid 0 has too many borders"},
      {"serve one bin one border",
       [](TableModel& m) {
         // Grid 1 of the hand model carries one border, so claiming a single bin contradicts it
         // while n_bins itself stays inside 1..=255.
         m.grids[1].n_bins = 1;
       },
       ErrorKind::InvalidInput, "serve grid 1 n_bins 1 inconsistent with 1 borders"},
      {"serve nonfinite border", [nan](TableModel& m) { m.grids[0].borders[2] = nan; }, ErrorKind::InvalidInput,
       "serve grid 0 border 2 must be finite"},
      {"serve descending", [](TableModel& m) { m.grids[0].borders = {1.0f, 3.0f, 2.0f}; }, ErrorKind::InvalidInput,
       "serve grid 0 borders must be strictly ascending"},
      {"merged grid of a plain feature", [](TableModel& m) { m.bank.merged_grids[1].missing_bin = 2; },
       ErrorKind::InvalidInput, "bank merged grid 1 missing_bin must be 0, got 2"},
      {"joint placeholder missing bin", [](TableModel& m) { m.bank.merged_grids[2].missing_bin = 1; },
       ErrorKind::InvalidInput, "bank merged joint grid 2 missing_bin must be 0, got 1"},
      {"joint placeholder bins", [](TableModel& m) { m.bank.merged_grids[2].n_bins = 1; }, ErrorKind::InvalidInput,
       "bank merged joint grid 2 n_bins must be >= 2, got 1"},
      {"joint placeholder borders", [](TableModel& m) { m.bank.merged_grids[2].borders = {0.5f}; },
       ErrorKind::InvalidInput,
       "bank merged joint grid 2 must have empty borders (P1 multi-channel placeholder), got 1 border(s)"},
      {"table variance", [inf](TableModel& m) { m.bank.tables[1].variance = inf; }, ErrorKind::InvalidInput,
       kT1 + " variance must be finite, got inf"},
      {"axis count", [](TableModel& m) { m.bank.tables[0].axes.push_back(m.bank.tables[0].axes[0]); },
       ErrorKind::ShapeMismatch, kT0 + " has 2 axes but feature_set order 1"},
      {"identity", [](TableModel& m) { m.bank.tables[1].axes[1].raw = 2; }, ErrorKind::ShapeMismatch,
       kT1 + " feature set does not match its ordered raw axes"},
      {"identity order", [](TableModel& m) { m.bank.tables[1].u = feature_set({1, 0}); }, ErrorKind::ShapeMismatch,
       "table 1 FeatureSet([FeatureId(1), FeatureId(0)]) feature set does not match its ordered raw axes"},
      {"band map empty", [](TableModel& m) { band_t0(m, {}, 2); }, ErrorKind::InvalidInput,
       kT0 + " axis 0 band map must be non-empty"},
      {"band past count", [](TableModel& m) { band_t0(m, {0, 1, 2}, 2); }, ErrorKind::InvalidInput,
       kT0 + " axis 0 band 2 >= band count 2"},
      {"band unused", [](TableModel& m) { band_t0(m, {0, 1, 1}, 3); }, ErrorKind::InvalidInput,
       kT0 + " axis 0 band map leaves a band unused"},
      {"missing cell shares a band", [](TableModel& m) { band_t0(m, {0, 1, 0}, 2); }, ErrorKind::InvalidInput,
       kT0 + " axis 0 missing cell must be its own band"},
      {"joint axis with borders", [](TableModel& m) { m.bank.tables[2].axes[1].borders = {1.0f}; },
       ErrorKind::InvalidInput, kT2 + " axis 1 is P1 multi-channel but has 1 non-empty border(s)"},
      {"joint axis without cells", [](TableModel& m) { m.bank.tables[2].axes[1].cells = 0; }, ErrorKind::InvalidInput,
       kT2 + " axis 1 joint cell count must be > 0"},
      {"axis border", [nan](TableModel& m) { m.bank.tables[1].axes[1].borders[0] = nan; }, ErrorKind::InvalidInput,
       kT1 + " axis 1 border 0 must be finite"},
      {"axis descending", [](TableModel& m) { m.bank.tables[1].axes[1].borders = {10.0f, 10.0f}; },
       ErrorKind::InvalidInput, kT1 + " axis 1 borders must be strictly ascending"},
      {"axis cells vs borders", [](TableModel& m) { m.bank.tables[1].axes[0].cells = 4; }, ErrorKind::ShapeMismatch,
       kT1 + " axis 0 cells 4 inconsistent with 1 borders"},
      {"values shape",
       [](TableModel& m) { m.bank.tables[2].values = *Tensor::try_zeros(std::vector<std::size_t>{4, 3}); },
       ErrorKind::ShapeMismatch, kT2 + " values tensor shape [4, 3] != axes cells [3, 4]"},
      {"support shape",
       [](TableModel& m) { m.bank.tables[0].support = *Tensor::try_zeros(std::vector<std::size_t>{2}); },
       ErrorKind::ShapeMismatch, kT0 + " support tensor shape != values tensor shape"},
      {"values length", [](TableModel& m) { m.bank.tables[0].values.dense_mut()->pop_back(); },
       ErrorKind::ShapeMismatch, kT0 + " values data length 2 != shape product 3"},
      {"values nonfinite", [](TableModel& m) { (*m.bank.tables[1].values.dense_mut())[4] = NAN; },
       ErrorKind::InvalidInput, kT1 + " values cell 4 must be finite, got NaN"},
      {"support nonfinite", [inf](TableModel& m) { (*m.bank.tables[0].support.dense_mut())[2] = inf; },
       ErrorKind::InvalidInput, kT0 + " support cell 2 must be finite, got inf"},
      {"sparse entry outside",
       [](TableModel& m) { m.bank.tables[0].values = Tensor::from_parts({3}, Tensor::Sparse{{3, 1.0}}); },
       ErrorKind::ShapeMismatch, kT0 + " values data length 0 != shape product 3"},
      {"sparse nonfinite in flat order",
       [](TableModel& m) {
         // The entries are listed out of index order, yet the reported cell is 1 with -inf, so
         // non-finite values are found by flat cell index, not by entry position.
         m.bank.tables[0].values = Tensor::from_parts({3}, Tensor::Sparse{{2, NAN}, {1, -INFINITY}});
       },
       ErrorKind::InvalidInput, kT0 + " values cell 1 must be finite, got -inf"},
      {"sparse unsorted",
       [](TableModel& m) {
         // Cell 2 follows cell 5 in the entry list, so a lookup that expects sorted entries misses
         // it and returns 0 while the materialized tensor holds 2.5; that disagreement is what
         // exposes the ordering.
         m.bank.tables[1].values = Tensor::from_parts({3, 3}, Tensor::Sparse{{5, 1.5}, {2, 2.5}});
       },
       ErrorKind::InvalidInput,
       kT1 + " values cell 2 sparse lookup (0) disagrees with materialized value (2.5); corrupt or unsorted sparse "
             "entries"},
      {"sparse duplicate",
       [](TableModel& m) {
         // There are two entries for cell 4: the lookup returns the first (1) while materializing
         // keeps the later write (2), so duplicates are caught by the same comparison as unsorted
         // entries.
         m.bank.tables[1].values = Tensor::from_parts({3, 3}, Tensor::Sparse{{4, 1.0}, {4, 2.0}});
       },
       ErrorKind::InvalidInput,
       kT1 + " values cell 4 sparse lookup (1) disagrees with materialized value (2); corrupt or unsorted sparse "
             "entries"},
      {"se band shape",
       [](TableModel& m) {
         // Table 0's values are 1-D with 3 cells, so a [3, 1] band differs in shape even though it
         // holds the same number of cells.
         m.bank.tables[0].se_band = explain::SeBand{*Tensor::try_zeros(std::vector<std::size_t>{3, 1})};
       },
       ErrorKind::ShapeMismatch, kT0 + " se_band tensor shape != values tensor shape"},
      {"se band nonfinite",
       [](TableModel& m) {
         // The shape matches values here, so only the NaN at cell 1 can fail.
         m.bank.tables[0].se_band = explain::SeBand{*Tensor::from_vec(std::vector<std::size_t>{3}, {0.0, NAN, 0.0})};
       },
       ErrorKind::InvalidInput, kT0 + " se_band cell 1 must be finite, got NaN"},
      {"table order above eight",
       [](TableModel& m) {
         // Nine raw ids with nine copies of the axis keep the axis count equal to the set's order,
         // so the order limit of 8 is the first rule to fail.
         std::vector<std::uint32_t> raws = {0, 1, 2, 3, 4, 5, 6, 7, 8};
         explain::EffectTable& t = m.bank.tables[0];
         t.u = feature_set(raws);
         t.axes.assign(9, t.axes[0]);
       },
       ErrorKind::InvalidInput,
       "table 0 FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2), FeatureId(3), FeatureId(4), FeatureId(5), "
       "FeatureId(6), FeatureId(7), FeatureId(8)]) has order 9, above the largest table order 8"},
      {"factored variance", [](TableModel& m) { m.bank.factored[0].variance = NAN; }, ErrorKind::InvalidInput,
       kF0 + " variance must be finite, got NaN"},
      {"factored axis count", [](TableModel& m) { m.bank.factored[0].axes.pop_back(); }, ErrorKind::ShapeMismatch,
       kF0 + " has 2 axes but feature_set order 3"},
      {"factored axis", [](TableModel& m) { m.bank.factored[0].axes[0].cells = 5; }, ErrorKind::ShapeMismatch,
       kF0 + " axis 0 cells 5 inconsistent with 1 borders"},
      {"factored shape", [](TableModel& m) { m.bank.factored[0].boxes[0].p.pop_back(); }, ErrorKind::ShapeMismatch,
       "factored effect [FeatureId(0), FeatureId(1), FeatureId(2)] box 0: 7 corners / 3 masks, expected 8 / 3"},
      // The axes against the bank's merged grids, after every other check.
      {"axis borders against the merged grid", [](TableModel& m) { m.bank.merged_grids[1].borders = {10.5f}; },
       ErrorKind::InvalidInput, kT1 + " axis 1 disagrees with the bank's merged grid of raw feature 1: borders differ"},
      {"joint channels on a numeric feature",
       [](TableModel& m) {
         // Clearing the borders first keeps the joint-axis border rule from firing; raw feature 0
         // is numeric, so the comparison with the merged grid refuses the channels.
         explain::AxisId& a = m.bank.tables[0].axes[0];
         a.borders.clear();
         a.joint_channels = std::vector<TsEncodingId>{TsEncodingId{0}};
       },
       ErrorKind::InvalidInput,
       kT0 + " axis 0 disagrees with the bank's merged grid of raw feature 0: joint channels on a feature that is not "
             "joint categorical"},
      {"joint cell count against the placeholder",
       [](TableModel& m) {
         // The joint axis claims 5 cells and values and support are resized to [3, 5]. Every
         // table-local shape check therefore passes, and only the comparison with the merged
         // placeholder of 4 cells fails.
         explain::EffectTable& t = m.bank.tables[2];
         t.axes[1].cells = 5;
         t.values = *Tensor::try_zeros(std::vector<std::size_t>{3, 5});
         t.support = t.values;
       },
       ErrorKind::InvalidInput, kT2 + " axis 1 disagrees with the bank's merged grid of raw feature 2: 5 merged cells, "
                                      "grid has 4"},
      {"factored axis against the merged grid",
       [](TableModel& m) {
         // A banded factored axis keeps its merged cell count but not its
         // extent: its masks are read by merged cell.
         explain::AxisId& a = m.bank.factored[0].axes[1];
         // The band map {0, 1, 1} is well formed, so the failure comes only from the banded count
         // of 2 cells against the grid's 3.
         a.band_of = std::vector<std::uint32_t>{0, 1, 1};
         a.cells = 2;
       },
       ErrorKind::InvalidInput,
       kF0 + " axis 1 disagrees with the bank's merged grid of raw feature 1: factored axis of 2 cells, grid has 3"},
  };
  // The untouched hand model must validate; otherwise every case below would fail for an unrelated
  // reason and the message checks would prove nothing.
  ASSERT_TRUE(hand_model().validate().ok()) << hand_model().validate().error().display();
  for (const Case& c : cases) {
    // Attaches the case name to any failure reported in this iteration.
    SCOPED_TRACE(c.name);
    // A fresh model per case keeps mutations from accumulating.
    TableModel m = hand_model();
    c.mutate(m);
    const Status s = m.validate();
    // ASSERT ends the whole test at the first case that wrongly validates, skipping the rest.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().message(), c.message);
  }
}

// Covers shapes at the edges of the rules that validate must accept, plus one rejection showing
// that an unreferenced merged grid is still checked.
TEST(TableModelValidate, AcceptedShapes) {
  // No provenance: no raw features and no merged grids.
  TableModel empty;
  // A default-constructed model has no grids, provenance, names or tables, so every length
  // comparison holds at zero.
  EXPECT_TRUE(empty.validate().ok());
  // Raw ids 0 and 2 need three merged grids; grid 1 is checked like any other.
  TableModel gap;
  // Two serve grids, one with a single border and one with none, each matching one provenance
  // entry.
  gap.grids = {explain::testing::grid({1.0f}), explain::testing::grid({})};
  gap.provenance = {{FeatureId{0}, AxisKind::numeric()}, {FeatureId{2}, AxisKind::numeric()}};
  gap.schema.feature_names = {"a", "c"};
  gap.schema.feature_kinds = {AxisKind::numeric(), AxisKind::numeric()};
  // Merged grid 1 stands for raw id 1, which no serve feature uses, yet it must still be a valid
  // grid.
  gap.bank.merged_grids = {explain::testing::grid({}), explain::testing::grid({}), explain::testing::grid({})};
  EXPECT_TRUE(gap.validate().ok());
  gap.bank.merged_grids[1].n_bins = 0;
  // Zero bins breaks the 1..=255 range even on that unused grid.
  EXPECT_EQ(gap.validate().error().message(), "bank merged grid 1 n_bins must be in 1..=255, got 0");
  // A single-bin grid without borders is a valid grid.
  gap.bank.merged_grids[1].n_bins = 1;
  EXPECT_TRUE(gap.validate().ok());
  // A banded table, a sparse table, the same band map on a joint axis and
  // a random fixture all pass.
  TableModel m = hand_model();
  // The map {0, 1, 1} over 2 bands keeps the missing cell alone in band 0 and uses both bands, the
  // passing counterpart of the band cases above.
  band_t0(m, {0, 1, 1}, 2);
  // Converting table 1's values to sparse form must not change the verdict.
  m.bank.tables[1].values = to_sparse(m.bank.tables[1].values);
  EXPECT_TRUE(m.validate().ok());
  explain::EffectTable& t2 = m.bank.tables[2];
  // Four joint cells fold into two bands, with cell 0 sharing band 0 with cell 2. A plain axis is
  // refused for that ("missing cell must be its own band"), but here the model is still accepted.
  t2.axes[1].band_of = std::vector<std::uint32_t>{0, 1, 0, 1};
  t2.axes[1].cells = 2;
  // Values and support shrink to [3, 2] to match the banded joint axis.
  t2.values = *Tensor::try_zeros(std::vector<std::size_t>{3, 2});
  t2.support = t2.values;
  EXPECT_TRUE(m.validate().ok()) << m.validate().error().display();
  // Seeds 1 to 5 of the random fixture generator must each give a model that validates.
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    FixtureOptions o;
    o.seed = seed;
    const Fixture f = random_fixture(o);
    EXPECT_TRUE(f.model.validate().ok()) << f.model.validate().error().display();
  }
}

// Builds the same eight-axis sparse table twice, differing only in whether raw feature 7 is joint.
// The plain build must pass and the wide one must fail on shape overflow.
TEST(TableModelValidate, SparseTablesAreCheckedByTheirEntries) {
  // Eight raw features of 255 bins each: a sparse order-8 table spans 255^8
  // cells (far beyond memory) and is checked by its two entries alone. With
  // a joint feature of 65535 cells in place of the last one the cell count
  // no longer fits u64 and the table is refused.
  auto model = [](bool wide_joint) {
    TableModel m;
    std::vector<float> borders;
    // 253 borders per grid give the 255 cells per axis counted above; 255^8 is about 1.79e19, just
    // under 2^64 at about 1.84e19.
    for (int k = 0; k < 253; ++k) borders.push_back(static_cast<float>(k));
    explain::EffectTable t;
    std::vector<std::uint32_t> raws;
    std::vector<std::uint32_t> extents;
    for (std::uint32_t r = 0; r < 8; ++r) {
      // Only the last raw feature becomes joint, and only in the wide build.
      const bool joint = wide_joint && r == 7;
      // A joint raw feature gets two serve columns, one per encoding channel, so the wide model
      // has nine serve features over eight raw features.
      for (std::uint8_t ch = 0; ch < (joint ? 2 : 1); ++ch) {
        m.grids.push_back(explain::testing::grid(borders));
        m.provenance.push_back(
            {FeatureId{r}, joint ? AxisKind::categorical(TsEncodingId{ch}) : AxisKind::numeric()});
        m.schema.feature_names.push_back("f");
        m.schema.feature_kinds.push_back(m.provenance.back().kind);
      }
      data::BorderGrid merged = explain::testing::grid(borders);
      // The joint merged grid takes the placeholder form the main test requires: no borders and at
      // least two bins, here 65535.
      if (joint) {
        merged.borders.clear();
        merged.n_bins = 65535;
      }
      m.bank.merged_grids.push_back(merged);
      // axis_for builds the axis from the merged grid just pushed, so the comparison with the
      // merged grid agrees by construction.
      t.axes.push_back(axis_for(m.bank, r, joint));
      raws.push_back(r);
      // extents collects each axis's cell count as the tensor shape. With 65535 in place of one
      // 255, the product is 255^7 * 65535, about 4.6e21, well past the u64 range.
      extents.push_back(t.axes.back().cells);
    }
    t.u = feature_set(raws);
    // Two sparse entries, one at flat index 1000000007, which lies inside the 255^8 cells but is
    // far beyond anything that could be stored densely.
    t.values = Tensor::from_parts(extents, Tensor::Sparse{{7, 1.0}, {1000000007, -2.0}});
    // Support is an empty sparse tensor of the same shape, which satisfies the
    // support-versus-values shape check.
    t.support = Tensor::from_parts(extents, Tensor::Sparse{});
    m.bank.tables.push_back(std::move(t));
    return m;
  };
  const TableModel plain = model(false);
  EXPECT_TRUE(plain.validate().ok()) << plain.validate().error().display();
  const Status s = model(true).validate();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(s.error().message(),
            "table 0 FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2), FeatureId(3), FeatureId(4), FeatureId(5), "
            "FeatureId(6), FeatureId(7)]) values shape product overflows u64");
}

// Two identical copies of the hand model form the valid baseline; each case then breaks either the
// multiclass wrapper or the agreement between classes.
TEST(TableModelValidate, Multiclass) {
  MultiClassTableModel mc;
  // Identical classes share grids and provenance, which the last two cases break in class 1 alone.
  mc.classes = {hand_model(), hand_model()};
  mc.class_labels = {"a", "b"};
  EXPECT_TRUE(mc.validate().ok());
  struct McCase {
    const char* name;
    std::function<void(MultiClassTableModel&)> mutate;
    ErrorKind kind;
    std::string message;
  };
  // Errors inside a class come back unchanged, with the plain tables-model message and no class
  // prefix.
  const std::vector<McCase> cases = {
      {"version", [](MultiClassTableModel& m) { m.schema_version = 6; }, ErrorKind::Serialization,
       "multiclass tables schema_version 6 outside 7..=7"},
      {"no classes, version 2 allowed",
       [](MultiClassTableModel& m) {
         // With the class list emptied, the reported version range widens to 2..=7, so version 2
         // passes and the class count fails instead; version 1 in the next case fails the version
         // check first.
         m.classes.clear();
         m.schema_version = 2;
       },
       ErrorKind::InvalidInput, "multiclass tables model must have >= 2 classes, got 0"},
      {"no classes, version 1",
       [](MultiClassTableModel& m) {
         m.classes.clear();
         m.schema_version = 1;
       },
       ErrorKind::Serialization, "multiclass tables schema_version 1 outside 2..=7"},
      {"one class", [](MultiClassTableModel& m) { m.classes.pop_back(); }, ErrorKind::InvalidInput,
       "multiclass tables model must have >= 2 classes, got 1"},
      {"labels", [](MultiClassTableModel& m) { m.class_labels.push_back("c"); }, ErrorKind::ShapeMismatch,
       "multiclass tables class_labels len 3 != class count 2"},
      {"class 0 invalid", [](MultiClassTableModel& m) { m.classes[0].bank.f0 = NAN; }, ErrorKind::InvalidInput,
       "tables model bank.f0 must be finite, got NaN"},
      {"class 1 invalid", [](MultiClassTableModel& m) { m.classes[1].schema_version = 5; }, ErrorKind::Serialization,
       "tables model schema_version 5 outside 7..=7"},
      {"grids differ",
       [](MultiClassTableModel& m) {
         // Class 1 still validates on its own, since the error reported is the cross-class grid
         // comparison.
         m.classes[1].grids[0].borders[2] = 3.5f;
       },
       ErrorKind::ShapeMismatch, "multiclass tables class 1 grids differ from class 0"},
      {"provenance differs",
       [](MultiClassTableModel& m) {
         // Provenance and feature_kinds are swapped together, which keeps class 1 consistent
         // internally, so the comparison with class 0 is what fails.
         std::swap(m.classes[1].provenance[2].kind, m.classes[1].provenance[3].kind);
         std::swap(m.classes[1].schema.feature_kinds[2], m.classes[1].schema.feature_kinds[3]);
       },
       ErrorKind::ShapeMismatch, "multiclass tables class 1 provenance differ from class 0"},
  };
  for (const McCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy of the two-class baseline.
    MultiClassTableModel m = mc;
    c.mutate(m);
    const Status s = m.validate();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().message(), c.message);
  }
}

// A binned matrix must carry exactly the model's column count, grids and provenance; each variant
// breaks one of them.
TEST(TableModelValidate, BinnedMatrixBelongsToTheModel) {
  const TableModel m = hand_model();
  // One row of bins across the four serve features.
  data::BinnedMatrix x = hand_matrix(m, {{1, 1, 0, 0}});
  EXPECT_TRUE(m.validate_binned_matrix(x).ok());
  data::BinnedMatrix fewer = x;
  // A missing column is caught before grids or provenance are compared.
  fewer.columns.pop_back();
  EXPECT_EQ(m.validate_binned_matrix(fewer).error().message(), "matrix has 3 columns, tables model has 4 features");
  data::BinnedMatrix other_grid = x;
  // Changing a single border of grid 1 is enough for the grids to differ.
  other_grid.grids[1].borders[0] = 11.0f;
  EXPECT_EQ(m.validate_binned_matrix(other_grid).error().message(), "matrix grids do not match tables model grids");
  data::BinnedMatrix other_prov = x;
  other_prov.provenance[0].raw = FeatureId{1};
  EXPECT_EQ(m.validate_binned_matrix(other_prov).error().message(),
            "matrix provenance does not match tables model provenance");
}

// The table model takes grids, provenance, schema and link from the engine model and f0 from the
// bank, but sets its own schema version: 5 goes in and 7 comes out.
TEST(TableModel, FromModelAndBank) {
  engine::Model model = explain::testing::small_model();
  model.schema_version = 5;
  model.link = loss::Link::Log;
  explain::TableBank bank;
  bank.f0 = 1.5;
  const TableModel t = TableModel::from_model_and_bank(model, bank);
  EXPECT_EQ(t.schema_version, 7u);
  EXPECT_EQ(t.bank.f0, 1.5);
  EXPECT_EQ(t.link, loss::Link::Log);
  EXPECT_TRUE(data::grids_equal(t.grids, model.grids));
  EXPECT_EQ(t.provenance, model.provenance);
  EXPECT_EQ(t.schema, model.schema);
}

}  // namespace
}  // namespace norva::table_model
