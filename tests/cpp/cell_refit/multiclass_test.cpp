#include "core/cell_refit/multiclass.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/cell_refit/correction.hpp"
#include "tests/cpp/explain/merged_fixtures.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::cell_refit {
namespace {

using explain::testing::small_model;
using explain::testing::tree;
using Columns = std::vector<std::vector<float>>;

// Two classes over the small model (axes 0 and 1 numeric, axes 2 and 3 the two
// channels of one categorical feature). Class 1 is the rows whose axis-0 bin
// is at least 3. Row r is out of bag in bag b when (7r + 3b) % 5 == 0, and rows
// with r % 25 == 0 are in every bag. In-bag score entries hold 50, which the
// correction must never read.
struct Fixture {
  static constexpr std::size_t kRows = 600;
  static constexpr std::size_t kBags = 4;
  std::vector<engine::Model> classes{small_model(), small_model()};
  data::BinnedMatrix x;
  std::vector<std::uint32_t> labels;
  std::vector<float> weights;
  std::vector<std::vector<bool>> in_bag;
  std::vector<Columns> oob;
  std::optional<std::vector<std::uint32_t>> groups;

  Fixture() {
    classes[1].f0 = -0.25f;
    x.grids = classes[0].grids;
    x.provenance = classes[0].provenance;
    x.n_rows = kRows;
    x.columns.assign(4, std::vector<std::uint8_t>(kRows));
    for (std::size_t r = 0; r < kRows; ++r) {
      x.columns[0][r] = static_cast<std::uint8_t>((r * 5 + r / 7) % 6);
      x.columns[1][r] = static_cast<std::uint8_t>((r / 3) % 4);
      x.columns[2][r] = x.columns[3][r] = static_cast<std::uint8_t>(r % 3);
      labels.push_back(x.columns[0][r] >= 3 ? 1 : 0);
      weights.push_back(0.5f + 0.25f * static_cast<float>(r % 4));
    }
    for (std::size_t b = 0; b < kBags; ++b) {
      std::vector<bool> mask(kRows);
      Columns cols(2, std::vector<float>(kRows, 50.0f));
      for (std::size_t r = 0; r < kRows; ++r) {
        mask[r] = r % 25 == 0 || (7 * r + 3 * b) % 5 != 0;
        if (!mask[r]) {
          cols[0][r] = 0.0f;
          cols[1][r] = 0.05f * static_cast<float>(b) - 0.01f * static_cast<float>(r % 7);
        }
      }
      in_bag.push_back(std::move(mask));
      oob.push_back(std::move(cols));
    }
  }

  std::size_t count(std::size_t r) const {
    std::size_t c = 0;
    for (const auto& m : in_bag) c += m[r] ? 0 : 1;
    return c;
  }
  bool guard(std::size_t r) const {
    return count(r) > 0 && is_guard_key(groups ? (*groups)[r] : r);
  }
  std::vector<std::uint32_t> guard_rows() const {
    std::vector<std::uint32_t> g;
    for (std::uint32_t r = 0; r < kRows; ++r) {
      if (guard(r)) g.push_back(r);
    }
    return g;
  }
  // Sets every bag's out-of-bag scores of row r.
  void set_oob(std::size_t r, float s0, float s1) {
    for (std::size_t b = 0; b < kBags; ++b) {
      if (!in_bag[b][r]) oob[b][0][r] = s0, oob[b][1][r] = s1;
    }
  }

