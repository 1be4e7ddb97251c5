/*
 * Tests three validators by planting one defect at a time and checking the exact error each
 * reports: Model::validate, MultiClassModel::validate and Model::validate_binned_matrix.
 * base_model builds a small model that validates cleanly. faults() pairs a named mutation with the
 * expected ErrorKind and message. Each test applies mutations to a fresh copy of that model, or of
 * the multiclass or matrix built from it, and compares the Status. Order matters in two places:
 * stacking faults shows that only the earliest check's error is returned, and matrices are checked
 * column by column.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

#include "core/engine/mod/model.hpp"

namespace norva::engine {
namespace {

// Non-finite values are planted through these two constants; the expected messages print them as
// "NaN", "inf" and "-inf".
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Axis 0: numeric raw 0, 4 bins. Axes 1 and 2: two channels of raw 1, 3 bins.
// Tree 0: depth 1 on axis 0. Tree 1: depth 2 on axes 1 and 2 (one raw).
// One correction table on axes (0, 2).
Model base_model() {
  // Every fault below starts from a fresh copy of this model and edits one part of it, so each
  // part is kept at the smallest size the checks allow.
  Model m;
  m.f0 = 0.25f;
  m.link = loss::Link::Log;
  m.schema.objective = {loss::Link::Log, loss::LossId::Poisson, std::nullopt};
  // Borders, n_bins and missing_bin 0 are set per axis. The faults show that n_bins 5 with 2
  // borders is rejected, and so is n_bins 1 with 1 border. The boundary cases accept 1 or 2 bins
  // with no borders. So 2 borders with 4 bins and 1 border with 3 bins are consistent.
  m.grids = {{{1.0f, 2.0f}, 4, 0}, {{0.5f}, 3, 0}, {{0.5f}, 3, 0}};
  // Axes 1 and 2 come from the same raw FeatureId 1 on different encoding channels, so a kind that
  // names the wrong channel is still a categorical kind.
  m.provenance = {{FeatureId{0}, AxisKind::numeric()},
                  {FeatureId{1}, AxisKind::categorical(TsEncodingId{0})},
                  {FeatureId{1}, AxisKind::categorical(TsEncodingId{1})}};
  m.schema.feature_names = {"f0", "f1", "f2"};
  // The schema kinds are copied from provenance, so any later edit to either one creates a
  // mismatch between them.
  m.schema.feature_kinds = {m.provenance[0].kind, m.provenance[1].kind, m.provenance[2].kind};
  // There is one encoder per channel of raw 1. Popping the last encoder leaves axis 2, channel 1,
  // without one.
  for (std::uint8_t ch = 0; ch < 2; ++ch) {
    cat::CatEncoder e;
    e.raw = FeatureId{1};
    e.id = TsEncodingId{ch};
    m.schema.cat_encoders.encoders.push_back(e);
  }
  ObliviousTree t0;
  // The split cuts axis 0 at bin_le 2. bin_le must stay below that grid's n_bins of 4, which is
  // why the threshold fault uses 4.
  t0.splits = {{0, 2, true}};
  t0.depth = 1;
  // The leaf vector has 8 slots even at depth 1: depth 2 also needs 8 and depth 5 needs 32. The
  // spare slots past 2^depth are still checked for finiteness, as the "leaf 7" fault shows.
  t0.leaves = std::vector<float>(8, 0.5f);
  ObliviousTree t1;
  t1.splits = {{1, 1, false}, {2, 2, true}};
  t1.depth = 2;
  t1.leaves = std::vector<float>(8, -0.5f);
  // The weight of each pair is reported as "alpha" in error messages.
  m.trees = {{1.0f, t0}, {0.5f, t1}};
  CorrectionTable ct;
  // Axes must be strictly ascending. shape {2, 3} gives 6 cells, matching the 6 values.
  // bin_to_cell holds one row per axis, of length n_bins: 4 for axis 0 and 3 for axis 2, with each
  // entry below that axis's shape.
  ct.axes = {0, 2};
  ct.shape = {2, 3};
  ct.bin_to_cell = {{0, 0, 1, 1}, {0, 1, 2}};
  ct.values = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  m.correction = CorrectionBank{{ct}};
  // Version 2 is the lowest this content allows; adding a depth-5 tree raises the floor to 3.
  m.schema_version = 2;
  return m;
}

// A single planted defect: name labels failures, apply mutates the model, kind and message are the
// exact expected error.
struct Fault {
  std::string name;
  std::function<void(Model&)> apply;
  ErrorKind kind;
  std::string message;  // empty for the FeatureBudget invariant
};

// This only works while the model has a correction bank with at least one table, which base_model
// guarantees.
CorrectionTable& table0(Model& m) { return m.correction->tables[0]; }

const std::vector<Fault>& faults() {
  // The list is built once and shared. Other tests reach the depth-5 entry as faults()[1], so
  // inserting entries before it changes what they test.
  static const std::vector<Fault> list = {
      {"version above 7", [](Model& m) { m.schema_version = 8; }, ErrorKind::Serialization,
       "model schema_version 8 outside 2..=7 for this model's contents"},
      {"version below a depth-5 tree's",
       [](Model& m) {
         ObliviousTree t;
         // All five splits repeat axis 0 at bin 1, and 32 leaves equal 2^5, so the version floor
         // is the only defect here.
         t.splits = std::vector<Split>(5, Split{0, 1, false});
         t.depth = 5;
         t.leaves = std::vector<float>(32, 0.0f);
         m.trees.push_back({1.0f, t});
       },
       ErrorKind::Serialization, "model schema_version 2 outside 3..=7 for this model's contents"},
      {"f0", [](Model& m) { m.f0 = kNaN; }, ErrorKind::InvalidInput, "model f0 must be finite, got NaN"},
      {"grid count", [](Model& m) { m.grids.push_back(m.grids[0]); }, ErrorKind::ShapeMismatch,
       "model grids len 4 != provenance len 3"},
      {"feature names", [](Model& m) { m.schema.feature_names.pop_back(); }, ErrorKind::ShapeMismatch,
       "schema feature_names len 2 != grid count 3"},
      {"feature kinds", [](Model& m) { m.schema.feature_kinds.push_back(AxisKind::missing()); },
       ErrorKind::ShapeMismatch, "schema feature_kinds len 4 != grid count 3"},
      {"link", [](Model& m) { m.link = loss::Link::Identity; }, ErrorKind::InvalidInput,
       "schema objective link does not match model link"},
      {"kind against provenance", [](Model& m) { m.schema.feature_kinds[2] = AxisKind::categorical(TsEncodingId{0}); },
       ErrorKind::ShapeMismatch,
       "schema feature_kinds[2] CategoricalTS { encoding: TsEncodingId(0) } != provenance kind CategoricalTS { "
       "encoding: TsEncodingId(1) }"},
      {"numeric kind against categorical", [](Model& m) { m.schema.feature_kinds[1] = AxisKind::numeric(); },
       ErrorKind::ShapeMismatch,
       "schema feature_kinds[1] Numeric != provenance kind CategoricalTS { encoding: TsEncodingId(0) }"},
      {"missing encoder", [](Model& m) { m.schema.cat_encoders.encoders.pop_back(); }, ErrorKind::InvalidInput,
       "categorical axis 2 references missing encoder FeatureId(1)/TsEncodingId(1)"},
      {"missing bin", [](Model& m) { m.grids[1].missing_bin = 1; }, ErrorKind::InvalidInput,
       "grid 1 missing_bin must be 0, got 1"},
      {"zero bins", [](Model& m) { m.grids[1].n_bins = 0; }, ErrorKind::InvalidInput,
       "grid 1 n_bins must be in 1..=255, got 0"},
      {"256 bins", [](Model& m) { m.grids[1].n_bins = 256; }, ErrorKind::InvalidInput,
       "grid 1 n_bins must be in 1..=255, got 256"},
      {"too many borders",
       [](Model& m) {
         // 65534 borders paired with an in-range n_bins of 255 still yields the border-count
         // message rather than the bins-against-borders one.
         m.grids[1].borders.assign(65534, 0.0f);
         m.grids[1].n_bins = 255;
       },
       ErrorKind::InvalidInput, "grid 1 has too many borders"},
      {"bins against borders", [](Model& m) { m.grids[0].n_bins = 5; }, ErrorKind::InvalidInput,
       "grid 0 n_bins 5 inconsistent with 2 borders"},
      {"single bin with borders", [](Model& m) { m.grids[1].n_bins = 1; }, ErrorKind::InvalidInput,
       "grid 1 n_bins 1 inconsistent with 1 borders"},
      {"infinite border", [](Model& m) { m.grids[0].borders[1] = kInf; }, ErrorKind::InvalidInput,
       "grid 0 border 1 must be finite"},
      {"equal borders", [](Model& m) { m.grids[0].borders = {1.0f, 1.0f}; }, ErrorKind::InvalidInput,
       "grid 0 borders must be strictly ascending"},
      {"infinite weight", [](Model& m) { m.trees[1].weight = kInf; }, ErrorKind::InvalidInput,
       "tree 1 alpha must be finite, got inf"},
      {"depth against splits", [](Model& m) { m.trees[1].tree.depth = 3; }, ErrorKind::Invariant, ""},
      {"split axis", [](Model& m) { m.trees[0].tree.splits[0].axis = 3; }, ErrorKind::ShapeMismatch,
       "tree 0 split axis 3 absent from provenance"},
      {"split threshold", [](Model& m) { m.trees[0].tree.splits[0].bin_le = 4; }, ErrorKind::InvalidInput,
       "tree 0 split bin_le 4 outside grid 0 n_bins 4"},
      {"leaf count", [](Model& m) { m.trees[1].tree.leaves.resize(4); }, ErrorKind::ShapeMismatch,
       "tree 1 at depth 2 needs 8 leaf slots, got 4"},
      {"NaN in a spare leaf slot", [](Model& m) { m.trees[0].tree.leaves[7] = kNaN; }, ErrorKind::InvalidInput,
       "tree 0 leaf 7 must be finite, got NaN"},
      {"correction order", [](Model& m) { table0(m) = CorrectionTable{}; }, ErrorKind::InvalidInput,
       "correction table 0 order 0 not in 1..=8"},
      {"correction lengths", [](Model& m) { table0(m).shape.pop_back(); }, ErrorKind::ShapeMismatch,
       "correction table 0: axes 2, shape 1, bin_to_cell 2"},
      {"correction axes repeated", [](Model& m) { table0(m).axes = {0, 0}; }, ErrorKind::InvalidInput,
       "correction table 0 axes not strictly ascending"},
      {"correction axes descending", [](Model& m) {
         CorrectionTable& t = table0(m);
         // Shape and bin_to_cell are swapped along with the axes, so each row still matches its
         // axis and only the order is wrong.
         t.axes = {2, 0};
         t.shape = {3, 2};
         t.bin_to_cell = {{0, 1, 2}, {0, 0, 1, 1}};
       }, ErrorKind::InvalidInput,
       "correction table 0 axes not strictly ascending"},
      {"correction axis", [](Model& m) { table0(m).axes = {0, 3}; }, ErrorKind::ShapeMismatch,
       "correction table 0 axis 3 absent from grids"},
      {"correction bin_to_cell", [](Model& m) { table0(m).bin_to_cell[0].pop_back(); }, ErrorKind::ShapeMismatch,
       "correction table 0 axis 0 bin_to_cell len 3 != n_bins 4"},
      {"correction cell", [](Model& m) { table0(m).bin_to_cell[1][2] = 3; }, ErrorKind::InvalidInput,
       "correction table 0 axis 2 cell 3 >= shape 3"},
      {"correction shape product",
       [](Model& m) {
         CorrectionTable& t = table0(m);
         t.axes = {0, 1, 2};
         // (2^32 − 1)^2 is about 2^64 − 2^33, and doubling it passes 2^64, so the cell count
         // overflows a 64-bit product.
         t.shape = {0xFFFFFFFFu, 0xFFFFFFFFu, 2};
         // All-zero rows of the right lengths (4, 3, 3) keep every other table check passing, so
         // overflow is the only error.
         t.bin_to_cell = {{0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
       },
       ErrorKind::Internal, "correction table 0 shape product overflow"},
      {"correction values", [](Model& m) { table0(m).values.pop_back(); }, ErrorKind::ShapeMismatch,
       "correction table 0 values len 5 != cell count 6"},
      {"correction value", [](Model& m) { table0(m).values[3] = -std::numeric_limits<double>::infinity(); },
       ErrorKind::InvalidInput, "correction table 0 value 3 must be finite, got -inf"},
  };
  return list;
}

// ASSERT_FALSE returns only from this helper, so the calling loop goes on to the next fault. The
// Invariant fault has an empty message and is identified by its invariant value instead.
void expect_fault(const Status& s, const Fault& f) {
  ASSERT_FALSE(s.ok()) << f.name;
  EXPECT_EQ(s.error().kind(), f.kind) << f.name;
  EXPECT_EQ(s.error().message(), f.message) << f.name;
  if (f.kind == ErrorKind::Invariant) {
    EXPECT_EQ(s.error().invariant_value(), Invariant::FeatureBudget) << f.name;
  }
}

TEST(ModelValidate, EachCheckReportsItsText) {
  // The base model must be valid first; otherwise every fault comparison below would be
  // meaningless. The second validate call only prints the error.
  ASSERT_TRUE(base_model().validate().ok()) << base_model().validate().error().display();
  for (const Fault& f : faults()) {
    // A fresh copy per fault keeps each defect isolated from the others.
    Model m = base_model();
    f.apply(m);
    expect_fault(m.validate(), f);
  }
}

// Faults stacked from the last check to the first: each new fault is the
// earliest in check order, so it must be the one reported.
TEST(ModelValidate, ReportsTheFirstFaultInCheckOrder) {
  // The order of these names is the reverse of the validator's check order. Changing it would make
  // a later fault mask an earlier one.
  const std::vector<std::string> chain = {"correction value", "NaN in a spare leaf slot", "infinite border",
                                          "missing encoder",  "link",                     "feature kinds",
                                          "feature names",    "grid count",               "f0",
                                          "version above 7"};
  Model m = base_model();
  for (const std::string& name : chain) {
    const Fault* f = nullptr;
    for (const Fault& c : faults()) {
      // This does a linear lookup with no break, so the last entry with a matching name wins; the
      // names in faults() are distinct.
      if (c.name == name) f = &c;
    }
    // This catches a name here that no longer matches any entry in faults().
    ASSERT_NE(f, nullptr) << name;
    f->apply(m);
    expect_fault(m.validate(), *f);
  }
}

TEST(ModelValidate, AcceptsBoundaryModels) {
  struct Case {
    std::string name;
    std::function<void(Model&)> apply;
  };
  const std::vector<Case> cases = {
      {"single-bin grid without borders",
       [](Model& m) {
         // With a single bin, tree 1's cut on axis 1 must drop to bin_le 0 to stay below n_bins 1.
         // The correction table does not use axis 1, so its bin_to_cell needs no change.
         m.grids[1] = {{}, 1, 0};
         m.trees[1].tree.splits[0].bin_le = 0;
       }},
      // A two-bin grid without borders is the grid of an all-missing column.
      {"two-bin grid without borders",
       [](Model& m) {
         m.grids[1] = {{}, 2, 0};
         // bin_le 1 remains below n_bins 2, so the tree stays valid on the two-bin grid.
         m.trees[1].tree.splits[0].bin_le = 1;
       }},
      {"no trees, version 7",
       [](Model& m) {
         // With no trees, the content sets no floor above 2, so the top version 7 is accepted.
         m.trees.clear();
         m.schema_version = 7;
       }},
      {"no correction", [](Model& m) { m.correction.reset(); }},
      {"empty correction bank", [](Model& m) { m.correction->tables.clear(); }},
      {"approximate mode", [](Model& m) { m.mode = ExactnessMode::approximate("refit"); }},
  };
  for (const Case& c : cases) {
    Model m = base_model();
    c.apply(m);
    const Status s = m.validate();
    EXPECT_TRUE(s.ok()) << c.name << ": " << (s.ok() ? "" : s.error().display());
  }
  // A depth-5 tree needs version 3; every claim from 3 to 7 passes, 8 never.
  Model deep = base_model();
  // Index 1 is the depth-5 tree fault, which raises the version floor to 3.
  faults()[1].apply(deep);
  for (std::uint32_t v = 3; v <= 8; ++v) {
    deep.schema_version = v;
    // Versions 3 through 7 pass and 8 fails, tracing both ends of the 3..=7 range.
    EXPECT_EQ(deep.validate().ok(), v <= 7) << v;
  }
}

MultiClassModel base_multiclass() {
  MultiClassModel mc;
  // Three identical classes make the grids and provenance agree across classes by construction.
  mc.classes = {base_model(), base_model(), base_model()};
  mc.class_labels = {"a", "b", "c"};
  mc.schema_version = 2;
  return mc;
}

TEST(MultiClassValidate, ChecksInOrder) {
  ASSERT_TRUE(IsOk(base_multiclass().validate()));
  struct Case {
    std::string name;
    std::function<void(MultiClassModel&)> apply;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"version", [](MultiClassModel& m) { m.schema_version = 8; }, ErrorKind::Serialization,
       "multiclass schema_version 8 outside 2..=7 for this model's contents"},
      {"version below a class's content",
       [](MultiClassModel& m) {
         // Class 2 stays valid on its own at version 3, but the container's version 2 lies below
         // what its contents need.
         faults()[1].apply(m.classes[2]);
         m.classes[2].schema_version = 3;
       },
       ErrorKind::Serialization, "multiclass schema_version 2 outside 3..=7 for this model's contents"},
      // One class is refused before that class is looked at.
      {"one class",
       [](MultiClassModel& m) {
         m.classes.resize(1);
         // The NaN f0 would fail the class check, yet the class-count error is reported, so the
         // count is checked before any class's contents.
         m.classes[0].f0 = kNaN;
       },
       ErrorKind::InvalidInput, "multiclass model must have >= 2 classes, got 1"},
      {"labels", [](MultiClassModel& m) { m.class_labels.pop_back(); }, ErrorKind::ShapeMismatch,
       "multiclass class_labels len 2 != class count 3"},
      {"class 0 error unchanged", [](MultiClassModel& m) { m.classes[0].f0 = kInf; }, ErrorKind::InvalidInput,
       "model f0 must be finite, got inf"},
      {"class 2 error unchanged", [](MultiClassModel& m) { m.classes[2].trees[0].weight = -kInf; },
       ErrorKind::InvalidInput, "tree 0 alpha must be finite, got -inf"},
      {"grids differ", [](MultiClassModel& m) { m.classes[1].grids[0].borders[1] = 2.5f; }, ErrorKind::ShapeMismatch,
       "multiclass class 1 grids differ from class 0"},
      {"provenance differs",
       [](MultiClassModel& m) {
         // Raw ids are shifted in both provenance and encoders, so class 2 still validates alone
         // and only differs from class 0.
         for (auto& p : m.classes[2].provenance) p.raw.value += 5;
         for (auto& e : m.classes[2].schema.cat_encoders.encoders) e.raw.value += 5;
       },
       ErrorKind::ShapeMismatch, "multiclass class 2 provenance differ from class 0"},
  };
  for (const Case& c : cases) {
    MultiClassModel m = base_multiclass();
    c.apply(m);
    const Status s = m.validate();
    // ASSERT ends the whole test on the first case that unexpectedly passes.
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().kind(), c.kind) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
  }
}

// The model's grids and provenance are copied into the matrix, so a case can plant a mismatch by
// editing only the matrix.
data::BinnedMatrix matrix_for(const Model& m, std::vector<std::vector<std::uint8_t>> columns) {
  data::BinnedMatrix x;
  // n_rows comes from the first column. An empty list gives 0 rows, while three empty columns give
  // 0 rows with 3 columns.
  x.n_rows = columns.empty() ? 0 : static_cast<std::uint32_t>(columns[0].size());
  x.columns = std::move(columns);
  x.grids = m.grids;
  x.provenance = m.provenance;
  return x;
}

TEST(ValidateBinnedMatrix, ChecksInOrder) {
  const Model m = base_model();
  // There are five rows, and every bin is below its grid's n_bins: 4 for axis 0 and 3 for axes 1
  // and 2.
  const auto good = matrix_for(m, {{0, 1, 2, 3, 3}, {0, 1, 2, 2, 1}, {2, 2, 0, 1, 0}});
  ASSERT_TRUE(IsOk(m.validate_binned_matrix(good)));
  // Zero rows with the right column count is accepted.
  ASSERT_TRUE(IsOk(m.validate_binned_matrix(matrix_for(m, {{}, {}, {}}))));

  struct Case {
    std::string name;
    std::function<void(data::BinnedMatrix&)> apply;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"columns", [](data::BinnedMatrix& x) { x.columns.pop_back(); }, ErrorKind::ShapeMismatch,
       "matrix has 2 columns, model has 3 features"},
      {"grid borders", [](data::BinnedMatrix& x) { x.grids[2].borders[0] = 0.75f; }, ErrorKind::ShapeMismatch,
       "matrix grids do not match model grids"},
      {"NaN border never matches", [](data::BinnedMatrix& x) { x.grids[2].borders[0] = kNaN; },
       ErrorKind::ShapeMismatch, "matrix grids do not match model grids"},
      {"grid count", [](data::BinnedMatrix& x) { x.grids.pop_back(); }, ErrorKind::ShapeMismatch,
       "matrix grids do not match model grids"},
      {"provenance channel", [](data::BinnedMatrix& x) { x.provenance[2].kind.encoding = TsEncodingId{0}; },
       ErrorKind::ShapeMismatch, "matrix provenance does not match model provenance"},
      {"column length", [](data::BinnedMatrix& x) { x.columns[1].pop_back(); }, ErrorKind::ShapeMismatch,
       "column 1 len 4 != n_rows 5"},
      {"bin in the last row", [](data::BinnedMatrix& x) { x.columns[0][4] = 4; }, ErrorKind::InvalidInput,
       "column 0 row 4 bin 4 outside grid n_bins 4"},
      // Column 0 is checked completely before column 1.
      {"earlier column first",
       [](data::BinnedMatrix& x) {
         // Column 1's bin 3 equals its n_bins of 3 and so is out of range. Even so, column 0's row
         // 3 is reported, because column 0 is scanned completely first.
         x.columns[1][0] = 3;
         x.columns[0][3] = 200;
       },
       ErrorKind::InvalidInput, "column 0 row 3 bin 200 outside grid n_bins 4"},
  };
  for (const Case& c : cases) {
    // Each case edits a copy of the valid matrix, so only the planted defect differs.
    auto x = good;
    c.apply(x);
    const Status s = m.validate_binned_matrix(x);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().kind(), c.kind) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace norva::engine
