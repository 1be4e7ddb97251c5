/*
 * Tests rejoint, which returns a re-projected copy of a table bank under the joint reference
 * measure, and its helpers solve_gaussian_elimination, positive_mass_cells and get_s. random_bank
 * builds three raw features with main tables and pair tables {0,1} and {1,2}; the marginal helper
 * normalises a main table's support into weights. The tests check that every cell's total score is
 * kept, that main tables come back centred with their second moment as variance, and that the pair
 * solution meets stationarity conditions recomputed here. They also cover zero-support fallbacks,
 * pass-through of order-3 tables, refusals and their order, and the index helpers.
 */
#include "core/joint/rejoint.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/cpp/joint/joint_fixtures.hpp"

namespace norva::joint {
namespace {

using explain::EffectTable;
using explain::FeatureSet;
using explain::TableBank;
using testing::bank_value;
using testing::plain_axis;
using testing::random_table;

// Grids are compared only by count, which is enough to show the input bank was not rewritten.
bool same_bank(const TableBank& a, const TableBank& b) {
  return a.f0 == b.f0 && a.tables == b.tables && a.w == b.w && a.factored == b.factored &&
         a.joint_total == b.joint_total && a.merged_grids.size() == b.merged_grids.size();
}

// Raw features 0 (4 cells), 1 (3 cells), 2 (5 cells); pairs {0,1} and {1,2}.
TableBank random_bank(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  TableBank bank;
  bank.f0 = 0.25;
  // The input uses an exposure-marginals measure, so a result tagged Joint shows that rejoint
  // replaced it.
  bank.w = explain::RefMeasure::exposure_marginals(0.001f);
  bank.merged_grids = testing::grids_for({4, 3, 5});
  bank.tables.push_back(random_table({plain_axis(0, 4)}, rng));
  bank.tables.push_back(random_table({plain_axis(0, 4), plain_axis(1, 3)}, rng));
  bank.tables.push_back(random_table({plain_axis(1, 3)}, rng));
  bank.tables.push_back(random_table({plain_axis(1, 3), plain_axis(2, 5)}, rng));
  bank.tables.push_back(random_table({plain_axis(2, 5)}, rng));
  // A band on table 0 lets the test check that re-projected mains drop their bands.
  bank.tables[0].se_band = explain::SeBand{bank.tables[0].values};
  return bank;
}

// The support is scaled to sum to 1, so {1, 3} becomes {0.25, 0.75}. These are the w_i and w_j
// used below.
std::vector<double> marginal(const EffectTable& main) {
  std::vector<double> m = *main.support.dense_values();
  double s = 0.0;
  for (double x : m) s += x;
  for (double& x : m) x /= s;
  return m;
}

// Every row's score is kept, main tables come back centred under their
// marginals, and pair tables carry the variance of their residual.
TEST(Rejoint, ScoresKeptAndMainsCentred) {
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    const TableBank bank = random_bank(seed);
    const TableBank copy = bank;
    // The first value is the ridge and the second is the floor, in the order the refusal messages
    // check them.
    const Result<TableBank> out = rejoint(bank, JointOptions{0.001, 1e-6});
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_TRUE(same_bank(bank, copy));  // input untouched
    EXPECT_EQ(out->w.tag, explain::RefMeasure::Tag::Joint);
    // The joint total is cleared, since the variances must be measured again under the new
    // measure.
    EXPECT_FALSE(out->joint_total.has_value());
    // All 4 × 3 × 5 = 60 cell combinations are checked, so no row's score can shift.
    for (std::uint32_t a = 0; a < 4; ++a) {
      for (std::uint32_t b = 0; b < 3; ++b) {
        for (std::uint32_t c = 0; c < 5; ++c) {
          const std::vector<std::uint32_t> cells{a, b, c};
          EXPECT_NEAR(bank_value(*out, cells), bank_value(bank, cells), 1e-12);
        }
      }
    }
    // The order-1 tables sit at indices 0, 2 and 4 of random_bank.
    for (const std::size_t k : {0u, 2u, 4u}) {
      const std::vector<double> w = marginal(bank.tables[k]);
      const std::vector<double> v = *out->tables[k].values.dense_values();
      double mean = 0.0, var = 0.0;
      for (std::size_t a = 0; a < w.size(); ++a) mean += w[a] * v[a];
      // This is the weighted second moment. With the mean at 0 it is the variance the table must
      // carry.
      for (std::size_t a = 0; a < w.size(); ++a) var += w[a] * v[a] * v[a];
      EXPECT_NEAR(mean, 0.0, 1e-12);
      EXPECT_NEAR(out->tables[k].variance, var, 1e-12);
      EXPECT_FALSE(out->tables[k].se_band.has_value());
    }
  }
}

// The pair solution against the optimality conditions of the stated
// problem, recomputed here from the supports: with R = Y − Y' = d + g + h,
// the constraints give d + h[b] = Σ_a w_i R, d + g[a] = Σ_b w_j R, and the
// stationarity of g, h, d must hold with one multiplier per constraint.
TEST(Rejoint, PairSolutionMeetsOptimalityConditions) {
  for (std::uint64_t seed = 11; seed <= 16; ++seed) {
    for (const double ridge : {0.0, 0.001, 0.5}) {
      const double floor = 1e-6;
      const TableBank bank = random_bank(seed);
      const Result<TableBank> out = rejoint(bank, JointOptions{ridge, floor});
      ASSERT_TRUE(out.ok()) << out.error().message();
      const EffectTable& pair = bank.tables[1];  // {0, 1}
      const std::vector<double> wi = marginal(bank.tables[0]), wj = marginal(bank.tables[2]);
      const std::size_t mi = wi.size(), mj = wj.size();
      const std::vector<double> y = *pair.values.dense_values();
      const std::vector<double> y2 = *out->tables[1].values.dense_values();
      const std::vector<double> s = *pair.support.dense_values();
      double total = 0.0;
      for (double x : s) total += x;
      std::vector<double> w(mi * mj);
      double wsum = 0.0;
      for (std::size_t a = 0; a < mi; ++a) {
        for (std::size_t b = 0; b < mj; ++b) {
          // The floor times the product of the marginals keeps zero-support cells weighted
          // wherever both marginals are positive. The support share adds the observed mass.
          w[a * mj + b] = floor * wi[a] * wj[b] + s[a * mj + b] / total;
          wsum += w[a * mj + b];
        }
      }
      for (double& x : w) x /= wsum;
      std::vector<double> r(mi * mj);
      // r is what left the pair table. It must be absorbed by d and the main tables for the scores
      // to be kept.
      for (std::size_t k = 0; k < r.size(); ++k) r[k] = y[k] - y2[k];
      double d = 0.0;
      std::vector<double> g(mi, 0.0), h(mj, 0.0);
      for (std::size_t a = 0; a < mi; ++a)
        for (std::size_t b = 0; b < mj; ++b) d += wi[a] * wj[b] * r[a * mj + b];
      for (std::size_t a = 0; a < mi; ++a) {
        for (std::size_t b = 0; b < mj; ++b) g[a] += wj[b] * r[a * mj + b];
        // Subtracting d makes g centred: the sum over a of w_i g[a] equals d − d = 0. The same
        // holds for h below.
        g[a] -= d;
      }
      for (std::size_t b = 0; b < mj; ++b) {
        for (std::size_t a = 0; a < mi; ++a) h[b] += wi[a] * r[a * mj + b];
        h[b] -= d;
      }
      // R is exactly additive.
      for (std::size_t a = 0; a < mi; ++a)
        for (std::size_t b = 0; b < mj; ++b) EXPECT_NEAR(r[a * mj + b], d + g[a] + h[b], 1e-10);
      // Given the additivity check above, res is the re-projected pair table.
      auto res = [&](std::size_t a, std::size_t b) { return y[a * mj + b] - d - g[a] - h[b]; };
      // d: Σ W res = 0 over positive-weight cells; g: (Σ_b W res − ridge w g) / w equal across a.
      double dsum = 0.0;
      std::vector<double> lam_i, lam_j;
      for (std::size_t a = 0; a < mi; ++a) {
        // A row with zero marginal must get no main adjustment and takes no multiplier.
        if (!(wi[a] > 0.0)) {
          EXPECT_NEAR(g[a], 0.0, 1e-12);
          continue;
        }
        double ga = 0.0;
        for (std::size_t b = 0; b < mj; ++b) {
          if (!(wj[b] > 0.0)) continue;
          ga += w[a * mj + b] * res(a, b);
          dsum += w[a * mj + b] * res(a, b);
        }
        // There is one multiplier per row with positive weight; stationarity requires these to be
        // equal across rows.
        lam_i.push_back((ga - ridge * wi[a] * g[a]) / wi[a]);
      }
      for (std::size_t b = 0; b < mj; ++b) {
        if (!(wj[b] > 0.0)) continue;
        double hb = 0.0;
        for (std::size_t a = 0; a < mi; ++a) {
          if (wi[a] > 0.0) hb += w[a * mj + b] * res(a, b);
        }
        lam_j.push_back((hb - ridge * wj[b] * h[b]) / wj[b]);
      }
      // The d condition: the W-weighted sum of the new pair over positive-weight cells is zero.
      EXPECT_NEAR(dsum, 0.0, 1e-10);
      for (double l : lam_i) EXPECT_NEAR(l, lam_i.front(), 1e-9);
      for (double l : lam_j) EXPECT_NEAR(l, lam_j.front(), 1e-9);
    }
  }
}

// With main 0 and pair {0,1} given all-zero supports, the re-projection still succeeds. Main 0
// comes back centred under uniform weights of 1/4 per cell.
TEST(Rejoint, ZeroSupportsFallBackToUniformAndProductWeights) {
  TableBank bank = random_bank(3);
  bank.tables[0].support = *explain::Tensor::try_zeros(std::vector<std::size_t>{4});
  bank.tables[1].support = *explain::Tensor::try_zeros(std::vector<std::size_t>{4, 3});
  const Result<TableBank> out = rejoint(bank, JointOptions{});
  ASSERT_TRUE(out.ok()) << out.error().message();
  const std::vector<double> v = *out->tables[0].values.dense_values();
  double mean = 0.0;
  for (double x : v) mean += x / 4.0;
  EXPECT_NEAR(mean, 0.0, 1e-12);
}

// A bank with no tables keeps f0 and is still tagged Joint.
TEST(Rejoint, BankWithoutPairsOrTables) {
  TableBank empty;
  empty.f0 = 1.5;
  const Result<TableBank> e = rejoint(empty, JointOptions{});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->f0, 1.5);
  EXPECT_EQ(e->w.tag, explain::RefMeasure::Tag::Joint);

