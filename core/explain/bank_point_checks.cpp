/*
 * Runs one point pass for the checks that a caller wants. run builds the merged grids, gate
 * features and check points, decides whether comparison and variance work is needed, and fills a
 * PointPass with the effects, tolerances and weights that apply. The accessors then read the
 * stored PointPassResult. Each check lists its own stage faults in its own order, so each one
 * reports the failure it would report if run alone.
 */
#include "core/explain/bank_point_checks.hpp"

#include "core/explain/tile_effects.hpp"
#include "core/explain/tile_ensemble.hpp"

namespace norva::explain {

Result<BankPointChecks> BankPointChecks::run(const engine::Model& model, const TableBank& bank, Wanted wanted) {
  BankPointChecks c;
  NR_ASSIGN_OR_RETURN(c.merged_, MergedGrids::from_model(model));
  NR_ASSIGN_OR_RETURN(c.gate_, gate_features(model, bank.tables));
  NR_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::make(c.merged_, c.gate_));
  c.sampled_ = points.sampled();
  const bool compare = wanted.reconstruction || wanted.three_way;
  // Variance scores come from these points only when they are not sampled; sampled runs leave the
  // variance to the caller.
  const bool variance = wanted.variance != nullptr && !c.sampled_;
  // With nothing to evaluate, the result holds only the grids, the gate, the sampled flag and a
  // default pass result.
  if (!compare && !variance) return c;

  NR_ASSIGN_OR_RETURN(const std::vector<RepBins> reps, rep_bins_of(c.merged_, c.gate_, points.cell_counts()));
  NR_ASSIGN_OR_RETURN(const TileEnsemble ensemble, TileEnsemble::make(model, c.merged_.n_axes));
  PointPass pass;
  pass.n_points = points.count();
  pass.gate = c.gate_;
  pass.reps = reps;
  pass.n_raw = c.merged_.axes.size();
  pass.n_axes = c.merged_.n_axes;
  // The callback captures points by reference; this is valid because run_point_pass finishes
  // before points goes out of scope.
  pass.cells = [&points](std::uint64_t first, std::size_t n, PointTile& tile) {
    points.write_cells(first, n, tile.gate_columns());
  };
  pass.ensemble = &ensemble;
  pass.f0 = model.f0;

  std::vector<TileEffect> effects;
  ShapleySpread spread;
  if (compare) {
    NR_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> reach, reachable_cells(c.merged_, c.gate_));
    NR_ASSIGN_OR_RETURN(effects, TileEffect::tables(bank.tables, reach));
    NR_ASSIGN_OR_RETURN(std::vector<TileEffect> factored, TileEffect::factored(bank.factored, reach, pass.n_points));
    // Factored effects follow the tables, so a point's effect sum covers every effect of the bank.
    for (TileEffect& e : factored) effects.push_back(std::move(e));
    pass.compare = true;
    pass.tol = decomposition_tolerance(model);
    pass.magnitude = ensemble_magnitude(model);
    pass.start = bank.f0;
    pass.effects = effects;
    if (wanted.three_way) {
      std::vector<FeatureSet> supports;
      for (const EffectTable& t : bank.tables) supports.push_back(t.u);
      for (const FactoredEffect& e : bank.factored) supports.push_back(e.u);
      // An effect with a feature outside the attributions fails every
      // point where the bank could be evaluated, so from the first one on.
      Result<ShapleySpread> of = ShapleySpread::of(supports, bank.merged_grids.size());
      if (of.ok()) {
        spread = std::move(of).value();
        pass.spread = &spread;
      } else {
        // The failure is recorded as the spread stage's fault at point 0, and pass.spread stays
        // null. Only three_way lists spread_, so reconstruction is unaffected.
        c.spread_.offer(0, std::move(of).error());
      }
    }
  }
  JointWeights omega;
  if (variance) {
    omega = JointWeights::of(c.gate_, c.merged_.axes.size(), *wanted.variance);
    pass.omega = &omega;
    pass.keep_scores = true;
  } else if (wanted.ensemble != nullptr &&
             wanted.ensemble->same_points(c.gate_, points.cell_counts(), reps, c.merged_.n_axes)) {
    // Values already known are reused only when no variance scores are needed and the points, bins
    // and axis count match.
    pass.known = wanted.ensemble;
  }
  NR_ASSIGN_OR_RETURN(c.pass_, run_point_pass(pass));
  return c;
}

Status BankPointChecks::reconstruction() const {
  const PointPassResult& p = pass_;
  // Reconstruction order: setup, trees, correction, effects, then the sum mismatch.
  return first_failure({&p.setup, &p.trees, &p.correction, &p.effects}, p.sum_mismatch,
                       NrError::invariant(Invariant::Reconstruction));
}

Status BankPointChecks::three_way() const {
  const PointPassResult& p = pass_;
  return first_failure({&p.setup, &p.trees, &p.correction, &p.effects, &spread_}, p.shap_mismatch,
                       NrError::invariant(Invariant::ThreeWayEqual));
}

Status BankPointChecks::variance_points() const {
  const PointPassResult& p = pass_;
  // The variance points list no effects stage and no mismatch; weights come before correction and
  // trees.
  return first_failure({&p.setup, &p.weights, &p.correction, &p.trees});
}

}  // namespace norva::explain
