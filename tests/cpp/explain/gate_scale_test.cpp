// The decomposition checks at every scale of model values. τ is absolute,
// so the checks also allow the f64 rounding of what they compare: a sound
// bank of a model whose values run to millions and far beyond passes every
// check, and a bank off by a millionth of its values fails them.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/explain/check_points.hpp"
#include "core/explain/decomposition_checks.hpp"
#include "core/explain/driver.hpp"
#include "core/explain/purity_checks.hpp"
#include "core/explain/weights.hpp"
#include "tests/cpp/explain/explain_fixtures.hpp"

namespace norva::explain {
namespace {

std::string outcome(const Status& s) { return s.ok() ? "ok" : s.error().display(); }

TEST(GateComparison, AllowsRoundingOfTheValuesCompared) {
  const double tol = 0x1.0p-20;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double a, b, magnitude;
    bool agree;
  };
  const std::vector<Case> cases = {
      {1.0, 1.0 + 0.5 * tol, 0.0, true},  // values of order one: τ decides
      {1.0, 1.0 + 2.0 * tol, 0.0, false},
      {1.0, 1.0 + 2.0 * tol, 2.0, false},
      {1e12, 1e12 + 1e12 * 0x1.0p-40, 0.0, true},  // far above τ, within rounding
      {-1e12, -1e12 - 1e12 * 0x1.0p-40, 0.0, true},
      {1e12, 1e12 * (1.0 + 1e-6), 0.0, false},  // a millionth off
      {1e12, 1e12 * (1.0 + 1e-6), 1e13, false},
      {1e30, 1e30 * (1.0 + 0x1.0p-38), 0.0, true},
      {1e30, 1e30 * (1.0 + 1e-9), 0.0, false},
      {1e300, 1e300, 0.0, true},
      // Near zero, formed from terms of 1e12: their rounding, not a fault.
      {0.0, 1e-3, 1e12, true},
      {0.0, 1e-3, 0.0, false},
      {0.0, 1e6, 1e12, false},
      {inf, inf, 0.0, false},
      {inf, 1.0, 0.0, false},
      {nan, nan, 0.0, false},
      {nan, 1.0, 0.0, false},
      {1.0, nan, 0.0, false},
      {1.0, 1.0, inf, true},  // a magnitude that overflows widens nothing
      {1.0, 2.0, inf, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agree(c.a, c.b, tol, c.magnitude), c.agree) << c.a << " vs " << c.b << " of " << c.magnitude;
    EXPECT_EQ(agree(c.b, c.a, tol, c.magnitude), c.agree) << c.b << " vs " << c.a << " of " << c.magnitude;
  }
  // A scale that overflows widens nothing.
  EXPECT_EQ(with_rounding(tol, inf), tol);
  EXPECT_EQ(with_rounding(tol, nan), tol);
}

TableCellBudget all_dense() { return {OverflowPolicy::error(), 2'000'000, 32'000'000}; }
TableCellBudget all_sparse() { return {OverflowPolicy::sparse_fallback(1.0), 2'000'000, 1}; }
TableCellBudget factored() { return {OverflowPolicy::factored(), 2'000'000, 32'000'000}; }

// The fixture's model with f0, every leaf and every correction value times
// `scale`: the same shape of model with values of that size.
engine::Model scaled(engine::Model m, double scale) {
  m.f0 = static_cast<float>(static_cast<double>(m.f0) * scale);
  for (engine::WeightedTree& wt : m.trees) {
    for (float& v : wt.tree.leaves) v = static_cast<float>(static_cast<double>(v) * scale);
  }
  if (m.correction) {
    for (engine::CorrectionTable& t : m.correction->tables) {
      for (double& v : t.values) v *= scale;
    }
  }
  return m;
}

testing::Ensemble ensemble(std::uint64_t seed) {
  testing::EnsembleOptions o;
  o.seed = seed;
  o.correction = true;
  o.n_trees = 40;
  return testing::make_ensemble(o);
}

TEST(GatesAtScale, SoundBanksOfLargeValuedModelsPass) {
  const RefMeasure measure = RefMeasure::product_marginals(1.0f);
  for (const std::uint64_t seed : {3u, 4u}) {
    const testing::Ensemble e = ensemble(seed);
    for (const double scale : {1.0, 1e6, 1e8, 1e10, 1e20, 1e30}) {
      const engine::Model m = scaled(e.model, scale);
      for (const TableCellBudget& budget : {all_dense(), all_sparse(), factored()}) {
        const Result<TableBank> bank = explain_bank_with_mass(m, e.rows, measure, budget, true, std::nullopt);
        EXPECT_TRUE(bank.ok()) << "seed " << seed << ", scale " << scale << ": " << bank.error().display();
      }
    }
  }
}

TEST(GatesAtScale, BanksOffByAMillionthFail) {
  const std::string ok = "ok";
  const std::string purity = "invariant violated: Decomposability (purity: every table slice has w-mean zero)";
  const std::string mass = "invariant violated: MassConservation (signed w-mass conserved)";
  const std::string reconstruction = "invariant violated: Reconstruction (ensemble == intercept + Σ tables)";
  const std::string variance = "invariant violated: VarianceSum (σ²(F) == Σ σ²(f_u))";
  const std::string three_way = "invariant violated: ThreeWayEqual (tree == table == Shapley sum)";
  struct Outcomes {
    std::string purity, mass, reconstruction, variance, three_way;
    bool operator==(const Outcomes&) const = default;
  };
  struct Case {
    const char* name;
    // Edits the bank by a millionth of `size`, the scale of the model's values.
    std::function<void(TableBank&, double size)> edit;
    Outcomes want;
  };
  const std::vector<Case> cases = {
      {"the intercept", [](TableBank& b, double size) { b.f0 += 1e-6 * size; },
       {ok, mass, reconstruction, ok, three_way}},
      {"every cell of a dense table",
       [](TableBank& b, double size) {
         std::vector<double>* values = b.tables.at(0).values.dense_mut();
         ASSERT_NE(values, nullptr);
         for (double& v : *values) v += 1e-6 * size;
       },
       {purity, ok, reconstruction, ok, three_way}},
      {"a table's variance",
       [](TableBank& b, double) {
         double total = 0.0;
         for (const EffectTable& t : b.tables) total += t.variance;
         for (const FactoredEffect& f : b.factored) total += f.variance;
         b.tables[0].variance += 1e-6 * total;
       },
       {ok, ok, ok, variance, ok}},
      {"every corner of a factored box",
       [](TableBank& b, double size) {
         for (double& v : b.factored.at(0).boxes.at(0).p) v += 1e-6 * size;
       },
       {purity, ok, reconstruction, ok, three_way}},
  };
  const RefMeasure measure = RefMeasure::product_marginals(1.0f);
  const testing::Ensemble e = ensemble(3);
  for (const double scale : {1e6, 1e8, 1e10, 1e30}) {
    const engine::Model m = scaled(e.model, scale);
    const TableBank sound = explain_bank_with_mass(m, e.rows, measure, factored(), true, std::nullopt).value();
    ASSERT_FALSE(sound.factored.empty());
    const MergedGrids merged = MergedGrids::from_model(m).value();
    const WeightCache weights = build_weights(e.rows, merged.axes, measure, std::nullopt).value();
    for (const Case& c : cases) {
      TableBank bank = sound;
      c.edit(bank, scale);
      const Outcomes got{outcome(check_purity(m, bank, weights)),
                         outcome(check_mass_conservation(m, weights, bank.f0)),
                         outcome(check_reconstruction(m, bank)), outcome(check_variance_sum(m, bank, weights)),
                         outcome(check_three_way_equal(m, bank))};
      EXPECT_TRUE(got == c.want) << c.name << ", scale " << scale << ": " << got.purity << " | " << got.mass << " | "
                                 << got.reconstruction << " | " << got.variance << " | " << got.three_way;
    }
  }
}

}  // namespace
}  // namespace norva::explain