  std::mt19937_64 rng(5);
  TableBank mains;
  mains.merged_grids = testing::grids_for({4});
  // With a main table and no pair, each cell's total score is unchanged.
  mains.tables.push_back(random_table({plain_axis(0, 4)}, rng));
  const Result<TableBank> m = rejoint(mains, JointOptions{});
  ASSERT_TRUE(m.ok());
  for (std::uint32_t a = 0; a < 4; ++a) {
    const std::vector<std::uint32_t> cells{a};
    EXPECT_NEAR(bank_value(*m, cells), bank_value(mains, cells), 1e-12);
  }
}

TEST(Rejoint, HigherOrderTablesPassThrough) {
  std::mt19937_64 rng(9);
  TableBank bank = random_bank(9);
  // An order-3 table is returned exactly as given.
  bank.tables.push_back(random_table({plain_axis(0, 4), plain_axis(1, 3), plain_axis(2, 5)}, rng));
  const Result<TableBank> out = rejoint(bank, JointOptions{});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->tables.back(), bank.tables.back());
}

TEST(Rejoint, Refusals) {
  const TableBank bank = random_bank(1);
  struct Case {
    JointOptions o;
    const char* message;
  };
  const double inf = INFINITY;
  // The ridge is checked before the floor, so {-1, NaN} reports the ridge.
  for (const Case& c : {Case{{NAN, 0.0}, "JointOptions ridge must be finite and >= 0"},
                        Case{{-1.0, NAN}, "JointOptions ridge must be finite and >= 0"},
                        Case{{0.0, inf}, "JointOptions floor must be finite and >= 0"},
                        Case{{0.0, -1e-9}, "JointOptions floor must be finite and >= 0"}}) {
    const Result<TableBank> r = rejoint(bank, c.o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidConfig);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Negative zero passes the >= 0 checks.
  EXPECT_TRUE(rejoint(bank, JointOptions{-0.0, -0.0}).ok());

  TableBank banded = bank;
  // A band is set on the second axis of pair {1,2}.
  banded.tables[3].axes[1].band_of = std::vector<std::uint32_t>{0, 1, 1, 2, 2};
  // Invalid options are refused before the band is seen.
  const Result<TableBank> b = rejoint(banded, JointOptions{NAN, 0.0});
  ASSERT_FALSE(b.ok());  // options first
  const Result<TableBank> b2 = rejoint(banded, JointOptions{});
  ASSERT_FALSE(b2.ok());
  EXPECT_EQ(b2.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(b2.error().message(),
            "the joint-measure ledger does not yet support banded tables; export under a product measure, or fit "
            "with band_tolerance=None");

  TableBank orphan = bank;
  // With raw 1's main removed, the first pair, {0,1}, is reported as having no order-1 table for
  // feature 1.
  orphan.tables.erase(orphan.tables.begin() + 2);  // drop the main table of raw 1
  const Result<TableBank> o = rejoint(orphan, JointOptions{});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(o.error().message(),
            "order-2 table FeatureSet([FeatureId(0), FeatureId(1)]) contains feature FeatureId(1) with no order-1 "
            "table in bank");

  TableBank mismatch = bank;
  // Main 0 now has 5 cells against the pair's 4, so the pair's extents (4, 3) clash with the
  // marginal extents (5, 3).
  mismatch.tables[0].support = *explain::Tensor::try_zeros(std::vector<std::size_t>{5});
  const Result<TableBank> s = rejoint(mismatch, JointOptions{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(s.error().message(),
            "table FeatureSet([FeatureId(0), FeatureId(1)]) shape (4, 3) does not match marginal extents (5, 3)");
}

TEST(SolveGaussianElimination, PivotsAndSingularity) {
  const FeatureSet u{FeatureId{0}, FeatureId{1}};
  std::vector<double> rhs{1.0, 2.0};
  // The first pivot is zero, so a row swap is needed. 2x = 2 and y = 1 give (1, 1).
  const Result<std::vector<double>> x = solve_gaussian_elimination({{0.0, 1.0}, {2.0, 0.0}}, rhs, u);
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(*x, (std::vector<double>{1.0, 1.0}));

  std::vector<double> rhs2{1.0, 2.0};
  // The second row is twice the first, so the system is singular and the message names the table's
  // FeatureSet.
  const Result<std::vector<double>> s = solve_gaussian_elimination({{1.0, 2.0}, {2.0, 4.0}}, rhs2, u);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "joint projection singular for table FeatureSet([FeatureId(0), FeatureId(1)])");

  std::vector<double> rhs3{1.0};
  // One right-hand value for a 2 × 2 matrix is a shape mismatch.
  const Result<std::vector<double>> m = solve_gaussian_elimination({{1.0, 0.0}, {0.0, 1.0}}, rhs3, u);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(m.error().message(), "matrix and rhs dimension mismatch");
}

TEST(JointIndexFilters, PositiveMassCellsAndGetS) {
  const std::vector<double> mass{0.2, 0.0, NAN, 0.8};
  // The cases show indices in [begin, end) with mass strictly positive, with end clipped to the
  // length. Index 1 (0.0) and index 2 (NaN) are never returned.
  EXPECT_EQ(positive_mass_cells(mass, 0, 4), (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(positive_mass_cells(mass, 1, 6), (std::vector<std::size_t>{3}));
  EXPECT_TRUE(positive_mass_cells(mass, 1, 3).empty());

  const std::vector<double> w{1, 2, 3, 4, 5, 6};
  // The cases read w as rows of length 3, so (1, 2) is w[1 * 3 + 2] = w[5] = 6. (2, 0) is index 6,
  // which is out of bounds, and a row length of SIZE_MAX overflows the index.
  EXPECT_EQ(*get_s(w, 3, 1, 2), 6.0);
  EXPECT_EQ(get_s(w, 3, 2, 0).error().message(), "cell coordinate index out of bounds");
  EXPECT_EQ(get_s(w, SIZE_MAX, 2, 0).error().message(), "cell coordinate index overflow");
}

}  // namespace
}  // namespace norva::joint
