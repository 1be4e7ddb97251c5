/*
 * Checks repair_bank_with_cap, which makes a bank of effect tables monotone along a constrained
 * feature and returns the repaired bank together with a report. The fixture bank has an intercept
 * f0, a main-effect table for each of raw 0 and raw 1, and a pair table on (0, 1) that makes the
 * total score fall along raw 0. rows() supplies 200 random cell assignments with hessian weights
 * h. scores() sums the bank over every cell pair, so the monotone rule can be checked on the
 * result.
 */
#include "core/monotone/repair.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/monotone/envelope.hpp"
#include "core/serialize/json_monotone_report.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::monotone {
namespace {

using explain::AxisId;
using explain::EffectTable;
using explain::FeatureSet;
using explain::Tensor;

AxisId axis(std::uint32_t raw, std::uint32_t cells) {
  AxisId a;
  a.raw = raw;
  a.cells = cells;
  return a;
}

// Feature 0 gets 5 cells and any other feature gets 3, and the tensor shape follows the order of
// ids.
EffectTable table(std::vector<std::uint32_t> ids, std::vector<double> values, std::vector<double> support) {
  EffectTable t;
  std::vector<FeatureId> f;
  std::vector<std::size_t> shape;
  for (const auto id : ids) {
    f.push_back(FeatureId{id});
    t.axes.push_back(axis(id, id == 0 ? 5 : 3));
    shape.push_back(id == 0 ? 5 : 3);
  }
  t.u = FeatureSet(f);
  t.values = Tensor::from_vec(shape, std::move(values)).value();
  t.support = Tensor::from_vec(shape, std::move(support)).value();
  return t;
}

// Raw 0 has five merged cells (three steps), raw 1 three; the pair steps
// the wrong way along raw 0 where raw 1 is in cell 2.
explain::TableBank wrong_way_bank() {
  explain::TableBank bank;
  bank.f0 = 0.5;
  bank.merged_grids = {{{0.f, 1.f, 2.f}, 5, 0}, {{0.f}, 3, 0}};
  bank.w = explain::RefMeasure::product_marginals(1.0f);
  bank.tables.push_back(table({0}, {0, -0.3, -0.1, 0.1, 0.3}, {1, 4, 4, 4, 4}));
  bank.tables.push_back(table({1}, {0, 0.1, -0.1}, {1, 9, 7}));
  // Where raw 1 is in cell 2, main plus pair over raw 0's cells 1 to 4 gives -0.05, -0.15, -0.05
  // and 0.25, so the step from cell 1 to cell 2 falls by 0.1. Where raw 1 is in cell 1 the totals
  // -0.5, -0.05, 0.2 and 0.35 only rise.
  bank.tables.push_back(table({0, 1},
                              {0, 0, 0,            //
                               0, -0.2, 0.25,      //
                               0, 0.05, -0.05,     //
                               0, 0.1, -0.15,      //
                               0, 0.05, -0.05},    //
                              {1, 0, 0, 0, 2, 2, 0, 2, 2, 0, 2, 2, 0, 2, 2}));
  return bank;
}

bool same_bank(const explain::TableBank& a, const explain::TableBank& b) {
  // Compares f0, the tables and factored, but not the grids or the reference measure.
  return a.f0 == b.f0 && a.tables == b.tables && a.factored == b.factored;
}

struct RowsFixture {
  std::vector<std::vector<std::uint32_t>> cells;
  std::vector<double> h;
};

RowsFixture rows() {
  RowsFixture r;
  r.cells.resize(2);
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    // Cells start at 1, so cell 0, which the last test calls the missing cell, never receives a
    // row. Raw 0 uses cells 1 to 4 and raw 1 uses cells 1 to 2.
    r.cells[0].push_back(1 + rng() % 4);
    r.cells[1].push_back(1 + rng() % 2);
    r.h.push_back(0.5 + (rng() % 4) * 0.25);
  }
  return r;
}

// The raw score of every cell pair of the two features.
std::vector<double> scores(const explain::TableBank& bank) {
  std::vector<double> out;
  for (std::uint32_t a = 0; a < 5; ++a) {
    for (std::uint32_t b = 0; b < 3; ++b) {
      const std::vector<std::uint32_t> x = {a, b};
      double s = bank.f0;
      for (const auto& t : bank.tables) s += t.eval(x).value();
      out.push_back(s);
    }
  }
  return out;
}

