/*
 * Checks shifted_pava, a weighted least-squares fit in which each gap between neighbours may carry
 * a floor. A present floor f[m] requires y[m+1] - y[m] >= f[m], or the mirrored rule when the fit
 * is decreasing. An absent floor leaves that gap free. The tests cover hand-worked cases, NaN
 * spreading, input errors, and random inputs compared with two reference fits defined in this
 * file: a brute-force enumeration and a plain isotonic regression.
 */
#include "core/monotone/pava.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::monotone {
namespace {

using test_support::IsNrError;
using Floors = std::vector<std::optional<double>>;
// An absent floor places no limit on its gap.
constexpr std::nullopt_t kAbsent = std::nullopt;

// f holds one entry per gap, so a case with n values has n - 1 floors.
struct PavaCase {
  const char* name;
  std::vector<double> v;
  std::vector<double> w;
  Floors f;
  bool increasing;
  std::vector<double> want;
};

TEST(ShiftedPava, WorkedCases) {
  // Worked example "shifted segment then free": floor 1 ties y1 = y0 + 1, and minimising (l-3)² +
  // (l+1-1)² gives l = 1.5, hence 1.5 and 2.5. The last gap is absent, so 2 stays. In "weighted
  // pool", (3·2 + 1·0)/4 = 1.5.
  const std::vector<PavaCase> cases = {
      {"pool to mean", {3, 1, 2}, {1, 1, 1}, {0.0, 0.0}, true, {2, 2, 2}},
      {"shifted segment then free", {3, 1, 2}, {1, 1, 1}, {1.0, kAbsent}, true, {1.5, 2.5, 2}},
      {"decreasing", {1, 3}, {1, 1}, {0.0}, false, {2, 2}},
      {"single value", {7}, {0.5}, {}, true, {7}},
      {"already monotone", {1, 2, 3}, {1, 2, 3}, {0.0, 0.0}, true, {1, 2, 3}},
      {"weighted pool", {2, 0}, {3, 1}, {0.0}, true, {1.5, 1.5}},
      {"empty", {}, {}, {}, true, {}},
  };
  for (const auto& c : cases) {
    NR_ASSERT_OK_AND_ASSIGN(const auto got, shifted_pava(c.v, c.w, c.f, c.increasing));
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]) << c.name << " at " << i;
  }
}

TEST(ShiftedPava, NanPoisonsItsSegmentOnly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Zero floors pool positions 0 to 2 with the NaN, which makes all three NaN. The absent third
  // floor cuts position 3 off from them.
  NR_ASSERT_OK_AND_ASSIGN(const auto v, shifted_pava(std::vector<double>{1, nan, 3, 0}, std::vector<double>{1, 1, 1, 1},
                                                     Floors{0.0, 0.0, kAbsent}, true));
  EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[1]) && std::isnan(v[2]));
  EXPECT_EQ(v[3], 0.0);
  // A NaN floor spreads to both positions it joins.
  NR_ASSERT_OK_AND_ASSIGN(const auto f, shifted_pava(std::vector<double>{1, 2}, std::vector<double>{1, 1}, Floors{nan}, true));
  EXPECT_TRUE(std::isnan(f[0]) && std::isnan(f[1]));
}

TEST(ShiftedPava, Errors) {
  // Three values need two floors, so one floor is a shape mismatch even when the weights match.
  const std::string shape = "shape mismatch: shifted_pava: 3 values, 3 weights, 1 floors";
  EXPECT_TRUE(IsNrError(shifted_pava(std::vector<double>{1, 2, 3}, std::vector<double>{1, 1, 1}, Floors{0.0}, true),
                        ErrorKind::ShapeMismatch, shape));
  EXPECT_TRUE(IsNrError(shifted_pava(std::vector<double>{1, 2}, std::vector<double>{1}, Floors{0.0}, true),
                        ErrorKind::ShapeMismatch, "shape mismatch: shifted_pava: 2 values, 1 weights, 1 floors"));
  const std::string bad = "invalid input: shifted_pava weights must be finite and positive";
  for (const double w : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(IsNrError(shifted_pava(std::vector<double>{1}, std::vector<double>{w}, Floors{}, true),
                          ErrorKind::InvalidInput, bad))
        << w;
  }
  // 4.9e-324, the smallest positive subnormal double, still counts as a positive weight.
  EXPECT_TRUE(shifted_pava(std::vector<double>{1}, std::vector<double>{4.9e-324}, Floors{}, true).ok());
}

