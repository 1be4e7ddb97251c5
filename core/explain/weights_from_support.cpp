/*
 * Rebuilds reference weights from a stored table bank without the original rows. Each feature's
 * marginal comes from caller-supplied marginals, when given. Otherwise it is projected from the
 * support tensor of the lowest-order effect table whose axes cover the feature's merged axis.
 * Those masses then pass through the same AxisRule and normalisation as build_weights, giving one
 * list per bank grid in grid order.
 */
#include "core/explain/weights_from_support.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/explain/merged_grids.hpp"

namespace norva::explain {
namespace {

bool axis_matches(const AxisId& want, const AxisId& have) {
  // Two axes match only when raw id, cell count and band_of all agree.
  return want.raw == have.raw && want.cells == have.cells && want.band_of == have.band_of;
}

bool covers(const EffectTable& t, std::span<const AxisId> axes) {
  return std::all_of(axes.begin(), axes.end(), [&](const AxisId& a) {
    return std::any_of(t.axes.begin(), t.axes.end(), [&](const AxisId& b) { return axis_matches(a, b); });
  });
}

}  // namespace

// Returns nullopt when there are no tables or none covers every requested axis. Among covering
// tables, the first one of lowest order wins. Its support is summed down onto the requested axes,
// in request order, with each output extent taken from the request's cell count.
Result<std::optional<Tensor>> support_for_axes(std::span<const EffectTable> tables, std::span<const AxisId> axes) {
  if (tables.empty()) return std::optional<Tensor>();
  const EffectTable* chosen = nullptr;
  for (const EffectTable& t : tables) {
    if (!axes.empty() && !covers(t, axes)) continue;
    if (chosen == nullptr || t.u.order() < chosen->u.order()) chosen = &t;
  }
  if (chosen == nullptr) return std::optional<Tensor>();

  std::vector<std::size_t> positions;
  std::vector<std::size_t> shape;
  for (const AxisId& a : axes) {
    const auto it = std::find_if(chosen->axes.begin(), chosen->axes.end(),
                                 [&](const AxisId& b) { return b.raw == a.raw; });
    if (it == chosen->axes.end()) return NrError::internal("support projection lost an axis");
    positions.push_back(static_cast<std::size_t>(it - chosen->axes.begin()));
    shape.push_back(a.cells);
  }
  NR_ASSIGN_OR_RETURN(Tensor out, Tensor::try_zeros(shape));

  const Tensor& src = chosen->support;
  const std::vector<std::size_t> src_shape = src.shape();
  std::vector<std::size_t> coord(src_shape.size(), 0);
  std::vector<std::size_t> target(positions.size(), 0);
  auto project = [&]() -> Status {
    for (std::size_t i = 0; i < positions.size(); ++i) {
      if (positions[i] >= coord.size()) return NrError::internal("support projection coordinate escaped");
      target[i] = coord[positions[i]];
    }
    return {};
  };
  if (const Tensor::Sparse* entries = src.sparse()) {
    // Absent cells would add exactly zero; the stored ones come in flat order.
    for (const SparseEntry& e : *entries) {
      // Unravels the flat index row-major, last axis fastest. For example, shape {3, 4} and index
      // 7 give coord {1, 3}.
      std::uint64_t rest = e.index;
      for (std::size_t j = coord.size(); j-- > 0;) {
        coord[j] = static_cast<std::size_t>(rest % src_shape[j]);
        rest /= src_shape[j];
      }
      NR_TRY(project());
      NR_TRY(out.add(target, e.value));
    }
    return std::optional<Tensor>(std::move(out));
  }
  const std::vector<double>& values = *src.dense();
  const std::uint64_t cells = src.len();
  // Dense path: walks every cell in flat order and keeps coord in step by an odometer increment
  // after each add.
  for (std::uint64_t flat = 0; flat < cells; ++flat) {
    if (flat >= values.size()) return NrError::internal("support projection source escaped");
    NR_TRY(project());
    NR_TRY(out.add(target, values[flat]));
    for (std::size_t j = coord.size(); j-- > 0;) {
      if (++coord[j] < src_shape[j]) break;
      coord[j] = 0;
    }
  }
  return std::optional<Tensor>(std::move(out));
}

Result<WeightCache> build_weights_from_support_with(const TableBank& bank, const RefMeasure& measure,
                                                    std::optional<std::span<const std::vector<double>>> marginals) {
  NR_ASSIGN_OR_RETURN(const AxisRule rule, axis_rule(measure));
  const MergedGrids merged = MergedGrids::from_border_grids(bank.merged_grids);
  WeightCache cache;
  cache.measure = measure;
  for (std::size_t j = 0; j < bank.merged_grids.size(); ++j) {
    const std::size_t n = bank.merged_grids[j].n_bins;
    // A grid with no bins is refused, since its weights could not be normalised.
    if (n == 0) return NrError::invalid_input(fmt::format("bank merged grid {} has n_bins=0", j));
    std::vector<double> masses;
    if (rule.kind != AxisRule::Kind::Uniform) {
      if (marginals) {
        if (j >= marginals->size()) return NrError::shape_mismatch(fmt::format("no marginal for raw feature {}", j));
        const std::vector<double>& m = (*marginals)[j];
        if (m.size() != n) {
          return NrError::shape_mismatch(fmt::format("raw feature {} marginal has {} cells, grid {}", j, m.size(), n));
        }
        masses = m;
      } else {
        NR_ASSIGN_OR_RETURN(const AxisId axis, merged.axis_id(static_cast<std::uint32_t>(j)));
        NR_ASSIGN_OR_RETURN(const std::optional<Tensor> projected,
                            support_for_axes(bank.tables, std::span<const AxisId>(&axis, 1)));
        // No table covers this axis. If some stored table or factored effect still uses the
        // feature, its marginal can't be recovered and rows are required. An unused feature gets
        // zero masses, which end up as weights of 1/n.
        if (!projected) {
          const FeatureId f{static_cast<std::uint32_t>(j)};
          const bool used =
              std::any_of(bank.tables.begin(), bank.tables.end(), [&](const EffectTable& t) { return t.u.contains(f); }) ||
              std::any_of(bank.factored.begin(), bank.factored.end(),
                          [&](const FactoredEffect& e) { return e.u.contains(f); });
          if (used) {
            return NrError::invalid_input(
                "stored support cannot recover this marginal; supply aligned rows and mass for recentering");
          }
          masses.assign(n, 0.0);
        } else {
          // The projection must be rank 1 with at least n cells, and only the first n are taken as
          // masses.
          if (projected->rank() != 1 || projected->extents()[0] < n) {
            return NrError::internal("support cell out of range for recompute weights");
          }
          const std::vector<double>& v = *projected->dense();
          masses.assign(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
        }
      }
    }
    double sum = 0.0;
    for (const double m : masses) sum += m;
    // The masses' own sum plays the part of the total mass. A zero sum gives 0, so the mass term
    // drops out and the weights normalise to 1/n.
    const double s = sum > 0.0 ? 1.0 / sum : 0.0;
    std::vector<double> w = rule.raw_weights(masses, n, s);
    NR_TRY(normalise_axis_weights(w));
    cache.weights.push_back(std::move(w));
  }
  return cache;
}

}  // namespace norva::explain
