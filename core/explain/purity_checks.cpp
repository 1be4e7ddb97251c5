#include "core/explain/purity_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "core/explain/check_points.hpp"
#include "core/explain/point_pass.hpp"
#include "core/explain/shed.hpp"
#include "core/explain/support_steps.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::explain {
namespace {

Result<std::span<const double>> axis_weights(const EffectTable& t, std::size_t j, const WeightCache& weights) {
  if (j >= t.u.order()) return NrError::internal("purity axis escaped support");
  const std::uint32_t r = t.u.ids()[j].value;
  if (r >= weights.weights.size()) return NrError::internal(fmt::format("weight cache missing raw feature {}", r));
  return std::span<const double>(weights.weights[r]);
}

// The largest |value| of a table.
double table_magnitude(const Tensor& v) {
  double top = 0.0;
  auto see = [&top](double x) { top = std::max(top, std::fabs(x)); };  // NaN counts nothing
  if (const Tensor::Sparse* entries = v.sparse()) {
    for (const SparseEntry& e : *entries) see(e.value);
  } else if (const Tensor::Dense* d = v.dense()) {
    for (const double x : *d) see(x);
  }
  return top;
}

// The allowance of the slice sums along an axis with weights w[0..n).
double slice_allowance(double tol, double magnitude, std::span<const double> w, std::uint64_t n) {
  double total = 0.0;
  for (std::uint64_t k = 0; k < n && k < w.size(); ++k) total += std::fabs(w[k]);
  return with_rounding(tol, magnitude * total);
}

// Slice sums along axis j through a map keyed by the other coordinates. A
// sparse table is summed over its stored entries: an absent cell adds
// exactly zero, and a slice no entry reaches sums to zero.
Status purity_by_slices(const EffectTable& t, std::size_t j, std::span<const double> w, double tol,
                        double magnitude) {
  const Tensor& v = t.values;
  const std::span<const std::uint32_t> ext = v.extents();
  if (j >= ext.size()) return NrError::internal("purity position escaped coord");
  std::map<std::vector<std::size_t>, double> sums;
  std::vector<std::size_t> coords(ext.size(), 0);
  auto add = [&](double value) -> Status {
    if (coords[j] >= w.size()) return NrError::internal("purity cell escaped axis weights");
    sums[drop_index<std::size_t>(coords, j)] += w[coords[j]] * value;
    return {};
  };
  if (const Tensor::Sparse* entries = v.sparse()) {
    for (const SparseEntry& e : *entries) {
      std::uint64_t rest = e.index;
      for (std::size_t a = ext.size(); a-- > 0;) {
        if (ext[a] == 0) return NrError::internal("purity coord out of range");
        coords[a] = static_cast<std::size_t>(rest % ext[a]);
        rest /= ext[a];
      }
      if (rest != 0) return NrError::internal("purity coord out of range");
      NR_TRY(add(e.value));
    }
  } else {
    const std::uint64_t cells = v.len();
    for (std::uint64_t done = 0; done < cells; ++done) {
      const std::optional<double> value = v.at(coords);
      if (!value) return NrError::internal("purity coord out of range");
      NR_TRY(add(*value));
      for (std::size_t a = coords.size(); a-- > 0;) {
        if (++coords[a] < ext[a]) break;
        coords[a] = 0;
      }
    }
  }
  const double allowed = slice_allowance(tol, magnitude, w, ext[j]);
  for (const auto& [key, s] : sums) {
    if (!within(s, allowed)) return NrError::invariant(Invariant::Decomposability);
  }
  return {};
}

// A table's cells hold the rounding of the values they were formed from: the
// ensemble's terms (a table that is all rounding residue is as small as that
// residue), or its own values where those are larger.
Status table_purity(const EffectTable& t, const WeightCache& weights, double tol, double ensemble) {
  const Tensor& v = t.values;
  const std::span<const std::uint32_t> ext = v.extents();
  const double magnitude = std::max(table_magnitude(v), ensemble);
  for (std::size_t j = 0; j < ext.size(); ++j) {
    NR_ASSIGN_OR_RETURN(const std::span<const double> w, axis_weights(t, j, weights));
    std::uint64_t outer = 1;
    std::uint64_t inner = 1;
    std::uint64_t total = 0;
    bool fits = true;
    for (std::size_t a = 0; a < ext.size(); ++a) {
      if (a == j) continue;
      std::uint64_t& acc = a < j ? outer : inner;
      fits = fits && !__builtin_mul_overflow(acc, static_cast<std::uint64_t>(ext[a]), &acc);
    }
    const std::uint64_t n = ext[j];
    fits = fits && !__builtin_mul_overflow(outer, n, &total) && !__builtin_mul_overflow(total, inner, &total);
    const Tensor::Dense* d = v.dense();
    if (!(d && fits && total != 0 && d->size() == v.len())) {
      NR_TRY(purity_by_slices(t, j, w, tol, magnitude));
      continue;
    }
    if (n > w.size()) return NrError::internal("purity cell escaped axis weights");
    const double allowed = slice_allowance(tol, magnitude, w, n);
    std::vector<double> acc(inner);
    for (std::uint64_t o = 0; o < outer; ++o) {
      std::fill(acc.begin(), acc.end(), 0.0);
      for (std::uint64_t k = 0; k < n; ++k) {
        const double* src = d->data() + (o * n + k) * inner;
        for (std::uint64_t i = 0; i < inner; ++i) acc[i] += src[i] * w[k];
      }
      for (const double s : acc) {
        if (!within(s, allowed)) return NrError::invariant(Invariant::Decomposability);
      }
    }
  }
  return {};
}

// Welford update with weight w (w > 0).
struct Moments {
  double total = 0.0;
  double mean = 0.0;
  double m2 = 0.0;
  void add_weighted(double f, double w) {
    total += w;
    const double delta = (f - mean) * w;
    mean += delta / total;
    m2 += (f - mean) * delta;
  }
};

// Exact σ²(F): every point in order, weighted by the product of its gate
// weights (points of weight 0 or NaN skipped).
Result<double> exact_variance(const BankPointChecks& points) {
  NR_TRY(points.variance_points());
  const std::span<const double> omega = points.joint_weights();
  const std::span<const double> score = points.scores();
  Moments m;
  for (std::size_t t = 0; t < score.size(); ++t) {
    if (omega[t] > 0.0) m.add_weighted(score[t], omega[t]);
  }
  if (!(std::isfinite(m.total) && m.total > 0.0)) {
    return NrError::internal("variance check accumulated non-positive total weight");
  }
  return m.m2 / m.total;
}

// The inverse-CDF draws of the gate features. Draw t of feature j takes
//
//   y = 53 bits from (t, j);  a = f64(y) · 2^-53 · total;
//   cell = min(number of CDF entries <= a, entries - 1)
//
// a never decreases as y grows, so entry k counts exactly when y reaches the
// least y that lifts a to it (first_y[k]). The count is then read from the
// top bits of y: every entry whose first_y lies below y's bucket counts, and
// only those whose first_y falls inside the bucket are compared with y.
class CdfDraws {
 public:
  static Result<CdfDraws> of(std::span<const std::uint32_t> gate, const WeightCache& weights) {
    CdfDraws d;
    d.axes_.resize(gate.size());
    for (std::size_t j = 0; j < gate.size(); ++j) {
      const std::uint32_t r = gate[j];
      if (r >= weights.weights.size()) return NrError::internal(fmt::format("weight cache missing raw feature {}", r));
      Axis& axis = d.axes_[j];
      double run = 0.0;
      for (const double w : weights.weights[r]) {
        run += w > 0.0 ? w : 0.0;
        axis.cdf.push_back(run);
      }
      if (axis.cdf.empty() || !(std::isfinite(run) && run > 0.0)) {
        return NrError::internal("variance sampler: axis has non-positive total weight");
      }
      for (const double c : axis.cdf) axis.first_y.push_back(first_y(c, run));
      axis.below.resize(kBuckets + 1);
      std::size_t k = 0;
      for (std::uint64_t b = 0; b <= kBuckets; ++b) {
        while (k < axis.first_y.size() && axis.first_y[k] < (b << kShift)) ++k;
        axis.below[b] = static_cast<std::uint32_t>(k);
      }
    }
    return d;
  }

