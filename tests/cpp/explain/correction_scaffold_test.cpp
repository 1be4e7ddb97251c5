/*
 * Checks correction_scaffold, which turns a list of axis supports into zero-filled correction
 * tables laid over the model's merged grids, with one bin-to-cell map per axis. The first test
 * compares the built tables with hand-written ones, then fills one in and confirms the model
 * validates it and reads it through correction_delta. The second test edits copies of a small
 * model and its merged grids so that each refusal fires, and checks the exact error text.
 */
#include "core/explain/correction_scaffold.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/cpp/explain/merged_fixtures.hpp"

namespace norva::explain {
namespace {

using testing::small_model;
using Support = std::vector<std::uint32_t>;
using Cells = std::vector<std::uint32_t>;

TEST(CorrectionScaffold, ZeroTablesOverTheMergedCells) {
  engine::Model m = small_model();
  const MergedGrids g = MergedGrids::from_model(m).value();
  const std::vector<Support> supports = {{0}, {1}, {0, 1}};
  auto made = correction_scaffold(m, g, supports);
  ASSERT_TRUE(made.ok()) << made.error().display();
  const std::vector<engine::CorrectionTable>& t = *made;
  ASSERT_EQ(t.size(), 3u);
  // Axis 0 has six model bins over four merged cells and axis 1 has four bins over two cells. So
  // the pair table {0, 1} has shape {4, 2} and 4 × 2 = 8 values.
  const Cells map0 = {0, 1, 1, 2, 2, 3};
  const Cells map1 = {0, 1, 1, 1};
  EXPECT_EQ(t[0], (engine::CorrectionTable{{0}, {4}, {map0}, std::vector<double>(4, 0.0)}));
  EXPECT_EQ(t[1], (engine::CorrectionTable{{1}, {2}, {map1}, std::vector<double>(2, 0.0)}));
  EXPECT_EQ(t[2], (engine::CorrectionTable{{0, 1}, {4, 2}, {map0, map1}, std::vector<double>(8, 0.0)}));
  EXPECT_TRUE(correction_scaffold(m, g, {}).value().empty());

  // Filled in, the scaffold is a correction bank the model accepts and reads
  // row by row through the merged cells.
  engine::CorrectionBank bank{*made};
  // Only the pair table gets non-zero values, 0.5 times its flat index, so the delta read below
  // comes from that table alone.
  for (std::size_t k = 0; k < 8; ++k) bank.tables[2].values[k] = 0.5 * static_cast<double>(k);
  // Set just before validation, once the correction bank is part of the model.
  m.schema_version = m.required_schema_version();
  m.correction = bank;
  ASSERT_TRUE(m.validate().ok()) << m.validate().error().display();
  const std::vector<std::uint8_t> row = {4, 2, 1, 1};  // cells 2 and 1
  // Bin 4 of axis 0 maps to map0[4] = 2 and bin 2 of axis 1 maps to map1[2] = 1. With the last
  // axis fastest the flat index is 2 × 2 + 1 = 5, which gives 0.5 × 5 = 2.5.
  EXPECT_EQ(m.correction_delta(row).value(), 0.5 * (2 * 2 + 1));
}

TEST(CorrectionScaffold, Refusals) {
  const engine::Model base = small_model();
  const MergedGrids g = MergedGrids::from_model(base).value();
  struct Case {
    std::string name;
    std::vector<Support> supports;
    std::function<void(engine::Model&, MergedGrids&)> edit;
    std::string display;
  };
  const auto none = [](engine::Model&, MergedGrids&) {};
  const std::vector<Case> cases = {
      {"axis outside provenance", {{0}, {0, 4}}, none,
       "internal bug: correction scaffold axis 4 absent from provenance"},
      {"raw outside merged grids", {{1}}, [](engine::Model&, MergedGrids& mg) { mg.axes.resize(1); },
       "internal bug: merged grid missing raw feature 1"},
      {"axis outside grids", {{4}},
       [](engine::Model& m, MergedGrids&) { m.provenance.push_back({FeatureId{1}, AxisKind::numeric()}); },
       "internal bug: correction scaffold axis 4 absent from grids"},
      {"joint axis has no bin map", {{2}}, none,
       "internal bug: model_bin_to_cell called on a P1 multi-channel joint axis; use cell_for_row_bins or "
       "cell_for_every_row instead"},
      {"grid wider than its merged axis", {{1}}, [](engine::Model& m, MergedGrids&) { m.grids[1].n_bins = 5; },
       "invalid input: model bin 4 outside grid n_bins 4 for axis 1"},
      {"grid wider than a byte", {{0}},
       [](engine::Model& m, MergedGrids& mg) {
         // Three hundred bins cannot be held in a u8 model bin. The merged grids are rebuilt from
         // the widened border grids so that they agree with the model, and the byte limit is the
         // refusal that is reached.
         data::BorderGrid wide;
         wide.n_bins = 300;
         for (int k = 0; k < 298; ++k) wide.borders.push_back(static_cast<float>(k));
         m.grids[0] = wide;
         mg = MergedGrids::from_border_grids(m.grids);
       },
       "internal bug: model bin exceeded u8 in correction scaffold"},
  };
  for (const Case& c : cases) {
    // Each case edits fresh copies, so one case's edit never reaches the next.
    engine::Model m = base;
    MergedGrids mg = g;
    c.edit(m, mg);
    auto r = correction_scaffold(m, mg, c.supports);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

}  // namespace
}  // namespace norva::explain
