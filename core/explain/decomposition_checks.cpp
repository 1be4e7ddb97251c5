/*
 * Holds the decomposition checks. The raw accumulation is compared with the ensemble at check
 * points. Bank reconstruction and the three-way equality are delegated to BankPointChecks. Mass
 * conservation compares a weighted total of the model against an expected value. All comparisons
 * share the tolerance τ and the magnitude m from check_points.
 */
#include "core/explain/decomposition_checks.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/explain/bank_point_checks.hpp"
#include "core/explain/check_points.hpp"
#include "core/explain/point_pass.hpp"
#include "core/explain/support_steps.hpp"
#include "core/explain/tile_effects.hpp"
#include "core/explain/tile_ensemble.hpp"

namespace norva::explain {
namespace {

// Distribution of one feature's split-bit pattern under its weights.
struct FeaturePattern {
  // Bit l is set when split level l reads a binned axis whose raw feature is this feature.
  std::uint64_t level_mask = 0;      // the tree levels that split this feature
  // Sized to 2^depth but written only at indices whose bits lie inside level_mask.
  std::vector<double> mass_of_bits;  // indexed by leaf bits restricted to level_mask
};

// Computes the weighted mean of one tree exactly without enumerating the product of cells. Each
// feature's cells are grouped by the bits they produce at that feature's levels, and the groups
// are then combined per leaf.
Result<double> tree_mean(const engine::Model& model, const engine::WeightedTree& wt, const MergedGrids& merged,
                         const WeightCache& weights) {
  const engine::ObliviousTree& tree = wt.tree;
  NR_ASSIGN_OR_RETURN(const FeatureSet u, tree_support(model.provenance, tree.splits));
  // A tree without support must have no splits; it is constant at leaves[0].
  if (u.order() == 0) {
    if (!tree.splits.empty()) {
      return NrError::internal(tree.splits[0].axis < model.provenance.size()
                                   ? "split raw feature absent from tree support"
                                   : "split axis absent from provenance");
    }
    if (tree.leaves.empty()) return NrError::internal("mass: oblivious leaf index 0 escaped 0..0");
    return 0.0 + static_cast<double>(tree.leaves[0]);
  }
  const std::size_t depth = tree.splits.size();
  const std::size_t n_leaves = std::size_t{1} << depth;
  // A depth-d tree needs 2^d leaves, indexed by the bit of level l at position l.
  if (n_leaves > tree.leaves.size()) {
    return NrError::internal(fmt::format("mass: oblivious leaf index {} escaped 0..{}", n_leaves - 1,
                                         tree.leaves.size()));
  }
  const auto ids = u.ids();
  std::vector<FeaturePattern> patterns(ids.size());
  for (std::size_t j = 0; j < ids.size(); ++j) {
    const std::uint32_t r = ids[j].value;
    if (r >= merged.axes.size()) return NrError::internal(fmt::format("merged grid missing raw feature {}", r));
    if (r >= weights.weights.size()) return NrError::internal(fmt::format("weight cache missing raw feature {}", r));
    const MergedAxis& axis = merged.axes[r];
    const std::vector<double>& w = weights.weights[r];
    const std::uint64_t cells = axis.cell_count();
    FeaturePattern& p = patterns[j];
    p.mass_of_bits.assign(n_leaves, 0.0);
    for (std::size_t l = 0; l < depth; ++l) {
      const engine::Split& s = tree.splits[l];
      if (model.provenance[s.axis].raw.value == r) p.level_mask |= std::uint64_t{1} << l;
    }
    for (std::uint64_t x = 0; x < cells; ++x) {
      if (x >= w.size()) return NrError::internal("mass cell escaped axis weights");
      std::uint64_t bits = 0;
      for (std::size_t l = 0; l < depth; ++l) {
        if (!(p.level_mask & (std::uint64_t{1} << l))) continue;
        const engine::Split& s = tree.splits[l];
        NR_ASSIGN_OR_RETURN(const std::uint8_t rep, axis.rep_model_bin_for_axis(x, s.axis));
        // Bit = 1 when the cell takes the split's missing_left direction (representative bin 0) or
        // its representative bin is at most bin_le.
        const bool bit = rep == 0 ? s.missing_left : rep <= s.bin_le;
        bits |= static_cast<std::uint64_t>(bit) << l;
      }
      p.mass_of_bits[bits] += w[x];
    }
  }
  // Features are independent under the product measure: the probability of a
  // leaf is the product of its features' pattern masses.
  double sum = 0.0;
  for (std::size_t leaf = 0; leaf < n_leaves; ++leaf) {
    double prob = 1.0;
    // The levels of different features are disjoint, so the leaf's masked bits pick one pattern
    // per feature. For example, with level 0 on feature A and level 1 on feature B, leaf 2 (binary
    // 10) uses A's pattern 0 and B's pattern 2.
    for (const FeaturePattern& p : patterns) prob *= p.mass_of_bits[leaf & p.level_mask];
    sum += prob * static_cast<double>(tree.leaves[leaf]);
  }
  return sum;
}

// Adds every cell of a correction table, weighted, into the running total.
Status add_correction_mass(const engine::Model& model, const engine::CorrectionTable& ct, const WeightCache& weights,
                           double& total) {
  std::vector<std::uint32_t> raws;
  for (const std::uint32_t a : ct.axes) {
    if (a >= model.provenance.size()) {
      return NrError::internal(fmt::format("correction mass axis {} absent from provenance", a));
    }
    raws.push_back(model.provenance[a].raw.value);
  }
  if (ct.shape.size() < raws.size()) return NrError::internal("correction mass tuple shorter than support");
  for (const std::uint32_t r : raws) {
    if (r >= weights.weights.size()) return NrError::internal(fmt::format("weight cache missing raw feature {}", r));
  }
  std::vector<std::uint32_t> coords(ct.shape.size(), 0);
  // Row-major walk over ct.shape. Only the first raws.size() coordinates are weighted, and an
  // empty shape visits one cell.
  for (std::size_t k = 0;; ++k) {
    if (k >= ct.values.size()) return NrError::internal("correction mass flat index escaped values");
    double prod = 1.0;
    for (std::size_t j = 0; j < raws.size(); ++j) {
      const std::vector<double>& w = weights.weights[raws[j]];
      if (coords[j] >= w.size()) return NrError::internal("correction mass cell escaped axis weights");
      prod *= w[coords[j]];
    }
    total += prod * ct.values[k];
    std::size_t a = coords.size();
    while (a-- > 0) {
      if (++coords[a] < ct.shape[a]) break;
      coords[a] = 0;
    }
    if (a == static_cast<std::size_t>(-1)) break;
  }
  return {};
}

}  // namespace

// Checks that raw.f0 plus every raw table and shed factored effect reproduces the ensemble at each
// check point of their combined gate. Shed effects are appended after the raw tables.
Status verify_raw_accumulation(const engine::Model& model, const RawBank& raw,
                               std::span<const FactoredEffect> factored, const MergedGrids& merged,
                               EnsembleAtPoints* keep) {
  const double tol = decomposition_tolerance(model);
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> gate_list, raw_gate_features(model, raw, factored));
  NR_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::make(merged, gate_list));
  NR_ASSIGN_OR_RETURN(std::vector<RepBins> reps, rep_bins_of(merged, gate_list, points.cell_counts()));
  NR_ASSIGN_OR_RETURN(const TileEnsemble ensemble, TileEnsemble::make(model, merged.n_axes));
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> reach, reachable_cells(merged, gate_list));
  NR_ASSIGN_OR_RETURN(std::vector<TileEffect> effects, TileEffect::raw_tables(raw, reach));
  NR_ASSIGN_OR_RETURN(std::vector<TileEffect> shed, TileEffect::factored(factored, reach, points.count()));
  for (TileEffect& e : shed) effects.push_back(std::move(e));

  PointPass pass;
  pass.n_points = points.count();
  pass.gate = gate_list;
  pass.reps = reps;
  pass.n_raw = merged.axes.size();
  pass.n_axes = merged.n_axes;
  // Captures points by reference, which holds because run_point_pass finishes before this function
  // returns.
  pass.cells = [&points](std::uint64_t first, std::size_t n, PointTile& tile) {
    points.write_cells(first, n, tile.gate_columns());
  };
  pass.ensemble = &ensemble;
  pass.f0 = model.f0;
  pass.compare = true;
  pass.tol = tol;
  pass.magnitude = ensemble_magnitude(model);
  pass.start = raw.f0;
  pass.effects = effects;
  pass.keep_ensemble = keep != nullptr;
  NR_ASSIGN_OR_RETURN(PointPassResult r, run_point_pass(pass));
  // Reports the setup, tree, correction and effect failures in that order, before any sum
  // mismatch.
  NR_TRY(first_failure({&r.setup, &r.trees, &r.correction, &r.effects}, r.sum_mismatch,
                       NrError::internal("raw accumulation does not reconstruct the ensemble")));
  // With keep, the ensemble values and stage statuses of this pass are handed over, so later
  // checks can reuse them without evaluating the trees again.
  if (keep != nullptr) {
    *keep = EnsembleAtPoints{gate_list, {points.cell_counts().begin(), points.cell_counts().end()},
                             std::move(reps), merged.n_axes, std::move(r.ensemble), r.setup, r.trees, r.correction};
  }
  return {};
}

