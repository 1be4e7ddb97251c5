/*
 * Turns an exact, validated model and its serving rows into a purified table bank through a fixed
 * sequence of phases. explain_bank_with_mass builds merged grids from the model and hands off to
 * explain_bank_with_grids_and_mass, which does all the work. The Accumulation's bank is filled by
 * accumulation, then folded into, then shed into, then moved into purification, so those steps
 * must keep that order. With verify on, extra checks run around purification without changing the
 * bank. table_supports reruns the whole pipeline with verification off to list the supports.
 */
#include "core/explain/driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "core/explain/accumulate.hpp"
#include "core/explain/allocation_plan.hpp"
#include "core/explain/bank_point_checks.hpp"
#include "core/explain/correction_fold.hpp"
#include "core/explain/decomposition_checks.hpp"
#include "core/explain/fill_support.hpp"
#include "core/explain/mass_check.hpp"
#include "core/explain/purify.hpp"
#include "core/explain/purity_checks.hpp"
#include "core/explain/shed.hpp"
#include "core/explain/support_steps.hpp"
#include "core/explain/weights.hpp"
#include "core/util/parallel.hpp"

namespace norva::explain {
namespace {

// Phase timings on standard error while profiling is on; with it off the
// clock is never read.
class PhaseClock {
 public:
  // Only whether the variable is set matters, not its value, and it is read once per clock.
  PhaseClock() : on_(std::getenv("NORVA_PROFILE") != nullptr) {
    if (on_) last_ = std::chrono::steady_clock::now();
  }
  void line(const char* phase) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
    // Whole seconds and the remainder are converted separately, so a large count keeps its
    // sub-second part exact; e.g. 2,500,000,000 ns gives 2 + 0.5 = 2.5 s, printed as 2500.0 ms.
    const double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
    fmt::print(stderr, "[explain] {}: {:.1f} ms\n", phase, secs * 1000.0);
    // Each line measures from the previous line, or from construction, so the times are per phase
    // and not cumulative.
    last_ = now;
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point last_;
};

// Both entry points call this, so an approximate model is refused with its mode's own reason
// before any grids or tables are built.
Status refuse_approximate(const engine::Model& model) {
  if (!model.mode.is_exact()) return NrError::exactness(model.mode.reason);
  return {};
}

// The rows must be binned on the model's own grids. Counts of columns, grids and provenance
// entries are compared first so the message names the part that differs. Grids and provenance are
// then compared by value, and finally every column's length and every bin are checked.
Status check_serve_matrix(const engine::Model& model, const data::BinnedMatrix& rows) {
  const std::size_t n = model.provenance.size();
  if (rows.columns.size() != n) {
    return NrError::shape_mismatch(fmt::format("serve matrix has {} columns, model has {} features",
                                               rows.columns.size(), n));
  }
  if (rows.grids.size() != n) {
    return NrError::shape_mismatch(fmt::format("serve matrix has {} grids, model has {} features", rows.grids.size(), n));
  }
  if (rows.provenance.size() != n) {
    return NrError::shape_mismatch(
        fmt::format("serve matrix has {} provenance entries, model has {} features", rows.provenance.size(), n));
  }
  if (model.grids.size() != n || !data::grids_equal(rows.grids, model.grids)) {
    return NrError::shape_mismatch("serve matrix grids do not match model grids");
  }
  if (!data::provenance_equal(rows.provenance, model.provenance)) {
    return NrError::shape_mismatch("serve matrix provenance does not match model provenance");
  }
  for (std::size_t a = 0; a < n; ++a) {
    const std::vector<std::uint8_t>& col = rows.columns[a];
    if (col.size() != rows.n_rows) {
      return NrError::shape_mismatch(fmt::format("serve column {} len {} != n_rows {}", a, col.size(), rows.n_rows));
    }
    if (a >= model.grids.size()) return NrError::internal("model grid disappeared during serve validation");
    const std::uint16_t n_bins = model.grids[a].n_bins;
    for (std::size_t r = 0; r < col.size(); ++r) {
      // A bin equal to n_bins is already outside the grid; with 16 bins only 0..15 pass.
      if (col[r] >= n_bins) {
        return NrError::invalid_input(fmt::format("serve column {} row {} bin {} outside model grid n_bins {}", a, r,
                                                  static_cast<unsigned>(col[r]), n_bins));
      }
    }
  }
  return {};
}

// Sheds the factored supports from order 8 down to 3, so that every deposit
// for a support has arrived before it is shed. The corners held by the
// effects and the deposits are counted as they grow and refused beyond the
// bank's cell budget.
Result<std::vector<FactoredEffect>> shed_factored_supports(
    const engine::Model& model, const MergedGrids& merged, const WeightCache& weights, const TableCellBudget& budget,
    const std::map<FeatureSet, std::vector<std::size_t>>& factored_trees, Accumulation& acc) {
  std::vector<FactoredEffect> factored;
  PendingDeposits deposits;
  std::uint64_t effect_corners = 0;
  // Orders descend because shedding a support can leave deposits on lower-order supports through
  // `deposits`, and those deposits must all have arrived before their own support is shed.
  for (std::size_t k = kMaxFactoredOrder; k >= kMinFactoredOrder; --k) {
    // A set, so a support that is both factored and holding deposits is shed once, in FeatureSet
    // order.
    std::set<FeatureSet> targets;
    for (const FeatureSet& u : acc.factored) {
      if (u.order() == k) targets.insert(u);
    }
    for (const FeatureSet& u : deposits.supports_of_order(k)) targets.insert(u);
    for (const FeatureSet& u : targets) {
      // Supports reached only through deposits have no trees and are shed with an empty tree list.
      static const std::vector<std::size_t> kNoTrees;
      const auto trees = factored_trees.find(u);
      NR_ASSIGN_OR_RETURN(FactoredEffect effect,
                          factored_shed_into_raw_for(model, u, trees == factored_trees.end() ? kNoTrees : trees->second,
                                                     merged, weights, acc.bank, deposits.take(u), deposits));
      // Each box holds 2^k corner values, so 10 boxes at order 4 add 160. The running total plus
      // the pending deposits is checked after every effect, so the refusal comes as soon as
      // max_bank_cells is passed.
      effect_corners += static_cast<std::uint64_t>(effect.boxes.size()) << k;
      if (effect_corners + deposits.corners() > budget.max_bank_cells) {
        return NrError::table_budget("factored effect boxes", effect_corners + deposits.corners(),
                                     budget.max_bank_cells);
      }
      factored.push_back(std::move(effect));
    }
  }
  // Every deposit should be taken by the time order kMinFactoredOrder is done; one left over went
  // to a support that was never shed.
  if (!deposits.empty()) {
    return NrError::internal(fmt::format("factored shed left an undelivered deposit for {}", deposits.first()));
  }
  return factored;
}

}  // namespace

// Exactness is checked before the merged grids are built, so an approximate model is refused
// without that work.
Result<TableBank> explain_bank_with_mass(const engine::Model& model, const data::BinnedMatrix& rows,
                                         const RefMeasure& measure, const TableCellBudget& budget, bool verify,
                                         std::optional<std::span<const float>> mass) {
  NR_TRY(refuse_approximate(model));
  NR_ASSIGN_OR_RETURN(const MergedGrids merged, MergedGrids::from_model(model));
  return explain_bank_with_grids_and_mass(model, rows, measure, budget, verify, mass, merged);
}

Result<TableBank> explain_bank_with_grids_and_mass(const engine::Model& model, const data::BinnedMatrix& rows,
                                                   const RefMeasure& measure, const TableCellBudget& budget,
                                                   bool verify, std::optional<std::span<const float>> mass,
                                                   const MergedGrids& merged) {
  NR_TRY(refuse_approximate(model));
  // Every later step relies on a well-formed model; a non-finite leaf,
  // weight or correction value would otherwise spread NaN through the bank.
  NR_TRY(model.validate());
  NR_TRY(check_serve_matrix(model, rows));
  NR_TRY(validate_mass("explain", mass, rows.n_rows));
  PhaseClock clock;

  NR_ASSIGN_OR_RETURN(const std::vector<FeatureSet> supports, tree_supports(model));
  NR_ASSIGN_OR_RETURN(const AllocationPlan plan, table_allocation_plan(model, merged.axes, budget, supports));
  NR_ASSIGN_OR_RETURN(Accumulation acc, accumulate_with_plan(model, merged, budget, supports, plan));
  // Position i in supports is kept as a tree index, grouping the trees that share each factored
  // support for shedding.
  std::map<FeatureSet, std::vector<std::size_t>> factored_trees;
  for (std::size_t i = 0; i < supports.size(); ++i) {
    if (acc.factored.count(supports[i]) != 0) factored_trees[supports[i]].push_back(i);
  }
  clock.line("accumulate");

  // The correction values must be in acc.bank before shedding deposits into it and before
  // verify_raw_accumulation compares it with the ensemble.
  NR_TRY(fold_correction_into_raw(model, merged, acc.bank));
  // These reference weights are shared by shedding, purification, purity and the mass and variance
  // checks.
  NR_ASSIGN_OR_RETURN(const WeightCache weights, build_weights(rows, merged.axes, measure, mass));
  clock.line("build_weights");

  NR_ASSIGN_OR_RETURN(std::vector<FactoredEffect> factored,
                      shed_factored_supports(model, merged, weights, budget, factored_trees, acc));
  clock.line("factored_shed");
  // Each index writes only its own effect, so the variances can be computed in parallel.
  util::for_each_index(factored.size(), [&](std::size_t i) { factored[i].variance = factored[i].compute_variance(); });
  clock.line("factored_variance");

  // Stays empty when verify is off; when filled, the point checks read the ensemble's values from
  // it again.
  EnsembleAtPoints ensemble;
  if (verify) {
    NR_TRY(verify_raw_accumulation(model, acc.bank, factored, merged, &ensemble));
    clock.line("verify_raw");
  }

  // acc.bank is moved into purification and not touched again. The factored effects are attached
  // afterwards, so purification sees only the tables.
  NR_ASSIGN_OR_RETURN(TableBank bank, purify_with_budget(std::move(acc.bank), weights, merged, &budget));
  bank.factored = std::move(factored);
  clock.line("purify");

  // Support tensors are filled from the rows and mass only after purification, once the tables
  // being filled exist.
  NR_TRY(fill_support(bank.tables, merged.axes, rows, mass));
  clock.line("fill_support");
  // The purity check runs even with verify off.
  NR_TRY(check_purity(model, bank, weights));
  clock.line("check_purity");

  if (verify) {
    NR_TRY(check_mass_conservation(model, weights, bank.f0));
    clock.line("check_mass_conservation");
    // One pass over the check points serves the three point checks; each
    // keeps its own outcome, reported in this order. When the points are
    // those of the raw accumulation, the ensemble's values found there are
    // read again.
    NR_ASSIGN_OR_RETURN(const BankPointChecks points,
                        BankPointChecks::run(model, bank, {.reconstruction = true, .three_way = true,
                                                           .variance = &weights, .ensemble = &ensemble}));
    NR_TRY(points.reconstruction());
    clock.line("check_reconstruction");
    // The variance sum reads the outcomes of the same point pass, between the reconstruction and
    // three-way results.
    NR_TRY(check_variance_sum(model, bank, weights, points));
    clock.line("check_variance_sum");
    NR_TRY(points.three_way());
    clock.line("check_three_way_equal");
  }
  return bank;
}

Result<std::vector<FeatureSet>> table_supports(const engine::Model& model, const data::BinnedMatrix& rows,
                                               const RefMeasure& measure, const TableCellBudget& budget) {
  NR_ASSIGN_OR_RETURN(const TableBank bank,
                      explain_bank_with_mass(model, rows, measure, budget, false, std::nullopt));
  // A set, so a support that appears as both a table and a factored effect is listed once, in
  // FeatureSet order.
  std::set<FeatureSet> all;
  for (const EffectTable& t : bank.tables) all.insert(t.u);
  for (const FactoredEffect& e : bank.factored) all.insert(e.u);
  return std::vector<FeatureSet>(all.begin(), all.end());
}

}  // namespace norva::explain