  /// The number of cells each draw can reach: one per weight.
  std::size_t cells(std::size_t j) const { return axes_[j].cdf.size(); }

  void write_cells(std::uint64_t first, std::size_t n, std::span<std::uint32_t* const> columns) const {
    for (std::size_t j = 0; j < axes_.size(); ++j) {
      const Axis& axis = axes_[j];
      const std::uint64_t mix = static_cast<std::uint64_t>(j) * kMix;
      const auto last = static_cast<std::uint32_t>(axis.cdf.size() - 1);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t z = (first + i) * kGamma + mix;
        const std::uint64_t x = (z ^ (z >> 30)) * kMix;
        const std::uint64_t y = (x >> 11) ^ (x >> 38);
        const std::uint64_t b = y >> kShift;
        std::uint32_t count = axis.below[b];
        while (count < axis.below[b + 1] && axis.first_y[count] <= y) ++count;
        columns[j][i] = std::min(count, last);
      }
    }
  }

 private:
  static constexpr unsigned kYBits = 53;
  static constexpr unsigned kShift = kYBits - 12;
  static constexpr std::uint64_t kBuckets = std::uint64_t{1} << (kYBits - kShift);

  struct Axis {
    std::vector<double> cdf;            // running sums of the clamped weights
    std::vector<std::uint64_t> first_y;  // per entry; 2^53 when no y reaches it
    std::vector<std::uint32_t> below;    // per bucket of y >> kShift, and one past the last
  };

  static double position(std::uint64_t y, double total) { return static_cast<double>(y) * 0x1.0p-53 * total; }