Status check_reconstruction(const engine::Model& model, const TableBank& bank) {
  // Runs only the reconstruction check of the bank points.
  NR_ASSIGN_OR_RETURN(const BankPointChecks points, BankPointChecks::run(model, bank, {.reconstruction = true}));
  return points.reconstruction();
}

Status check_three_way_equal(const engine::Model& model, const TableBank& bank) {
  NR_ASSIGN_OR_RETURN(const BankPointChecks points, BankPointChecks::run(model, bank, {.three_way = true}));
  return points.three_way();
}

// Compares f0 + Σ weight·tree_mean + the weighted correction cells against expected, with τ
// widened by the rounding at the ensemble's magnitude.
Status check_mass_conservation(const engine::Model& model, const WeightCache& weights, double expected) {
  const double tol = decomposition_tolerance(model);
  NR_ASSIGN_OR_RETURN(const MergedGrids merged, MergedGrids::from_model(model));
  double total = static_cast<double>(model.f0);
  for (const engine::WeightedTree& wt : model.trees) {
    NR_ASSIGN_OR_RETURN(const double mean, tree_mean(model, wt, merged, weights));
    total += mean * static_cast<double>(wt.weight);
  }
  if (model.correction) {
    for (const engine::CorrectionTable& ct : model.correction->tables) {
      NR_TRY(add_correction_mass(model, ct, weights, total));
    }
  }
  if (!agree(total, expected, tol, ensemble_magnitude(model))) return NrError::invariant(Invariant::MassConservation);
  return {};
}

}  // namespace norva::explain