  Result<MulticlassCorrection> run(double base = 1.0, double gamma = 2.0) const {
    std::optional<std::span<const std::uint32_t>> g;
    if (groups) g = *groups;
    return attach_multiclass_cell_correction(classes, x, labels, std::span<const float>(weights), base, gamma, g, 2,
                                             in_bag, oob);
  }
  MulticlassCorrection fit(double base = 1.0) const {
    auto r = run(base);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? std::move(r).value() : MulticlassCorrection{};
  }
};

std::vector<std::uint8_t> row_bins(const data::BinnedMatrix& x, std::size_t r) {
  std::vector<std::uint8_t> row;
  for (const auto& c : x.columns) row.push_back(c[r]);
  return row;
}

TEST(MulticlassCellRefit, BankFitsTheOutOfBagWorkingResponseOfNonGuardRows) {
  Fixture f;
  // One group that is not a guard key: no guard rows, full-strength banks.
  ASSERT_FALSE(is_guard_key(1));
  f.groups = std::vector<std::uint32_t>(Fixture::kRows, 1);
  const MulticlassCorrection got = f.fit();
  EXPECT_EQ(got.report, (CellRefitReport{1.0, 6, 8, 0, 0}));

  // Reference: per row the mean out-of-bag score, the two-class softmax and
  // the Newton response of class k; rows never out of bag carry nothing.
  for (std::size_t k = 0; k < 2; ++k) {
    std::vector<double> residual(Fixture::kRows, 0.0), weight(Fixture::kRows, 0.0);
    for (std::size_t r = 0; r < Fixture::kRows; ++r) {
      double s0 = 0.0, s1 = 0.0;
      for (std::size_t b = 0; b < Fixture::kBags; ++b) {
        if (!f.in_bag[b][r]) s0 += f.oob[b][0][r], s1 += f.oob[b][1][r];
      }
      if (f.count(r) == 0) continue;
      const float z0 = static_cast<float>(s0 / f.count(r)), z1 = static_cast<float>(s1 / f.count(r));
      const float m = std::fmax(z0, z1);
      const float e0 = std::exp(z0 - m), e1 = std::exp(z1 - m);
      const float p = (k == 0 ? e0 : e1) / (e0 + e1);
      const float y = f.labels[r] == k ? 1.0f : 0.0f;
      const float g = (p - y) * f.weights[r];
      const float h = std::fmax((1.0f - p) * (f.weights[r] * p), 1e-16f);
      weight[r] = std::fmax(static_cast<double>(h), 1e-12);
      residual[r] = -static_cast<double>(g) / weight[r];
    }
    const auto supports = correctable_supports(f.classes[k]);
    auto want = fit_cell_correction(f.classes[k], f.x, residual, weight, supports, CellRefitSpec::outer_bag(1.0, 2.0));
    ASSERT_TRUE(IsOk(want));
    ASSERT_TRUE(got.classes[k].correction.has_value());
    const auto& have = got.classes[k].correction->tables;
    ASSERT_EQ(have.size(), want->tables.size());
    for (std::size_t t = 0; t < have.size(); ++t) {
      ASSERT_EQ(have[t].values.size(), want->tables[t].values.size());
      for (std::size_t i = 0; i < have[t].values.size(); ++i) {
        EXPECT_NEAR(have[t].values[i], want->tables[t].values[i], 1e-6) << k << " " << t << " " << i;
      }
    }
  }
  // The correction learned the class split on axis 0 (row 5 is in bin 1,
  // row 1 in bin 5).
  EXPECT_LT(*got.classes[1].correction_delta(row_bins(f.x, 5)), -1.0);
  EXPECT_GT(*got.classes[1].correction_delta(row_bins(f.x, 1)), 1.0);
}

TEST(MulticlassCellRefit, JointStepIsChosenOnTheGuardRows) {
  Fixture f;
  const std::vector<std::uint32_t> guard = f.guard_rows();
  ASSERT_GE(guard.size(), 20u);
  // Guard rows follow the same pattern as the fitted rows: the full step wins.
  const MulticlassCorrection full = f.fit();
  EXPECT_EQ(full.report, (CellRefitReport{1.0, 6, 8, 0, guard.size()}));
  for (const auto& m : full.classes) EXPECT_TRUE(m.correction.has_value());

  // Guard rows never enter the fit, so from here on only their labels,
  // weights, bins and scores change and every bank is the full one scaled.
  // Two guard rows a and b on the same bins with opposite labels and scores
  // of -delta/2 have their deviance minimum exactly at step 1/2.
  const std::uint32_t a = guard[0], b = guard[1];
  for (const std::uint32_t r : guard) f.weights[r] = 0.0f;
  for (auto& c : f.x.columns) c[b] = c[a];
  const std::vector<std::uint8_t> bins = row_bins(f.x, a);
  const float d0 = static_cast<float>(*full.classes[0].correction_delta(bins));
  const float d1 = static_cast<float>(*full.classes[1].correction_delta(bins));
  ASSERT_GT(std::fabs(d1 - d0), 0.5f);

  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    double lambda;
    std::uint64_t rejected;
  };
  const std::vector<Case> cases = {
      // Weightless guard rows cannot size the correction: full strength.
      {"guard rows without weight", [](Fixture&) {}, 1.0, 0},
      {"optimum at one half",
       [&](Fixture& g) {
         g.weights[a] = g.weights[b] = 1.0f;
         g.labels[a] = 1, g.labels[b] = 0;
         g.set_oob(a, -0.5f * d0, -0.5f * d1);
         g.set_oob(b, -0.5f * d0, -0.5f * d1);
       },
       0.5, 2},
      {"every positive step worsens",
       [&](Fixture& g) {
         g.weights[a] = 1.0f;
         g.labels[a] = d1 > d0 ? 0 : 1;
         g.set_oob(a, 0.0f, 0.0f);
       },
       0.0, 7},
      {"saturated scores tie at every step",
       [&](Fixture& g) {
         g.weights[a] = 1.0f;
         g.labels[a] = 0;
         g.set_oob(a, 0.0f, -1000.0f);
       },
       0.0, 7},
  };
  for (const Case& c : cases) {
    Fixture g = f;
    c.setup(g);
    const MulticlassCorrection got = g.fit();
    EXPECT_EQ(got.report, (CellRefitReport{c.lambda, 6, 8, c.rejected, guard.size()})) << c.name;
    for (std::size_t k = 0; k < 2; ++k) {
      if (c.lambda == 0.0) {
        EXPECT_FALSE(got.classes[k].correction.has_value()) << c.name;
        continue;
      }
      engine::CorrectionBank want = *full.classes[k].correction;
      for (auto& t : want.tables) {
        for (double& v : t.values) v *= c.lambda;
      }
      EXPECT_EQ(got.classes[k].correction, want) << c.name;
    }
  }
}

