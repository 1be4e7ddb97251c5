/*
 * Tests measure_joint_variance, which sets each table's variance and the bank's joint_total from a
 * binned row sample, optionally weighted by per-row mass. random_case builds tables {0}, {0,1} and
 * {1} on fixture grids of 4 and 3 cells, with random row bins. The first test recomputes each
 * variance with a two-pass weighted formula and checks that sobol shares are table variance over
 * the joint total. The second test checks the mass refusals, that a failed call leaves the bank
 * unchanged, and that zero-mass rows are skipped.
 */
#include "core/joint/joint_variance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/explain/bank_readouts.hpp"
#include "tests/cpp/joint/joint_fixtures.hpp"

namespace norva::joint {
namespace {

using explain::TableBank;
using testing::plain_axis;
using testing::random_table;

// Two numeric raw features binned on the merged grids themselves (model bin
// = merged cell), tables {0}, {0,1}, {1}.
struct Case {
  // The bank is filled with tables by random_case; the variances start unmeasured.
  TableBank bank;
  // The rows are binned on the bank's own merged grids, so a row's bin is the table cell it reads.
  data::BinnedMatrix rows;
};

Case random_case(std::uint64_t seed, std::uint32_t n) {
  std::mt19937_64 rng(seed);
  Case c;
  // The grid extents 4 and 3 match the table axes plain_axis(0, 4) and plain_axis(1, 3).
  c.bank.merged_grids = testing::grids_for({4, 3});
  c.bank.w = explain::RefMeasure::joint();
  c.bank.tables.push_back(random_table({plain_axis(0, 4)}, rng));
  c.bank.tables.push_back(random_table({plain_axis(0, 4), plain_axis(1, 3)}, rng));
  c.bank.tables.push_back(random_table({plain_axis(1, 3)}, rng));
  c.rows.grids = c.bank.merged_grids;
  c.rows.provenance = {AxisProvenance{FeatureId{0}, AxisKind::numeric()},
                       AxisProvenance{FeatureId{1}, AxisKind::numeric()}};
  c.rows.n_rows = n;
  // There is one uint8 bin column per raw feature, with draws in 0..3 and 0..2.
  c.rows.columns.assign(2, std::vector<std::uint8_t>(n));
  for (std::uint32_t r = 0; r < n; ++r) {
    c.rows.columns[0][r] = static_cast<std::uint8_t>(rng() % 4);
    c.rows.columns[1][r] = static_cast<std::uint8_t>(rng() % 3);
  }
  return c;
}

// Two-pass weighted variance.
double weighted_variance(const std::vector<double>& x, const std::vector<double>& w) {
  double sw = 0.0, mean = 0.0, var = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) sw += w[i];
  // Each term is divided by the total weight, giving the weighted mean. For x = {1, 3} and w = {1,
  // 1} this gives mean 2, and the next line gives variance 1.
  for (std::size_t i = 0; i < x.size(); ++i) mean += w[i] * x[i] / sw;
  for (std::size_t i = 0; i < x.size(); ++i) var += w[i] * (x[i] - mean) * (x[i] - mean) / sw;
  return var;
}

TEST(MeasureJointVariance, MatchesTwoPassWeightedVariance) {
  for (const bool weighted : {false, true}) {
    // Each arm uses its own seed, so the two arms test different banks.
    Case c = random_case(weighted ? 2 : 1, 500);
    std::vector<float> mass(c.rows.n_rows, 1.0f);
    std::mt19937_64 rng(4);
    if (weighted) {
      // About one row in five has zero mass. Each other row has k/37 for k in 0..99, which can
      // also be zero.
      for (float& m : mass) m = rng() % 5 == 0 ? 0.0f : static_cast<float>(rng() % 100) / 37.0f;
    }
    std::optional<std::span<const float>> view;
    if (weighted) view = std::span<const float>(mass);
    // The bank is updated in place. The unweighted arm passes no mass, which should match unit
    // weights.
    ASSERT_TRUE(measure_joint_variance(c.bank, {}, c.rows, view).ok());
    std::vector<double> w(mass.begin(), mass.end());
    std::vector<std::vector<double>> per(3, std::vector<double>(c.rows.n_rows));
    std::vector<double> sum(c.rows.n_rows, 0.0);
    for (std::uint32_t r = 0; r < c.rows.n_rows; ++r) {
      const std::vector<std::uint32_t> cells{c.rows.columns[0][r], c.rows.columns[1][r]};
      for (std::size_t k = 0; k < 3; ++k) {
        per[k][r] = *c.bank.tables[k].eval(cells);
        sum[r] += per[k][r];
      }
    }
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(c.bank.tables[k].variance, weighted_variance(per[k], w), 1e-12);
    ASSERT_TRUE(c.bank.joint_total.has_value());
    EXPECT_NEAR(*c.bank.joint_total, weighted_variance(sum, w), 1e-12);
    for (const auto& [u, share] : explain::sobol(c.bank)) {
      const auto it = std::find_if(c.bank.tables.begin(), c.bank.tables.end(), [&](const auto& t) { return t.u == u; });
      // Exact equality is expected, so sobol's share must be exactly the stored table variance
      // divided by the stored joint total.
      EXPECT_EQ(share, it->variance / *c.bank.joint_total);
    }
  }
}

TEST(MeasureJointVariance, MassEdgesAndFailuresLeaveTheBankUnchanged) {
  Case c = random_case(3, 4);
  // No shares are reported before joint_total is set.
  EXPECT_TRUE(explain::sobol(c.bank).empty());  // not measured yet
  const TableBank before = c.bank;
  auto unchanged = [&] {
    EXPECT_EQ(c.bank.tables, before.tables);
    EXPECT_FALSE(c.bank.joint_total.has_value());
  };
  const std::vector<float> zeros(4, 0.0f);
  Status s = measure_joint_variance(c.bank, {}, c.rows, std::span<const float>(zeros));
  ASSERT_FALSE(s.ok());
  // Mass that is all zero is refused outright, since no row has positive weight.
  EXPECT_EQ(s.error().message(), "joint variance needs positive finite row mass");
  unchanged();
  const std::vector<float> short_mass(3, 1.0f);
  s = measure_joint_variance(c.bank, {}, c.rows, std::span<const float>(short_mass));
  // A length mismatch is reported with both lengths.
  EXPECT_EQ(s.error().message(), "joint variance mass len 3 != n_rows 4");
  const std::vector<float> negative{1.0f, -1.0f, 1.0f, 1.0f};
  s = measure_joint_variance(c.bank, {}, c.rows, std::span<const float>(negative));
  // The first bad row is named by index, along with its value.
  EXPECT_EQ(s.error().message(), "joint variance mass row 1 must be finite and >= 0, got -1");
  unchanged();
  // A zero-mass row is never read, even one whose bin has no merged cell.
  c.rows.columns[0][2] = 200;
  const std::vector<float> one{0.0f, 0.0f, 0.0f, 2.5f};
  ASSERT_TRUE(measure_joint_variance(c.bank, {}, c.rows, std::span<const float>(one)).ok());
  // With only one row of positive mass, every value equals its own mean, so each variance and the
  // joint total are 0.
  for (const auto& t : c.bank.tables) EXPECT_EQ(t.variance, 0.0);
  EXPECT_EQ(c.bank.joint_total, 0.0);
}

}  // namespace
}  // namespace norva::joint
