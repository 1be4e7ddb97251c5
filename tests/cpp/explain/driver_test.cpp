/*
 * Exercises the explanation driver end to end, along with the pieces it strings together. The
 * tests cover the order in which bad models, rows, masses and measures are refused, and where
 * factored supports land in the bank. They also cover the profiling lines gated by the
 * NORVA_PROFILE variable, the accumulation of per-support tables in dense and sparse storage, and
 * the mass-conservation and reconstruction checks. Most tests build a seeded ensemble with
 * make_ensemble and run explain_bank_with_mass on copies of it.
 */
#include "core/explain/driver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/explain/accumulate.hpp"
#include "core/explain/allocation_plan.hpp"
#include "core/explain/decomposition_checks.hpp"
#include "core/explain/support_steps.hpp"
#include "core/explain/weights.hpp"
#include "tests/cpp/explain/explain_fixtures.hpp"

namespace norva::explain {
namespace {

using testing::EnsembleOptions;
using testing::make_ensemble;

TableCellBudget all_dense() { return {OverflowPolicy::error(), 2'000'000, 32'000'000}; }
TableCellBudget factored() { return {OverflowPolicy::factored(), 2'000'000, 32'000'000}; }

// Trees of depth 2 keep every support at order two or less, which the factored test below uses to
// expect no effects.
testing::Ensemble small(std::uint64_t seed = 3) {
  EnsembleOptions o;
  o.seed = seed;
  o.max_depth = 2;
  return make_ensemble(o);
}

// Each case edits fresh copies of one ensemble and expects the exact first refusal. The first case
// stacks three faults to show that the exactness firewall is checked before the rows and the mass.
TEST(ExplainDriver, RefusalsInTheirOrder) {
  const testing::Ensemble base = small();
  struct Case {
    const char* name;
    std::function<void(engine::Model&, data::BinnedMatrix&, RefMeasure&, std::vector<float>&)> edit;
    std::string text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"approximate model first, even with bad rows",
       [&](auto& m, auto& rows, auto&, auto& mass) {
         m.mode = engine::ExactnessMode::approximate("rounded leaves");
         rows.columns.pop_back();
         mass[7] = nan;
       },
       "exactness firewall: rounded leaves"},
      {"non-finite leaf",
       [&](auto& m, auto&, auto&, auto&) { m.trees[1].tree.leaves[0] = nan; },
       "invalid input: tree 1 leaf 0 must be finite, got NaN"},
      {"a NaN border in the rows' grid",
       [&](auto&, auto& rows, auto&, auto&) { rows.grids[0].borders[1] = nan; },
       "shape mismatch: serve matrix grids do not match model grids"},
      {"a bin past the grid",
       [&](auto&, auto& rows, auto&, auto&) { rows.columns[1][4] = 200; },
       "invalid input: serve column 1 row 4 bin 200 outside model grid n_bins 5"},
      {"NaN mass",
       [&](auto&, auto&, auto&, auto& mass) { mass[7] = nan; },
       "invalid input: explain mass row 7 must be finite and >= 0, got NaN"},
      {"mass length",
       [&](auto&, auto&, auto&, auto& mass) { mass.pop_back(); },
       "shape mismatch: explain mass len 299 != n_rows 300"},
      {"joint measure after accumulation",
       [&](auto&, auto&, auto& measure, auto&) { measure = RefMeasure::joint(); },
       "invalid config: Joint reference measure is a v1.5 fork; v1 supports "
       "ProductMarginals/ExposureMarginals/Uniform"},
  };
  for (const Case& c : cases) {
    engine::Model m = base.model;
    data::BinnedMatrix rows = base.rows;
    // The default measure is valid, so only the joint-measure case reaches the measure refusal.
    RefMeasure measure = RefMeasure::product_marginals(1.0f);
    std::vector<float> mass = base.mass;
    c.edit(m, rows, measure, mass);
    auto bank = explain_bank_with_mass(m, rows, measure, all_dense(), true, mass);
    ASSERT_FALSE(bank.ok()) << c.name;
    EXPECT_EQ(bank.error().display(), c.text) << c.name;
    // This compares name pointers, which match only for case 0 itself, so the branch runs only for
    // the firewall case.
    if (c.name == cases[0].name) {
      // The grids entry point refuses the same way, before anything is built.
      const MergedGrids none;
      EXPECT_EQ(explain_bank_with_grids_and_mass(m, rows, measure, all_dense(), true, mass, none).error().display(),
                c.text);
    }
  }
}

TEST(ExplainDriver, FactoredSupportsTakeTheirPlaceAmongTheTables) {
  EnsembleOptions o;
  o.seed = 5;
  o.max_depth = 4;
  o.n_trees = 20;
  const testing::Ensemble e = make_ensemble(o);
  const TableBank bank =
      explain_bank_with_mass(e.model, e.rows, RefMeasure::uniform(), factored(), true, std::nullopt).value();
  // The checks below need at least one support to have been shed into a factored effect.
  ASSERT_FALSE(bank.factored.empty());
  for (const EffectTable& t : bank.tables) EXPECT_LE(t.u.order(), 2u);
  for (const FactoredEffect& f : bank.factored) {
    EXPECT_GE(f.u.order(), 3u);
    EXPECT_GE(f.variance, 0.0);
  }
  // table_supports lists them by FeatureSet, not grouped by order.
  const auto supports = table_supports(e.model, e.rows, RefMeasure::uniform(), factored()).value();
  EXPECT_TRUE(std::is_sorted(supports.begin(), supports.end()));
  EXPECT_EQ(supports.size(), bank.tables.size() + bank.factored.size());
  // The other policies never factor.
  const TableBank dense =
      explain_bank_with_mass(e.model, e.rows, RefMeasure::uniform(), all_dense(), false, std::nullopt).value();
  EXPECT_TRUE(dense.factored.empty());
  // Trees of order two or less explain under Factored without effects.
  const testing::Ensemble shallow = small();
  const TableBank flat =
      explain_bank_with_mass(shallow.model, shallow.rows, RefMeasure::uniform(), factored(), true, std::nullopt)
          .value();
  EXPECT_TRUE(flat.factored.empty());
  // Each shed support prints one line while profiling.
  setenv("NORVA_PROFILE", "1", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(explain_bank_with_mass(e.model, e.rows, RefMeasure::uniform(), factored(), false, std::nullopt).ok());
  const std::string out = ::testing::internal::GetCapturedStderr();
  unsetenv("NORVA_PROFILE");
  std::size_t lines = 0;
  // Searching again from at + 1 counts each occurrence of the prefix once, and one line is
  // expected per factored effect.
  for (std::size_t at = out.find("[shed] u=["); at != std::string::npos; at = out.find("[shed] u=[", at + 1)) ++lines;
  EXPECT_EQ(lines, bank.factored.size()) << out;
  EXPECT_NE(out.find(" | scan="), std::string::npos);
}

TEST(ExplainDriver, ProfileLinesOnlyWhileTheSwitchIsSet) {
  const testing::Ensemble e = small();
  auto run = [&] {
    ::testing::internal::CaptureStderr();
    auto bank = explain_bank_with_mass(e.model, e.rows, RefMeasure::uniform(), all_dense(), true, std::nullopt);
    EXPECT_TRUE(bank.ok());
    return ::testing::internal::GetCapturedStderr();
  };
  unsetenv("NORVA_PROFILE");
  // With the variable unset, the run writes nothing to stderr.
  EXPECT_EQ(run(), "");
  // An empty value still counts as set, so profiling is on.
  setenv("NORVA_PROFILE", "", 1);
  const std::string out = run();
  unsetenv("NORVA_PROFILE");
  std::size_t at = 0;
  // The phases must appear in this order, because each search starts where the previous timing
  // line ended.
  for (const char* phase : {"accumulate", "build_weights", "factored_shed", "factored_variance", "verify_raw", "purify",
                            "fill_support", "check_purity", "check_mass_conservation", "check_reconstruction",
                            "check_variance_sum", "check_three_way_equal"}) {
    const std::string head = std::string("[explain] ") + phase + ": ";
    const std::size_t pos = out.find(head, at);
    ASSERT_NE(pos, std::string::npos) << phase << " in\n" << out;
    const std::size_t end = out.find(" ms\n", pos);
    ASSERT_NE(end, std::string::npos);
    const std::string value = out.substr(pos + head.size(), end - pos - head.size());
    // The distance from the '.' to the end is 2 exactly when one digit follows it; for example
    // "12.3" has size 4 and its '.' at position 2.
    EXPECT_EQ(value.size() - value.find('.'), 2u) << value;  // one decimal
    at = end;
  }
}

TEST(ExplainDriver, TuplesAndSharedSupports) {
  // Two trees on the same order-2 support add into one table, cell by cell;
  // the sparse tuple walk adds the same values as the dense walk.
  const testing::Ensemble e = small(9);
  const MergedGrids merged = MergedGrids::from_model(e.model).value();
  const auto supports = tree_supports(e.model).value();
  // The second budget allows a single cell for the bank, so every table falls back to sparse
  // storage at density 1.0. The loop below confirms that each table is sparse and has the same
  // values as the dense one.
  const TableCellBudget budgets[] = {all_dense(), {OverflowPolicy::sparse_fallback(1.0), 2'000'000, 1}};
  std::vector<RawBank> banks;
  for (const TableCellBudget& b : budgets) {
    const AllocationPlan plan = table_allocation_plan(e.model, merged.axes, b, supports).value();
    banks.push_back(accumulate_with_plan(e.model, merged, b, supports, plan).value().bank);
  }
  ASSERT_EQ(banks[0].tables.size(), banks[1].tables.size());
  for (const auto& [u, t] : banks[0].tables) {
    EXPECT_TRUE(banks[1].tables.at(u).values.is_sparse());
    EXPECT_EQ(t.values.dense_values().value(), banks[1].tables.at(u).values.dense_values().value());
  }
  // Each cell is the sum over the trees of that support, by leaf lookup.
  for (const auto& [u, t] : banks[0].tables) {
    const std::vector<double> got = t.values.dense_values().value();
    // tuple advances like an odometer, last axis fastest, in step with flat.
    std::vector<std::size_t> tuple(u.order(), 0);
    const std::vector<std::size_t> shape = t.values.shape();
    for (std::size_t flat = 0; flat < got.size(); ++flat) {
      double want = 0.0;
      for (std::size_t i = 0; i < e.model.trees.size(); ++i) {
        // Only trees whose support is exactly u contribute to this table.
        if (!(supports[i] == u)) continue;
        const auto leaf =
            leaf_index_for_tuple(e.model.provenance, e.model.trees[i].tree.splits, merged.axes, u.ids(), tuple).value();
        want += static_cast<double>(e.model.trees[i].tree.leaves[leaf]) * static_cast<double>(e.model.trees[i].weight);
      }
      EXPECT_EQ(got[flat], want);
      for (std::size_t a = tuple.size(); a-- > 0;) {
        if (++tuple[a] < shape[a]) break;
        tuple[a] = 0;
      }
    }
  }
  // The occupancy cap: a density of 0 fails at the first non-zero cell.
  const TableCellBudget none{OverflowPolicy::sparse_fallback(0.0), 2'000'000, 1};
  const AllocationPlan plan = table_allocation_plan(e.model, merged.axes, none, supports).value();
  auto refused = accumulate_with_plan(e.model, merged, none, supports, plan);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("SparseFallback occupancy exceeded density_threshold"), std::string::npos);
  const TableCellBudget nan_density{OverflowPolicy::sparse_fallback(std::nan("")), 2'000'000, 1};
  EXPECT_EQ(accumulate_with_plan(e.model, merged, nan_density, supports, plan).error().display(),
            "invalid config: SparseFallback density_threshold must be finite and in [0, 1]");
}

// The mass check against the plain enumeration of every cell tuple of every
// tree's support.
TEST(MassConservation, ProductOfPatternMassesEqualsTheEnumeration) {
  // Six seeds, each with a correction bank, so the correction loop below always has tables to
  // walk.
  for (std::uint64_t seed = 40; seed < 46; ++seed) {
    EnsembleOptions o;
    o.seed = seed;
    o.correction = true;
    const testing::Ensemble e = make_ensemble(o);
    const MergedGrids merged = MergedGrids::from_model(e.model).value();
    // w holds one weight vector per raw feature, indexed by merged cell and built from the rows
    // and the per-row mass.
    const WeightCache w = build_weights(e.rows, merged.axes, RefMeasure::product_marginals(1.0f), e.mass).value();
    double total = static_cast<double>(e.model.f0);
    for (const engine::WeightedTree& wt : e.model.trees) {
      const FeatureSet u = tree_support(e.model.provenance, wt.tree.splits).value();
      const std::vector<std::size_t> shape = support_shape(merged.axes, u.ids()).value();
      std::vector<std::size_t> tuple(shape.size(), 0);
      double sum = 0.0;
      // This enumerates every cell tuple of the tree's support, multiplying the weights of each
      // axis's cell. more turns false once the odometer has wrapped every axis back to zero.
      for (bool more = true; more;) {
        double p = 1.0;
        for (std::size_t j = 0; j < tuple.size(); ++j) p *= w.weights[u.ids()[j].value][tuple[j]];
        const auto leaf = leaf_index_for_tuple(e.model.provenance, wt.tree.splits, merged.axes, u.ids(), tuple).value();
        sum += p * static_cast<double>(wt.tree.leaves[leaf]);
        more = false;
        for (std::size_t a = tuple.size(); a-- > 0;) {
          if (++tuple[a] < shape[a]) {
            more = true;
            break;
          }
          tuple[a] = 0;
        }
      }
      // Each tree's weighted leaf sum is scaled by the tree weight before it joins f0.
      total += sum * static_cast<double>(wt.weight);
    }
    for (const engine::CorrectionTable& ct : e.model.correction->tables) {
      std::vector<std::size_t> c(ct.shape.size(), 0);
      for (std::size_t k = 0; k < ct.values.size(); ++k) {
        double p = 1.0;
        // Correction axes are model axes, so provenance maps each one to its raw feature to pick
        // the weight vector.
        for (std::size_t j = 0; j < c.size(); ++j) p *= w.weights[e.model.provenance[ct.axes[j]].raw.value][c[j]];
        total += p * ct.values[k];
        for (std::size_t a = c.size(); a-- > 0;) {
          if (++c[a] < ct.shape[a]) break;
          c[a] = 0;
        }
      }
    }
    // tol is four times 2^-23, the float epsilon. The check must accept a shift of half tol per
    // tree and reject four times tol per tree, which brackets its own tolerance.
    const double tol = 4.0 * 0x1.0p-23;
    EXPECT_TRUE(check_mass_conservation(e.model, w, total).ok());
    EXPECT_TRUE(check_mass_conservation(e.model, w, total + 0.5 * tol * e.model.trees.size()).ok());
    EXPECT_EQ(check_mass_conservation(e.model, w, total + 2.0 * tol * e.model.trees.size() * 2).error().display(),
              "invariant violated: MassConservation (signed w-mass conserved)");
    // A NaN total must be reported as a failure, not slip through the comparison.
    EXPECT_FALSE(check_mass_conservation(e.model, w, std::nan("")).ok());
  }
}

TEST(DecompositionChecks, NaNDifferencesFail) {
  const testing::Ensemble e = small();
  TableBank bank = explain_bank_with_mass(e.model, e.rows, RefMeasure::uniform(), all_dense(), true, std::nullopt).value();
  // A NaN intercept makes every difference NaN, and both checks must report a violation for it.
  bank.f0 = std::nan("");
  EXPECT_EQ(check_reconstruction(e.model, bank).error().display(),
            "invariant violated: Reconstruction (ensemble == intercept + Σ tables)");
  EXPECT_EQ(check_three_way_equal(e.model, bank).error().display(),
            "invariant violated: ThreeWayEqual (tree == table == Shapley sum)");
}

}  // namespace
}  // namespace norva::explain