TEST(MulticlassCellRefit, BagGroupsHoldGroupsOutWhole) {
  Fixture f;
  f.groups.emplace();
  for (std::uint32_t r = 0; r < Fixture::kRows; ++r) f.groups->push_back(r / 8);
  const std::vector<std::uint32_t> guard = f.guard_rows();
  ASSERT_FALSE(guard.empty());
  // The group's key decides, not the row's: the counts differ here.
  Fixture by_row;
  ASSERT_NE(guard.size(), by_row.guard_rows().size());
  EXPECT_EQ(f.fit().report.guard_rows, guard.size());
}

TEST(MulticlassCellRefit, NoCorrectableSupportDeclinesAndLeavesModelsAlone) {
  Fixture f;
  for (auto& m : f.classes) m.trees = {tree({{2, 1, false}, {3, 1, false}}), tree({{3, 1, true}})};
  const MulticlassCorrection got = f.fit();
  EXPECT_EQ(got.report, (CellRefitReport{0.0, 0, 6, 0, 0}));
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_FALSE(got.classes[k].correction.has_value());
    EXPECT_EQ(got.classes[k].trees, f.classes[k].trees);
  }

  // No row out of bag at all: zero-valued banks and no guard rows.
  Fixture none;
  for (auto& m : none.in_bag) m.assign(Fixture::kRows, true);
  const MulticlassCorrection zero = none.fit();
  EXPECT_EQ(zero.report, (CellRefitReport{1.0, 6, 8, 0, 0}));
  for (const auto& m : zero.classes) {
    ASSERT_TRUE(m.correction.has_value());
    for (const auto& t : m.correction->tables) EXPECT_EQ(t.values, std::vector<double>(t.values.size(), 0.0));
  }
}

TEST(MulticlassCellRefit, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"class count", [](Fixture& f) { f.classes.pop_back(); },
       "internal bug: multiclass cell refit got 1 class models for 2 classes"},
      {"bag without columns", [](Fixture& f) { f.oob.pop_back(); },
       "internal bug: multiclass cell refit: bag has no out-of-bag columns"},
      {"bag with one class column", [](Fixture& f) { f.oob[2].pop_back(); },
       "internal bug: multiclass cell refit: bag out-of-bag column class escaped"},
      {"short column", [](Fixture& f) { f.oob[1][1].resize(Fixture::kRows - 10); },
       "internal bug: multiclass cell refit: out-of-bag column shorter than n_rows"},
      {"labels", [](Fixture& f) { f.labels.pop_back(); },
       "shape mismatch: multiclass gradient weight len 600 != label len 599"},
      {"short bin column",
       [](Fixture& f) {
         f.x.columns[2].resize(Fixture::kRows - 1);
         f.x.columns[3].resize(Fixture::kRows - 1);
         f.labels[Fixture::kRows - 1] = 0;
         // Make the last row a guard row out of bag.
         f.groups = std::vector<std::uint32_t>(Fixture::kRows, 1);
         f.groups->back() = 0;
         f.in_bag[0][Fixture::kRows - 1] = false;
         f.oob[0][0][Fixture::kRows - 1] = f.oob[0][1][Fixture::kRows - 1] = 0.0f;
       },
       "shape mismatch: multiclass cell refit: axis 2 column has 599 rows, expected 600"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.setup(f);
    auto r = f.run();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

TEST(MulticlassCellRefit, SameResultOnAnyNumberOfThreads) {
  const Fixture f;
  MulticlassCorrection one, four;
  tbb::task_arena(1).execute([&] { one = f.fit(); });
  tbb::task_arena(4).execute([&] { four = f.fit(); });
  EXPECT_EQ(one.report, four.report);
  ASSERT_EQ(one.classes.size(), 2u);
  ASSERT_EQ(four.classes.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(one.classes[k].correction, four.classes[k].correction);
}

TEST(MulticlassCellRefit, ProfileLine) {
  EXPECT_EQ(multiclass_profile_line(3, 1.234, CellRefitReport{0.375, 9, 2, 3, 41}, 0.005),
            "[mc cell_refit] 3 class solves 1.23s | supports 9 corrected, 2 blocked by P1 channels | joint "
            "backtrack (lambda=0.375, 3 steps rejected, 41 guard rows) 0.01s\n");
  EXPECT_NE(multiclass_profile_line(3, 0, CellRefitReport{1.0, 0, 0, 0, 0}, 0).find("lambda=1,"), std::string::npos);
}

}  // namespace
}  // namespace norva::cell_refit
