/*
 * Reference versions of the decomposition checks. for_each_point walks every check point in order,
 * building fresh cell and bin rows in which only gated raw features move off cell 0. Each check
 * compares the ensemble at the bins with the bank, raw tables or Shapley sum at the cells, and
 * fails at the first disagreement beyond decomposition_tolerance. The variance check compares the
 * ensemble's weighted variance with the sum of the per-table variances; that variance is exact
 * over the points, or drawn deterministically when the points are sampled.
 */
#include "tests/cpp/explain/check_oracle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/explain/bank_readouts.hpp"
#include "core/explain/check_points.hpp"
#include "core/explain/support_steps.hpp"
#include "core/explain/tile_effects.hpp"

namespace norva::explain::oracle {
namespace {

// x_cells holds a merged-grid cell index per raw feature, read by effect tables. bins holds one
// bin per model axis, read by tree lookups and the correction.
struct Rows {
  std::vector<std::uint32_t> x_cells;
  std::vector<std::uint8_t> bins;
};

// Every point in order on fresh rows; the first failure ends the walk.
Status for_each_point(const MergedGrids& merged, const CheckPoints& points,
                      const std::function<Status(std::uint64_t, const Rows&)>& body) {
  const std::span<const std::uint32_t> gate = points.gate();
  std::vector<std::size_t> tuple(gate.size());
  for (std::uint64_t t = 0; t < points.count(); ++t) {
    // Rows are rebuilt for each point so that cells and bins set by the previous tuple cannot leak
    // into this one. Ungated features stay at cell 0 and bin 0.
    Rows rows{std::vector<std::uint32_t>(merged.axes.size(), 0), std::vector<std::uint8_t>(merged.n_axes, 0)};
    points.tuple(t, tuple);
    for (std::size_t i = 0; i < gate.size(); ++i) {
      rows.x_cells[gate[i]] = static_cast<std::uint32_t>(tuple[i]);
      // Writes the representative bins of the chosen cell into the bin row, so that cells and bins
      // describe the same point.
      NR_TRY(merged.axes[gate[i]].write_rep_bins(tuple[i], rows.bins));
    }
    NR_TRY(body(t, rows));
  }
  return {};
}

Result<double> tree_sum(const engine::Model& model, std::span<const std::uint8_t> bins, double start) {
  double acc = start;
  for (const engine::WeightedTree& wt : model.trees) {
    NR_ASSIGN_OR_RETURN(const float leaf, wt.tree.lookup(bins));
    // Leaf and weight are widened to double before multiplying, and trees are summed in model
    // order, so the sum follows one fixed rounding sequence.
    acc += static_cast<double>(leaf) * static_cast<double>(wt.weight);
  }
  return acc;
}

Result<double> bank_value(const TableBank& bank, std::span<const std::uint32_t> x_cells) {
  double acc = bank.f0;
  // Adds f0, then the dense tables, then the factored effects, each in bank order.
  for (const EffectTable& t : bank.tables) {
    NR_ASSIGN_OR_RETURN(const double v, t.eval(x_cells));
    acc += v;
  }
  for (const FactoredEffect& e : bank.factored) {
    NR_ASSIGN_OR_RETURN(const double v, e.eval(x_cells));
    acc += v;
  }
  return acc;
}

struct Moments {
  double total = 0.0;
  double mean = 0.0;
  double m2 = 0.0;
  // Keeps a weighted running mean and second moment, with m2/total as the weighted population
  // variance. Adding f=1, w=1 and then f=3, w=1 gives mean 2 and m2 2, so the variance is 1.
  void add_weighted(double f, double w) {
    total += w;
    const double delta = (f - mean) * w;
    mean += delta / total;
    m2 += (f - mean) * delta;
  }
};

Result<double> point_score(const engine::Model& model, std::span<const std::uint8_t> bins) {
  // Starts from the correction instead of f0. f0 shifts every score equally, so leaving it out
  // does not change the variance.
  NR_ASSIGN_OR_RETURN(const double corr, model.correction_delta(bins));
  return tree_sum(model, bins, corr);
}

Result<double> joint_weight(std::span<const std::uint32_t> gate, const Rows& rows, const WeightCache& weights) {
  double omega = 1.0;
  // Multiplies each gated feature's weight at the point's cell; ungated features contribute
  // nothing. Each index is range-checked so that a short cache or row becomes an internal error.
  for (const std::uint32_t r : gate) {
    if (r >= rows.x_cells.size()) return NrError::internal("joint-weight raw index escaped x_cells");
    if (r >= weights.weights.size()) return NrError::internal(fmt::format("weight cache missing raw feature {}", r));
    const std::vector<double>& w = weights.weights[r];
    const std::uint32_t x = rows.x_cells[r];
    if (x >= w.size()) return NrError::internal("joint-weight cell escaped axis weights");
    omega *= w[x];
  }
  return omega;
}

Result<double> exact_variance(const engine::Model& model, const MergedGrids& merged, const CheckPoints& points,
                              const WeightCache& weights) {
  Moments m;
  NR_TRY(for_each_point(merged, points, [&](std::uint64_t, const Rows& rows) -> Status {
    NR_ASSIGN_OR_RETURN(const double omega, joint_weight(points.gate(), rows, weights));
    NR_ASSIGN_OR_RETURN(const double score, point_score(model, rows.bins));
    // Points whose weight is not positive are skipped, so they never enter the total or the
    // running mean.
    if (omega > 0.0) m.add_weighted(score, omega);
    return {};
  }));
  // A zero or non-finite total would leave nothing valid to divide by, so it is an internal error.
  if (!(std::isfinite(m.total) && m.total > 0.0)) {
    return NrError::internal("variance check accumulated non-positive total weight");
  }
  return m.m2 / m.total;
}

Result<double> sampled_variance(const engine::Model& model, const MergedGrids& merged,
                                std::span<const std::uint32_t> gate, const WeightCache& weights) {
  std::vector<std::vector<double>> cdf(gate.size());
  for (std::size_t j = 0; j < gate.size(); ++j) {
    const std::uint32_t r = gate[j];
    if (r >= weights.weights.size()) return NrError::internal(fmt::format("weight cache missing raw feature {}", r));
    double run = 0.0;
    for (const double w : weights.weights[r]) {
      // Non-positive weights add nothing to the running sum, so their cells share the previous
      // cumulative value and are never drawn.
      run += w > 0.0 ? w : 0.0;
      cdf[j].push_back(run);
    }
    // A feature with no cells, or whose weights sum to zero or a non-finite value, cannot be
    // sampled.
    if (cdf[j].empty() || !(std::isfinite(run) && run > 0.0)) {
      return NrError::internal("variance sampler: axis has non-positive total weight");
    }
  }
  double mean = 0.0;
  double m2 = 0.0;
  for (std::uint64_t t = 0; t < kCheckPointCap; ++t) {
    std::vector<std::uint8_t> bins(merged.n_axes, 0);
    for (std::size_t j = 0; j < gate.size(); ++j) {
      // Each (draw, feature) pair is hashed to 64 bits deterministically, so repeated runs draw
      // the same points.
      const std::uint64_t z = t * kGamma + static_cast<std::uint64_t>(j) * kMix;
      const std::uint64_t x = (z ^ (z >> 30)) * kMix;
      // y keeps at most 53 bits, so a = y × 2^-53 × total lies in [0, total).
      const std::uint64_t y = (x >> 11) ^ (x >> 38);
      const double a = static_cast<double>(y) * 0x1.0p-53 * cdf[j].back();
      // upper_bound finds the first cumulative weight above a, which is the cell whose interval
      // holds a. With cumulative weights {0.2, 0.2, 1.0}, a = 0.1 picks cell 0 and any a in [0.2,
      // 1.0) picks cell 2.
      const auto at_or_below =
          static_cast<std::size_t>(std::upper_bound(cdf[j].begin(), cdf[j].end(), a) - cdf[j].begin());
      // The min keeps the index within the axis even if a reached the final cumulative value.
      NR_TRY(merged.axes[gate[j]].write_rep_bins(std::min(at_or_below, cdf[j].size() - 1), bins));
    }
    NR_ASSIGN_OR_RETURN(const double f, point_score(model, bins));
    // The draws already follow the weights, so mean and m2 use the unweighted running update.
    const double next = mean + (f - mean) / static_cast<double>(t + 1);
    m2 += (f - next) * (f - mean);
    mean = next;
  }
  // Dividing m2 by 2^20, the draw count, gives the population variance of the samples.
  return m2 * 0x1.0p-20;
}

}  // namespace

Result<double> ensemble_value(const engine::Model& model, std::span<const std::uint8_t> bins) {
  // The correction is added after the tree sum here, while point_score starts from it.
  NR_ASSIGN_OR_RETURN(const double trees, tree_sum(model, bins, static_cast<double>(model.f0)));
  NR_ASSIGN_OR_RETURN(const double corr, model.correction_delta(bins));
  return trees + corr;
}

Status verify_raw_accumulation(const engine::Model& model, const RawBank& raw,
                               std::span<const FactoredEffect> factored, const MergedGrids& merged) {
  // tol and m parameterise the agree comparison at every point.
  const double tol = decomposition_tolerance(model);
  const double m = ensemble_magnitude(model);
  // Gate features come from the raw tables and factored effects, so only the features they read
  // are varied.
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> gate_list, raw_gate_features(model, raw, factored));
  NR_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::make(merged, gate_list));
  return for_each_point(merged, points, [&](std::uint64_t, const Rows& rows) -> Status {
    NR_ASSIGN_OR_RETURN(const double e, ensemble_value(model, rows.bins));
    double r = raw.f0;
    for (const auto& [u, t] : raw.tables) {
      NR_ASSIGN_OR_RETURN(const double v, raw_table_value(t, rows.x_cells));
      r += v;
    }
    for (const FactoredEffect& f : factored) {
      NR_ASSIGN_OR_RETURN(const double v, f.eval(rows.x_cells));
      r += v;
    }
    // A mismatch here is reported as an internal error, not as an invariant violation.
    if (!agree(e, r, tol, m)) return NrError::internal("raw accumulation does not reconstruct the ensemble");
    return {};
  });
}