TEST(RepairBank, RepairsWrongWayStepsAndKeepsTheRest) {
  const auto bank = wrong_way_bank();
  const auto r = rows();
  const std::vector<MonotoneSign> signs = {{FeatureId{0}, true}};
  NR_ASSERT_OK_AND_ASSIGN(auto out, repair_bank_with_cap(bank, signs, RepairRows{r.cells, r.h}));
  const auto& [repaired, report] = out;
  // A repair was needed, so the report is not certified. Only the pair table is clipped, while the
  // main effect of raw 0 is refitted without being listed as clipped.
  EXPECT_FALSE(report.certified);
  ASSERT_EQ(report.features.size(), 1u);
  const FeatureReport& f = report.features[0];
  EXPECT_LT(f.worst_step_before, -1e-9);
  EXPECT_GE(f.worst_step_after, -1e-9);
  EXPECT_EQ(f.tables, (std::vector<std::vector<std::uint32_t>>{{0}, {0, 1}}));
  EXPECT_EQ(f.clipped, (std::vector<std::vector<std::uint32_t>>{{0, 1}}));
  EXPECT_GT(f.clip_change, 0.0);
  EXPECT_EQ(f.certificate, "exact");

  // Every cell of raw 1: the total along raw 0's interval cells never falls.
  const auto s = scores(repaired);
  for (std::uint32_t b = 0; b < 3; ++b) {
    // a starts at 1, so only the steps between occupied cells 1 to 4 are checked, in every cell of
    // raw 1.
    for (std::uint32_t a = 1; a + 1 < 5; ++a) EXPECT_GE(s[(a + 1) * 3 + b] - s[a * 3 + b], -1e-9) << a << "," << b;
  }
  // A second repair finds nothing to do.
  NR_ASSERT_OK_AND_ASSIGN(auto again, repair_bank_with_cap(repaired, signs, RepairRows{r.cells, r.h}));
  // Repairing the repaired bank certifies it and changes nothing, so the worst step is the same
  // before and after.
  EXPECT_TRUE(again.second.certified);
  EXPECT_TRUE(same_bank(again.first, repaired));
  EXPECT_EQ(again.second.features[0].worst_step_before, again.second.features[0].worst_step_after);
}

TEST(RepairBank, CertifiedCasesComeBackUnchanged) {
  const auto bank = wrong_way_bank();
  const auto r = rows();
  // No constraint, and a constraint on a feature that no table holds.
  for (const std::vector<MonotoneSign>& signs :
       {std::vector<MonotoneSign>{}, std::vector<MonotoneSign>{{FeatureId{7}, true}}}) {
    NR_ASSERT_OK_AND_ASSIGN(auto out, repair_bank_with_cap(bank, signs, RepairRows{r.cells, r.h}));
    EXPECT_TRUE(out.second.certified);
    EXPECT_TRUE(same_bank(out.first, bank));
    NR_ASSERT_OK_AND_ASSIGN(const std::string text, serialize::monotone_report_json(out.second));
    if (signs.empty()) {
      EXPECT_EQ(text, R"({"features":[],"certified":true})");
    } else {
      EXPECT_EQ(text,
                R"({"features":[{"feature":7,"sign":1,"tables":[],"certificate":"exact","worst_step_before":0.0,)"
                R"("worst_step_after":0.0,"main_change":0.0,"clipped":[],"clip_change":0.0}],"certified":true})");
    }
  }
}

// Both are how the caller built the model, not faults of the repair: they
// are refused as input, also when nothing steps the wrong way.
TEST(RepairBank, RefusesFeaturesWithoutAnUnbandedMainEffect) {
  const auto r = rows();
  const std::vector<MonotoneSign> signs = {{FeatureId{0}, true}};
  auto no_main = wrong_way_bank();
  // Erasing the first table removes raw 0's main effect while the pair table still holds raw 0.
  no_main.tables.erase(no_main.tables.begin());
  EXPECT_TRUE(IsNrError(repair_bank_with_cap(no_main, signs, RepairRows{r.cells, r.h}), ErrorKind::InvalidInput,
                        "invalid input: monotone repair: constrained feature 0 has interactions but no main effect; "
                        "keep its main effect (keep-set entry [0]) or drop its constraint"));

  auto banded = wrong_way_bank();
  // The pair table is dropped and raw 0's main effect is banded, mapping its 5 cells onto 3 bands.
  // The bank is still refused, even with no interaction left.
  banded.tables.pop_back();
  EffectTable& main = banded.tables[0];
  main.axes[0].cells = 3;
  main.axes[0].band_of = std::vector<std::uint32_t>{0, 1, 1, 2, 2};
  main.values = Tensor::from_vec(std::vector<std::size_t>{3}, {0, -0.1, 0.1}).value();
  main.support = Tensor::from_vec(std::vector<std::size_t>{3}, {1, 8, 8}).value();
  EXPECT_TRUE(IsNrError(repair_bank_with_cap(banded, signs, RepairRows{r.cells, r.h}), ErrorKind::InvalidInput,
                        "invalid input: monotone repair: the main effect of constrained feature 0 is banded; "
                        "enforce the constraint before banding, or drop it"));
}

TEST(RepairBank, MainOnlyRepairRecentresIntoTheIntercept) {
  auto bank = wrong_way_bank();
  bank.tables.pop_back();  // no interaction: the isotonic fits alone repair it
  // Over the occupied cells 1 to 4 the main effect reads 0.3, -0.1, 0.1, -0.3, which falls twice.
  // With no interaction the fit alone repairs it, so nothing is clipped.
  bank.tables[0] = table({0}, {0.2, 0.3, -0.1, 0.1, -0.3}, {1, 4, 4, 4, 4});
  const auto r = rows();
  const std::vector<MonotoneSign> signs = {{FeatureId{0}, true}};
  NR_ASSERT_OK_AND_ASSIGN(auto out, repair_bank_with_cap(bank, signs, RepairRows{r.cells, r.h}));
  const std::vector<double> main = out.first.tables[0].values.dense_values().value();
  for (std::size_t c = 1; c + 1 < main.size(); ++c) EXPECT_GE(main[c + 1] - main[c], -1e-12);
  EXPECT_TRUE(out.second.features[0].clipped.empty());
  EXPECT_GT(out.second.features[0].main_change, 0.0);
  // The missing cell moves only by the re-centring mean, which f0 absorbs.
  EXPECT_DOUBLE_EQ(main[0] + out.first.f0, 0.2 + bank.f0);
}

}  // namespace
}  // namespace norva::monotone
