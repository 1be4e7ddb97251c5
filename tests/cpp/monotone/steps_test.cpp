/*
 * Tests the monotone-repair helpers on hand-built table banks: line enumeration over a tensor
 * shape, merged-cell to axis coordinate maps, per-family step extraction from main, interaction
 * and factored effects, the envelope that joins member floors, cell weights for the repair, and
 * projection along a constrained axis. The fixtures use a grid where raw 0 has two borders and
 * four merged cells, which gives two steps. The rule is that step k compares cell k+2 with cell
 * k+1, so cell 0 never enters a step. Every expected number in the tests can be traced by hand
 * from the values written in the fixtures.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/monotone/cell_weights.hpp"
#include "core/monotone/envelope.hpp"
#include "core/monotone/family.hpp"
#include "core/monotone/pava.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::monotone {
namespace {

using explain::AxisId;
using explain::EffectTable;
using explain::FeatureSet;
using explain::Tensor;

// Builds an AxisId. With no band map the axis cells are the merged cells themselves. With a band
// map, merged cell i reads band band_of[i] on the table.
AxisId axis(std::uint32_t raw, std::uint32_t cells, std::optional<std::vector<std::uint32_t>> bands = std::nullopt) {
  AxisId a;
  a.raw = raw;
  a.cells = cells;
  a.band_of = std::move(bands);
  return a;
}

// Builds an EffectTable with one tensor dimension per axis, sized by that axis's cells. The flat
// values are read with the first axis outermost: in small_bank's (0, 1) table each written row is
// one raw-0 cell across three raw-1 cells. The support tensor is zeros of the same shape.
EffectTable table(std::vector<std::uint32_t> ids, std::vector<AxisId> axes, std::vector<double> values) {
  EffectTable t;
  std::vector<FeatureId> f;
  std::vector<std::size_t> shape;
  for (const auto id : ids) f.push_back(FeatureId{id});
  for (const auto& a : axes) shape.push_back(a.cells);
  t.u = FeatureSet(f);
  t.axes = std::move(axes);
  t.values = Tensor::from_vec(shape, std::move(values)).value();
  t.support = Tensor::try_zeros(shape).value();
  return t;
}

// Raw 0 has four merged cells (two steps), raws 1 and 2 three cells each.
explain::TableBank small_bank() {
  explain::TableBank bank;
  // Each grid pairs its borders with a cell count. Here the count is two more than the borders
  // (two borders give four cells, none give three), and the same holds in factored_bank, where n -
  // 2 borders give n cells.
  bank.merged_grids = {{{0.f, 1.f}, 4, 0}, {{0.f}, 3, 0}, {{0.f}, 3, 0}};
  // Main table of raw 0. Increasing steps are v[2]-v[1] = 3-1 = 2 and v[3]-v[2] = 2-3 = -1.
  bank.tables.push_back(table({0}, {axis(0, 4)}, {0, 1, 3, 2}));
  bank.tables.push_back(table({1}, {axis(1, 3)}, {0, 0, 0}));
  // (0, 1): rows are raw 0's cells, columns raw 1's.
  bank.tables.push_back(table({0, 1}, {axis(0, 4), axis(1, 3)},
                              {0, 0, 0,  //
                               0, 1, 0,  //
                               0, 0, 2,  //
                               0, 3, 0}));
  // Tables sit at indexes 0 (main of raw 0), 1 (main of raw 1) and 2 (pair (0, 1)). Families refer
  // to them by these indexes.
  return bank;
}

// Family of raw 0 with main table 0 and interaction table 2. sign is +1 or -1 with the direction,
// and n_steps = 2 matches the four merged cells.
Family family_of_0(bool increasing = true) {
  Family f;
  f.feature = FeatureId{0};
  f.increasing = increasing;
  f.sign = increasing ? 1.0 : -1.0;
  f.main = 0;
  f.n_steps = 2;
  f.interactions = {2};
  return f;
}

TEST(LineBases, Shapes) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::uint64_t axis;
    std::vector<std::uint64_t> want;
  };
  // line_bases gives the flat offset where each line along the axis starts. For {2, 3} along axis
  // 1 the stride is 1 and lines start at 0 and 3. For {2, 3, 2} along axis 1 the starts are the
  // offsets whose axis-1 coordinate is 0: 0, 1, 6 and 7. A zero dimension gives no lines.
  const std::vector<Case> cases = {
      {{1, 3}, 1, {0}}, {{1, 3}, 0, {0, 1, 2}}, {{2, 3}, 1, {0, 3}}, {{2, 3, 2}, 1, {0, 1, 6, 7}}, {{2, 0}, 0, {}},
  };
  for (const auto& c : cases) {
    NR_ASSERT_OK_AND_ASSIGN(const auto got, line_bases(c.shape, c.axis));
    EXPECT_EQ(got, c.want);
  }
  // An axis index past the shape's rank is an Internal error, not an empty result.
  EXPECT_TRUE(test_support::IsNrError(line_bases(std::vector<std::uint64_t>{2}, 1), ErrorKind::Internal,
                                      "internal bug: monotone repair: line axis"));
}

TEST(CoordMap, PlainAndBanded) {
  NR_ASSERT_OK_AND_ASSIGN(const auto plain, coord_map(axis(0, 4), 4));
  EXPECT_EQ(plain, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  // Banded: each of the four merged cells reads its band on the three-cell axis.
  NR_ASSERT_OK_AND_ASSIGN(const auto banded, coord_map(axis(0, 3, std::vector<std::uint32_t>{0, 1, 1, 2}), 4));
  EXPECT_EQ(banded, (std::vector<std::uint64_t>{0, 1, 1, 2}));
  // A band map shorter than the merged cell count fails, because merged cells 2 and 3 have no
  // band.
  EXPECT_TRUE(test_support::IsNrError(coord_map(axis(0, 3, std::vector<std::uint32_t>{0, 1}), 4), ErrorKind::Internal,
                                      "internal bug: monotone repair: merged cell outside the band map"));
}

TEST(FamilySteps, MainAndDenseMember) {
  const auto bank = small_bank();
  NR_ASSERT_OK_AND_ASSIGN(const auto main, main_steps(bank.tables[0], family_of_0()));
  EXPECT_EQ(main, (std::vector<double>{2, -1}));
  NR_ASSERT_OK_AND_ASSIGN(const auto down, main_steps(bank.tables[0], family_of_0(false)));
  // Decreasing families negate the steps, so that a negative step always means a violation.
  EXPECT_EQ(down, (std::vector<double>{-2, 1}));

  NR_ASSERT_OK_AND_ASSIGN(const auto steps, family_steps(family_of_0(), bank));
  ASSERT_EQ(steps.size(), 1u);
  const Steps& s = steps[0];
  EXPECT_EQ(s.partners, (std::vector<FeatureId>{FeatureId{1}}));
  EXPECT_EQ(s.partner_dims, (std::vector<std::uint64_t>{3}));
  // Step k on line l (raw 1 cell l): v[k + 2][l] - v[k + 1][l].
  EXPECT_EQ(*s.steps, (std::vector<double>{0, -1, 2, 0, 3, -2}));
  // Each floor is the minimum of its step over all lines.
  EXPECT_EQ(s.floor, (std::vector<double>{-1, -2}));
  EXPECT_EQ(s.eval_cost, 1u);
}

TEST(FamilySteps, BandedAxisAndNan) {
  auto bank = small_bank();
  // Merged cells 1 and 2 share band 1 on the constrained axis.
  bank.tables[2] = table({0, 1}, {axis(0, 3, std::vector<std::uint32_t>{0, 1, 1, 2}), axis(1, 3)},
                         {0, 0, 0, 5, 1, std::numeric_limits<double>::quiet_NaN(), 4, 4, 4});
  NR_ASSERT_OK_AND_ASSIGN(const auto steps, family_steps(family_of_0(), bank));
  EXPECT_EQ(steps[0].floor[0], 0.0);
  EXPECT_EQ((std::vector<double>((*steps[0].steps).begin(), (*steps[0].steps).begin() + 3)),
            (std::vector<double>{0, 0, 0}));
  // Step 1 on lines 0, 1, 2: -1, 3, NaN; the NaN never lowers the floor.
  EXPECT_EQ(steps[0].floor[1], -1.0);
}

TEST(FamilySteps, FeatureWithoutStepsAndNoFiniteStep) {
  auto bank = small_bank();
  Family f = family_of_0();
  // With no steps there is nothing to minimise.
  f.n_steps = 0;
  NR_ASSERT_OK_AND_ASSIGN(const auto steps, family_steps(f, bank));
  EXPECT_TRUE(steps[0].floor.empty());
  NR_ASSERT_OK_AND_ASSIGN(const auto w, family_worst(f, bank));
  // The worst step of a family with no steps stays at +infinity.
  EXPECT_EQ(w.worst, std::numeric_limits<double>::infinity());
}

explain::FactoredEffect factored_012(std::uint16_t n) {
  explain::FactoredEffect e;
  e.u = FeatureSet({FeatureId{0}, FeatureId{1}, FeatureId{2}});
  // Three axes of n cells each, with uniform weights 1/n per cell.
  for (std::uint32_t r = 0; r < 3; ++r) e.axes.push_back(axis(r, n));
  e.per_axis_w.assign(3, std::vector<double>(n, 1.0 / n));
  for (int b = 0; b < 2; ++b) {
    explain::FactoredBox box;
    // The second box (b = 1) has every p value doubled.
    box.p = {1, -2, 0.5, 3, -1, 2, 0, -4};
    for (double& x : box.p) x *= b + 1;
    box.low.resize(3);
    for (std::uint32_t j = 0; j < 3; ++j) {
      box.low[j].resize(n);
      // Cell c is low while c < (b + 2 + j) % n. For n = 5 and b = 1 the thresholds on axes 0, 1
      // and 2 are 3, 4 and 0, so axis 2 then has no low cell.
      for (std::uint32_t c = 0; c < n; ++c) box.low[j][c] = c < (b + 2 + j) % n;
    }
    e.boxes.push_back(box);
  }
  return e;
}

explain::TableBank factored_bank(std::uint16_t n) {
  explain::TableBank bank;
  std::vector<float> borders(n - 2);
  for (std::size_t i = 0; i < borders.size(); ++i) borders[i] = static_cast<float>(i);
  bank.merged_grids.assign(3, data::BorderGrid{borders, n, 0});
  // The all-zero main table leaves the factored member as the only source of nonzero steps.
  bank.tables.push_back(table({0}, {axis(0, n)}, std::vector<double>(n, 0.0)));
  bank.factored.push_back(factored_012(n));
  return bank;
}

TEST(FamilySteps, FactoredExactAndBound) {
  for (const std::uint16_t n : {std::uint16_t{5}, std::uint16_t{255}}) {
    const auto bank = factored_bank(n);
    Family f;
    f.feature = FeatureId{0};
    f.n_steps = n - 2u;
    f.factored = {0};
    NR_ASSERT_OK_AND_ASSIGN(const auto steps, family_steps(f, bank));
    const Steps& s = steps[0];
    // The partners are raws 1 and 2, each with n cells.
    EXPECT_EQ(s.partner_dims, (std::vector<std::uint64_t>{n, n}));
    if (n == 5) {
      // Exact: every configuration evaluated; the floor is the true minimum.
      ASSERT_TRUE(s.steps.has_value());
      std::vector<std::uint32_t> cells(3, 0);
      // Brute force: for each step, take the minimum of eval(k+2, a, b) - eval(k+1, a, b) over all
      // 25 partner cells. A non-finite minimum is compared as 0.
      for (std::uint64_t k = 0; k < f.n_steps; ++k) {
        double lowest = std::numeric_limits<double>::infinity();
        for (std::uint32_t a = 0; a < n; ++a) {
          for (std::uint32_t b = 0; b < n; ++b) {
            cells = {static_cast<std::uint32_t>(k + 2), a, b};
            const double hi = bank.factored[0].eval(cells).value();
            cells[0] = static_cast<std::uint32_t>(k + 1);
            lowest = std::min(lowest, hi - bank.factored[0].eval(cells).value());
          }
        }
        EXPECT_DOUBLE_EQ(s.floor[k], std::isfinite(lowest) ? lowest : 0.0) << k;
      }
    } else {
      // 255 × 255 configurations × 253 steps × 2 boxes is past the exact budget.
      EXPECT_FALSE(s.steps.has_value());
      // Without evaluated steps the member keeps only a bound. The envelope built from it is then
      // marked inexact.
      EXPECT_EQ(s.eval_cost, 2u);
      NR_ASSERT_OK_AND_ASSIGN(const Envelope env, envelope(f.n_steps, steps));
      EXPECT_FALSE(env.exact);
    }
  }
}

// A member with one step whose three lines index raw 2's cells one to one. Its floor is the
// smallest step.
Steps shared_member(std::vector<double> steps) {
  Steps s;
  s.partners = {FeatureId{2}};
  s.partner_maps = {{0, 1, 2}};
  s.partner_dims = {3};
  s.floor = {*std::min_element(steps.begin(), steps.end())};
  s.steps = std::move(steps);
  return s;
}

TEST(Envelope, ComponentsExactAndBound) {
  // Sharing raw 2: the worst lines never coincide, so the joint minimum -1
  // is above the sum of floors -2.
  const std::vector<Steps> shared = {shared_member({-1, 0, 0}), shared_member({0, 0, -1})};
  NR_ASSERT_OK_AND_ASSIGN(const Envelope joint, envelope(1, shared));
  EXPECT_EQ(joint.values, (std::vector<double>{-1}));
  EXPECT_TRUE(joint.exact);

  auto disjoint = shared;
  // With partners that do not overlap, each member can reach its own floor at the same time. The
  // sum -2 is then exact.
  disjoint[1].partners = {FeatureId{3}};
  NR_ASSERT_OK_AND_ASSIGN(const Envelope apart, envelope(1, disjoint));
  EXPECT_EQ(apart.values, (std::vector<double>{-2}));
  EXPECT_TRUE(apart.exact);

  auto unknown = shared;
  // Without step values the envelope falls back to the sum of floors and is not exact.
  unknown[1].steps.reset();
  NR_ASSERT_OK_AND_ASSIGN(const Envelope bound, envelope(1, unknown));
  EXPECT_EQ(bound.values, (std::vector<double>{-2}));
  EXPECT_FALSE(bound.exact);

  // Two shared partners of 8000 cells each: 6.4e7 settings exceed the budget.
  auto huge = shared;
  for (auto& m : huge) {
    m.partners = {FeatureId{2}, FeatureId{3}};
    m.partner_maps.assign(2, std::vector<std::uint64_t>(8000, 0));
  }
  NR_ASSERT_OK_AND_ASSIGN(const Envelope over, envelope(1, huge));
  EXPECT_EQ(over.values, (std::vector<double>{-2}));
  EXPECT_FALSE(over.exact);

  auto nan = shared;
  // When every joint line is NaN no finite minimum exists, and the value is 0, even though member
  // 0's floor is still -1.
  nan[0].steps = std::vector<double>(3, std::numeric_limits<double>::quiet_NaN());
  NR_ASSERT_OK_AND_ASSIGN(const Envelope none, envelope(1, nan));
  EXPECT_EQ(none.values, (std::vector<double>{0}));

  // With no members each step gets 0 and the envelope is exact.
  NR_ASSERT_OK_AND_ASSIGN(const Envelope empty, envelope(2, std::vector<Steps>{}));
  EXPECT_EQ(empty.values, (std::vector<double>{0, 0}));
  EXPECT_TRUE(empty.exact);
}

TEST(FamilyWorst, MainPlusEnvelope) {
  const auto bank = small_bank();
  NR_ASSERT_OK_AND_ASSIGN(const auto w, family_worst(family_of_0(), bank));
  // main [2, -1] + floors [-1, -2]
  EXPECT_EQ(w.worst, -3.0);
  EXPECT_TRUE(w.exact);
}

TEST(CellWeights, PriorRowsAndFloors) {
  const auto bank = small_bank();
  const std::vector<std::vector<double>> ref = {{0.1, 0.2, 0.3, 0.4}, {0.5, 0.25, 0.25}, {1, 0, 0}};
  // cells is indexed [raw][row]: raw 0 puts rows 0, 1 and 2 in cells 1, 1 and 2.
  const std::vector<std::vector<std::uint32_t>> cells = {{1, 1, 2}, {0, 2, 2}, {0, 0, 0}};
  const std::vector<double> h = {1, 2, 3};
  NR_ASSERT_OK_AND_ASSIGN(const auto w, cell_weights(bank.tables[0], bank, ref, RepairRows{cells, h}, 6.0));
  // The prior is ref * total * 0.01 = ref * 0.06. The row weights add on top: cell 1 gets 1 + 2
  // and cell 2 gets 3.
  const std::vector<double> want = {0.1 * 0.06, 0.2 * 0.06 + 3, 0.3 * 0.06 + 3, 0.4 * 0.06};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(w[i], want[i]) << i;

  // A pair: the prior is the product of the marginals.
  NR_ASSERT_OK_AND_ASSIGN(const auto pair, cell_weights(bank.tables[2], bank, ref, RepairRows{cells, h}, 6.0));
  EXPECT_DOUBLE_EQ(pair[0 * 3 + 1], 0.1 * 0.25 * 0.06);
  // Row 1 sits at raw 0 cell 1 and raw 1 cell 2, so that cell adds its h = 2 to the product prior.
  EXPECT_DOUBLE_EQ(pair[1 * 3 + 2], 0.2 * 0.25 * 0.06 + 2);

  // No rows and a zero total: nothing positive, every weight is 1.
  NR_ASSERT_OK_AND_ASSIGN(const auto ones, cell_weights(bank.tables[0], bank, ref, RepairRows{cells, {}}, 0.0));
  EXPECT_EQ(ones, std::vector<double>(4, 1.0));

  // A negative row weight drives its cell below zero: it gets the floor.
  const std::vector<double> neg = {-5, 0, 0};
  NR_ASSERT_OK_AND_ASSIGN(const auto floored, cell_weights(bank.tables[0], bank, ref, RepairRows{cells, neg}, 1.0));
  // The floor is the cell's prior times 1e-6: 0.1 * 0.01 * 1.0 * 1e-6.
  EXPECT_DOUBLE_EQ(floored[1], 0.1 * 0.01 * 1e-6);

  // A banded axis gathers the reference mass of its merged cells.
  EffectTable banded = table({0}, {axis(0, 3, std::vector<std::uint32_t>{0, 1, 1, 2})}, {0, 0, 0});
  NR_ASSERT_OK_AND_ASSIGN(const auto b, cell_weights(banded, bank, ref, RepairRows{cells, {}}, 1.0));
  EXPECT_DOUBLE_EQ(b[1], (0.2 + 0.3) * 0.01);
}

TEST(ProjectAlong, LinesAndBands) {
  const auto bank = small_bank();
  const std::vector<double> values = bank.tables[2].values.dense_values().value();
  const std::vector<double> w(values.size(), 1.0);
  // One floor per step. A floor of 0 asks only for non-decreasing steps.
  const std::vector<std::optional<double>> floors = {0.0, 0.0};
  NR_ASSERT_OK_AND_ASSIGN(const auto out, project_along(bank.tables[2], values, w, FeatureId{0}, true, floors,
                                                        bank.merged_grids));
  // Line 1 (raw 1 cell 1) is [1, 0, 3] at cells 1..3 -> [0.5, 0.5, 3];
  // line 2 is [0, 2, 0] -> [0, 1, 1]; the missing row 0 is kept.
  EXPECT_EQ(out, (std::vector<double>{0, 0, 0, 0, 0.5, 0, 0, 0.5, 1, 0, 3, 1}));

  EffectTable banded = table({0, 1}, {axis(0, 3, std::vector<std::uint32_t>{0, 1, 1, 2}), axis(1, 3)},
                             {9, 9, 9, 4, 1, 0, 2, 2, 2});
  const std::vector<double> bv = banded.values.dense_values().value();
  // One step per band boundary, with merged step 1's floor.
  NR_ASSERT_OK_AND_ASSIGN(const auto bo, project_along(banded, bv, std::vector<double>(9, 1.0), FeatureId{0}, true,
                                                       std::vector<std::optional<double>>{std::nullopt, 1.0},
                                                       bank.merged_grids));
  // Per raw-1 line, bands 1 and 2 hold (4, 2), (1, 2) and (0, 2). Only the first breaks the floor
  // of 1: the pooled fit is a and a + 1 with 2a + 1 = 6, so the values are 2.5 and 3.5. Step 0 has
  // no floor because merged cells 1 and 2 share a band. Band 0 is left as it was.
  EXPECT_EQ(bo, (std::vector<double>{9, 9, 9, 2.5, 1, 0, 3.5, 2, 2}));
}

}  // namespace
}  // namespace norva::monotone