Status check_reconstruction(const engine::Model& model, const TableBank& bank) {
  const double tol = decomposition_tolerance(model);
  const double m = ensemble_magnitude(model);
  NR_ASSIGN_OR_RETURN(const MergedGrids merged, MergedGrids::from_model(model));
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> gate, gate_features(model, bank.tables));
  NR_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::make(merged, gate));
  return for_each_point(merged, points, [&](std::uint64_t, const Rows& rows) -> Status {
    NR_ASSIGN_OR_RETURN(const double e, ensemble_value(model, rows.bins));
    NR_ASSIGN_OR_RETURN(const double b, bank_value(bank, rows.x_cells));
    // The bank value at the point's cells must agree with the ensemble at its bins.
    if (!agree(e, b, tol, m)) return NrError::invariant(Invariant::Reconstruction);
    return {};
  });
}

Status check_three_way_equal(const engine::Model& model, const TableBank& bank) {
  const double tol = decomposition_tolerance(model);
  const double m = ensemble_magnitude(model);
  NR_ASSIGN_OR_RETURN(const MergedGrids merged, MergedGrids::from_model(model));
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> gate, gate_features(model, bank.tables));
  NR_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::make(merged, gate));
  return for_each_point(merged, points, [&](std::uint64_t, const Rows& rows) -> Status {
    NR_ASSIGN_OR_RETURN(const double e, ensemble_value(model, rows.bins));
    NR_ASSIGN_OR_RETURN(const double b, bank_value(bank, rows.x_cells));
    NR_ASSIGN_OR_RETURN(const std::vector<double> phi, explain::shap(bank, rows.x_cells));
    // Starting at -0.0 keeps the sum exact: -0.0 + x is x for every x, including -0.0, whereas 0.0
    // + -0.0 gives +0.0.
    double attributions = -0.0;
    for (const double p : phi) attributions += p;
    const double h = bank.f0 + attributions;
    // The bank must agree with the ensemble and the Shapley total with the bank, and either
    // failure reports ThreeWayEqual.
    if (!agree(e, b, tol, m) || !agree(b, h, tol, m)) return NrError::invariant(Invariant::ThreeWayEqual);
    return {};
  });
}

