#include "core/explain/purity_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "core/explain/check_points.hpp"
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

// Slice sums along axis j through a map keyed by the other coordinates. A
// sparse table is summed over its stored entries: an absent cell adds
// exactly zero, and a slice no entry reaches sums to zero.
Status purity_by_slices(const EffectTable& t, std::size_t j, std::span<const double> w, double tol) {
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
  for (const auto& [key, s] : sums) {
    if (!within(s, tol)) return NrError::invariant(Invariant::Decomposability);
  }
  return {};
}

Status table_purity(const EffectTable& t, const WeightCache& weights, double tol) {
  const Tensor& v = t.values;
  const std::span<const std::uint32_t> ext = v.extents();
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
      NR_TRY(purity_by_slices(t, j, w, tol));
      continue;
    }
    if (n > w.size()) return NrError::internal("purity cell escaped axis weights");
    std::vector<double> acc(inner);
    for (std::uint64_t o = 0; o < outer; ++o) {
      std::fill(acc.begin(), acc.end(), 0.0);
      for (std::uint64_t k = 0; k < n; ++k) {
        const double* src = d->data() + (o * n + k) * inner;
        for (std::uint64_t i = 0; i < inner; ++i) acc[i] += src[i] * w[k];
      }
      for (const double s : acc) {
        if (!within(s, tol)) return NrError::invariant(Invariant::Decomposability);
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

Result<double> point_score(const engine::Model& model, std::span<const std::uint8_t> bins) {
  NR_ASSIGN_OR_RETURN(const double corr, model.correction_delta(bins));
  return tree_sum(model, bins, corr);
}

Result<double> joint_weight(std::span<const std::uint32_t> gate, const PointRows& rows, const WeightCache& weights) {
  double omega = 1.0;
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

// Exact σ²(F): every tuple, weighted by the product of the gate weights.
Result<double> exact_variance(const engine::Model& model, const CheckPoints& points, const WeightCache& weights) {
  const auto n = static_cast<std::size_t>(points.count());
  std::vector<double> omega(n);
  std::vector<double> score(n);
  NR_TRY(points.for_each([&](std::uint64_t t, const PointRows& rows) -> Status {
    NR_ASSIGN_OR_RETURN(omega[t], joint_weight(points.gate(), rows, weights));
    NR_ASSIGN_OR_RETURN(score[t], point_score(model, rows.bins));
    return {};
  }));
  Moments m;
  for (std::size_t t = 0; t < n; ++t) {
    if (omega[t] > 0.0) m.add_weighted(score[t], omega[t]);
  }
  if (!(std::isfinite(m.total) && m.total > 0.0)) {
    return NrError::internal("variance check accumulated non-positive total weight");
  }
  return m.m2 / m.total;
}

// Sampled σ²(F): 2^20 inverse-CDF draws from the gate weights, unweighted.
Result<double> sampled_variance(const engine::Model& model, const MergedGrids& merged,
                                std::span<const std::uint32_t> gate, const WeightCache& weights) {
  std::vector<std::vector<double>> cdf(gate.size());
  for (std::size_t j = 0; j < gate.size(); ++j) {
    const std::uint32_t r = gate[j];
    if (r >= weights.weights.size()) return NrError::internal(fmt::format("weight cache missing raw feature {}", r));
    double run = 0.0;
    for (const double w : weights.weights[r]) {
      run += w > 0.0 ? w : 0.0;
      cdf[j].push_back(run);
    }
    if (cdf[j].empty() || !(std::isfinite(run) && run > 0.0)) {
      return NrError::internal("variance sampler: axis has non-positive total weight");
    }
  }
  std::vector<double> score(kCheckPointCap);
  NR_TRY(util::map_row_chunks(kCheckPointCap, 0, [&](std::size_t begin, std::size_t end) -> Status {
    std::vector<std::uint32_t> x_cells(merged.axes.size(), 0);
    std::vector<std::uint8_t> bins(merged.n_axes, 0);
    for (std::size_t t = begin; t < end; ++t) {
      std::fill(x_cells.begin(), x_cells.end(), 0u);
      std::fill(bins.begin(), bins.end(), std::uint8_t{0});
      for (std::size_t j = 0; j < gate.size(); ++j) {
        const std::uint64_t z = static_cast<std::uint64_t>(t) * kGamma + static_cast<std::uint64_t>(j) * kMix;
        const std::uint64_t x = (z ^ (z >> 30)) * kMix;
        const std::uint64_t y = (x >> 11) ^ (x >> 38);
        const double a = static_cast<double>(y) * 0x1.0p-53 * cdf[j].back();
        const auto at_or_below =
            static_cast<std::size_t>(std::upper_bound(cdf[j].begin(), cdf[j].end(), a) - cdf[j].begin());
        const std::size_t cell = std::min(at_or_below, cdf[j].size() - 1);
        const std::uint32_t r = gate[j];
        if (r >= x_cells.size()) return NrError::internal("variance sample x_cells index escaped");
        if (r >= merged.axes.size()) return NrError::internal(fmt::format("merged grid missing raw feature {}", r));
        x_cells[r] = static_cast<std::uint32_t>(cell);
        NR_TRY(merged.axes[r].write_rep_bins(cell, bins));
      }
      NR_ASSIGN_OR_RETURN(score[t], point_score(model, bins));
    }
    return {};
  }));
  double mean = 0.0;
  double m2 = 0.0;
  for (std::size_t t = 0; t < score.size(); ++t) {
    const double f = score[t];
    const double next = mean + (f - mean) / static_cast<double>(t + 1);
    m2 += (f - next) * (f - mean);
    mean = next;
  }
  return m2 * 0x1.0p-20;
}

}  // namespace

Status check_purity(const engine::Model& model, const TableBank& bank, const WeightCache& weights) {
  const double tol = decomposition_tolerance(model);
  NR_TRY(util::parallel_map(bank.tables.size(),
                            [&](std::size_t i) { return table_purity(bank.tables[i], weights, tol); }));
  // A centred box captures nothing when centred again: every captured
  // marginal must be zero within τ. Effects run in parallel; the error of
  // the first failing effect in bank order is returned.
  return util::for_each_index(bank.factored.size(), [&](std::size_t i) -> Status {
    const FactoredEffect& e = bank.factored[i];
    std::vector<double> p;
    for (const FactoredBox& box : e.boxes) {
      NR_ASSIGN_OR_RETURN(const SideWeights side, side_weights(box.low, e.per_axis_w));
      p = box.p;
      NR_ASSIGN_OR_RETURN(const std::vector<std::vector<double>> captured, center_box_capturing(p, side.lo, side.hi));
      for (const std::vector<double>& marginal : captured) {
        for (const double v : marginal) {
          if (!within(v, tol)) return NrError::invariant(Invariant::Decomposability);
        }
      }
    }
    return {};
  });
}

Status check_variance_sum(const engine::Model& model, const TableBank& bank, const WeightCache& weights) {
  const double tol = decomposition_tolerance(model);
  NR_ASSIGN_OR_RETURN(const MergedGrids merged, MergedGrids::from_model(model));
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> gate, gate_features(model, bank.tables));
  NR_ASSIGN_OR_RETURN(const CheckPoints points, CheckPoints::make(merged, gate));
  double u = 0.0;
  if (points.sampled()) {
    NR_ASSIGN_OR_RETURN(u, sampled_variance(model, merged, gate, weights));
  } else {
    NR_ASSIGN_OR_RETURN(u, exact_variance(model, points, weights));
  }
  double tables = 0.0;
  for (const EffectTable& t : bank.tables) tables += t.variance;
  double factored = 0.0;
  for (const FactoredEffect& e : bank.factored) factored += e.variance;
  const double s = tables + factored;
  const double allowed = points.sampled() ? 16.0 * tol + 0.05 * (std::fabs(u) + std::fabs(s)) : 16.0 * tol;
  if (!within(u - s, allowed)) return NrError::invariant(Invariant::VarianceSum);
  return {};
}

}  // namespace norva::explain