// Exact solution by enumeration: the optimum makes some floors tight, which
// ties consecutive positions into pools whose free level is a weighted mean;
// every choice of tight floors is tried and the best feasible one kept.
std::vector<double> brute_force(const std::vector<double>& v, const std::vector<double>& w, const Floors& f,
                                bool increasing) {
  const std::size_t n = v.size();
  const double s = increasing ? 1.0 : -1.0;
  std::vector<double> best;
  double best_cost = std::numeric_limits<double>::infinity();
  // Bit m of tight marks gap m as tight, so all 2^(n-1) subsets are tried. That is at most 32
  // subsets for the n ≤ 6 used below.
  for (std::uint32_t tight = 0; tight < (1u << (n - 1)); ++tight) {
    bool ok = true;
    // Only a gap that has a floor can be tight; a subset that ties an unfloored gap is skipped.
    for (std::size_t m = 0; m + 1 < n; ++m) ok = ok && (!((tight >> m) & 1) || f[m].has_value());
    if (!ok) continue;
    std::vector<double> y(n);
    std::size_t q = 0;
    while (q < n) {
      std::size_t e = q;
      while (e + 1 < n && ((tight >> e) & 1)) ++e;
      // y_j = level + s × c_j inside the pool; the level minimising the cost.
      std::vector<double> c(e - q + 1, 0.0);
      // c holds the running sum of floors inside the pool. For example, floors 1 and 2 give c = 0,
      // 1, 3, so the positions sit at the level plus s times those offsets.
      for (std::size_t j = 1; j < c.size(); ++j) c[j] = c[j - 1] + *f[q + j - 1];
      double num = 0.0, den = 0.0;
      for (std::size_t j = 0; j < c.size(); ++j) {
        num += w[q + j] * (v[q + j] - s * c[j]);
        den += w[q + j];
      }
      // The level is the weighted mean of v - s·c, which minimises the squared cost for a fixed
      // set of offsets.
      for (std::size_t j = 0; j < c.size(); ++j) y[q + j] = num / den + s * c[j];
      q = e + 1;
    }
    for (std::size_t m = 0; m + 1 < n; ++m) {
      // Untied gaps must still meet their floors, within a 1e-9 tolerance for rounding.
      if (f[m] && s * (y[m + 1] - y[m]) < *f[m] - 1e-9) ok = false;
    }
    if (!ok) continue;
    double cost = 0.0;
    for (std::size_t i = 0; i < n; ++i) cost += w[i] * (y[i] - v[i]) * (y[i] - v[i]);
    if (cost < best_cost) {
      best_cost = cost;
      best = y;
    }
  }
  return best;
}

// Plain isotonic regression: pool the first violating pair until none is left.
std::vector<double> naive_isotonic(const std::vector<double>& v, const std::vector<double>& w) {
  std::vector<std::vector<std::size_t>> pools;
  for (std::size_t i = 0; i < v.size(); ++i) pools.push_back({i});
  auto mean = [&](const std::vector<std::size_t>& p) {
    double num = 0.0, den = 0.0;
    for (const auto i : p) num += w[i] * v[i], den += w[i];
    return num / den;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i + 1 < pools.size(); ++i) {
      // Merges the first adjacent pair of pools whose means are out of order, then restarts the
      // scan, because the merged mean can break order with the pool before it.
      if (mean(pools[i]) > mean(pools[i + 1])) {
        pools[i].insert(pools[i].end(), pools[i + 1].begin(), pools[i + 1].end());
        pools.erase(pools.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        changed = true;
        break;
      }
    }
  }
  std::vector<double> y(v.size());
  for (const auto& p : pools) {
    for (const auto i : p) y[i] = mean(p);
  }
  return y;
}

TEST(ShiftedPava, MatchesOraclesOnRandomInputs) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0.1, 2.0);
  for (int trial = 0; trial < 300; ++trial) {
    // n cycles through 1 to 6 and the direction alternates. The first check uses all-zero floors,
    // which reduce the fit to ordinary non-decreasing isotonic regression.
    const std::size_t n = 1 + trial % 6;
    const bool increasing = trial % 2 == 0;
    std::vector<double> v(n), w(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = normal(rng), w[i] = unit(rng);
    Floors zero(n - 1, 0.0);
    NR_ASSERT_OK_AND_ASSIGN(const auto y0, shifted_pava(v, w, zero, true));
    const auto iso = naive_isotonic(v, w);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(y0[i], iso[i], 1e-12) << trial;

    Floors f(n - 1);
    for (auto& x : f) {
      // About three quarters of the gaps get a floor drawn from a normal distribution, so floors
      // can be negative and allow a bounded drop.
      if (rng() % 4 != 0) x = normal(rng);
    }
    NR_ASSERT_OK_AND_ASSIGN(const auto y, shifted_pava(v, w, f, increasing));
    const auto want = brute_force(v, w, f, increasing);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(y[i], want[i], 1e-9) << trial << " at " << i;
  }
}

}  // namespace
}  // namespace norva::monotone