  // The least y below 2^53 whose position reaches c, or 2^53.
  static std::uint64_t first_y(double c, double total) {
    std::uint64_t lo = 0;
    std::uint64_t hi = std::uint64_t{1} << kYBits;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (position(mid, total) >= c) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  std::vector<Axis> axes_;
};

// Sampled σ²(F): 2^20 inverse-CDF draws from the gate weights, unweighted.
Result<double> sampled_variance(const engine::Model& model, const MergedGrids& merged,
                                std::span<const std::uint32_t> gate, const WeightCache& weights) {
  NR_ASSIGN_OR_RETURN(const CdfDraws draws, CdfDraws::of(gate, weights));
  // A draw can reach every cell that has a weight.
  std::vector<std::uint64_t> n_cells;
  for (std::size_t j = 0; j < gate.size(); ++j) {
    n_cells.push_back(std::max<std::uint64_t>(merged.axes[gate[j]].cell_count(), draws.cells(j)));
  }
  NR_ASSIGN_OR_RETURN(const std::vector<RepBins> reps, rep_bins_of(merged, gate, n_cells));
  NR_ASSIGN_OR_RETURN(const TileEnsemble ensemble, TileEnsemble::make(model, merged.n_axes));
  PointPass pass;
  pass.n_points = kCheckPointCap;
  pass.gate = gate;
  pass.reps = reps;
  pass.n_raw = merged.axes.size();
  pass.n_axes = merged.n_axes;
  pass.cells = [&draws](std::uint64_t first, std::size_t n, PointTile& tile) {
    draws.write_cells(first, n, tile.gate_columns());
  };
  pass.ensemble = &ensemble;
  pass.f0 = model.f0;
  pass.keep_scores = true;
  NR_ASSIGN_OR_RETURN(const PointPassResult r, run_point_pass(pass));
  NR_TRY(first_failure({&r.setup, &r.correction, &r.trees}));
  double mean = 0.0;
  double m2 = 0.0;
  for (std::size_t t = 0; t < r.scores.size(); ++t) {
    const double f = r.scores[t];
    const double next = mean + (f - mean) / static_cast<double>(t + 1);
    m2 += (f - next) * (f - mean);
    mean = next;
  }
  return m2 * 0x1.0p-20;
}

}  // namespace

Status check_purity(const engine::Model& model, const TableBank& bank, const WeightCache& weights) {
  const double tol = decomposition_tolerance(model);
  const double m = ensemble_magnitude(model);
  NR_TRY(util::parallel_map(bank.tables.size(),
                            [&](std::size_t i) { return table_purity(bank.tables[i], weights, tol, m); }));
  // A centred box captures nothing when centred again: every captured
  // marginal must be zero up to τ and rounding. Effects run in parallel; the
  // error of the first failing effect in bank order is returned.
  return util::for_each_index(bank.factored.size(), [&](std::size_t i) -> Status {
    const FactoredEffect& e = bank.factored[i];
    std::vector<double> p;
    for (const FactoredBox& box : e.boxes) {
      NR_ASSIGN_OR_RETURN(const SideWeights side, side_weights(box.low, e.per_axis_w));
      p = box.p;
      NR_ASSIGN_OR_RETURN(const std::vector<std::vector<double>> captured, center_box_capturing(p, side.lo, side.hi));
      double magnitude = m;  // as for tables: the box's corners or the ensemble's terms
      for (const double v : box.p) magnitude = std::max(magnitude, std::fabs(v));  // NaN counts nothing
      for (std::size_t a = 0; a < captured.size(); ++a) {
        const double allowed = with_rounding(tol, magnitude * (std::fabs(side.lo[a]) + std::fabs(side.hi[a])));
        for (const double v : captured[a]) {
          if (!within(v, allowed)) return NrError::invariant(Invariant::Decomposability);
        }
      }
    }
    return {};
  });
}

Status check_variance_sum(const engine::Model& model, const TableBank& bank, const WeightCache& weights) {
  NR_ASSIGN_OR_RETURN(const BankPointChecks points, BankPointChecks::run(model, bank, {.variance = &weights}));
  return check_variance_sum(model, bank, weights, points);
}

Status check_variance_sum(const engine::Model& model, const TableBank& bank, const WeightCache& weights,
                          const BankPointChecks& points) {
  const double tol = decomposition_tolerance(model);
  double u = 0.0;
  if (points.sampled()) {
    NR_ASSIGN_OR_RETURN(u, sampled_variance(model, points.merged(), points.gate(), weights));
  } else {
    NR_ASSIGN_OR_RETURN(u, exact_variance(points));
  }
  double tables = 0.0;
  for (const EffectTable& t : bank.tables) tables += t.variance;
  double factored = 0.0;
  for (const FactoredEffect& e : bank.factored) factored += e.variance;
  const double s = tables + factored;
  if (!within(u - s, variance_allowance(tol, u, s, ensemble_magnitude(model), points.sampled()))) {
    return NrError::invariant(Invariant::VarianceSum);
  }
  return {};
}

}  // namespace norva::explain