Result<double> ensemble_variance(const engine::Model& model, const TableBank& bank, const WeightCache& weights) {
  NR_ASSIGN_OR_RETURN(const MergedGrids merged, MergedGrids::from_model(model));
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> gate, gate_features(model, bank.tables));
  NR_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::make(merged, gate));
  // When the check points are sampled, the variance comes from the weighted draws; otherwise it is
  // exact over every point.
  if (points.sampled()) return sampled_variance(model, merged, gate, weights);
  return exact_variance(model, merged, points, weights);
}

Status check_variance_sum(const engine::Model& model, const TableBank& bank, const WeightCache& weights) {
  const double tol = decomposition_tolerance(model);
  const double m = ensemble_magnitude(model);
  NR_ASSIGN_OR_RETURN(const MergedGrids merged, MergedGrids::from_model(model));
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> gate, gate_features(model, bank.tables));
  NR_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::make(merged, gate));
  NR_ASSIGN_OR_RETURN(const double u, ensemble_variance(model, bank, weights));
  double tables = 0.0;
  // The tables' variances and the factored variances are summed separately, then added.
  for (const EffectTable& t : bank.tables) tables += t.variance;
  double factored = 0.0;
  for (const FactoredEffect& e : bank.factored) factored += e.variance;
  const double s = tables + factored;
  // The allowance takes the tolerance, both variances, the magnitude and whether the points were
  // sampled.
  if (!within(u - s, variance_allowance(tol, u, s, m, points.sampled()))) {
    return NrError::invariant(Invariant::VarianceSum);
  }
  return {};
}

}  // namespace norva::explain::oracle
