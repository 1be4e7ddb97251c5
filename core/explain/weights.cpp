/*
 * Builds reference weights per raw feature. Each measure is first turned into an AxisRule. Each
 * merged axis gets its cell marginals from the binned rows, counting each row as 1 or adding its
 * optional mass. The rule's raw weights are then normalised to sum to one. Axes are computed
 * independently through parallel_map, each summing its own rows in row order. support_weights then
 * selects the lists of one support.
 */
#include "core/explain/weights.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/explain/mass_check.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::explain {

std::vector<double> AxisRule::raw_weights(std::span<const double> masses, std::size_t n,
                                          double inverse_total) const {
  // For example, Laplace with s = 1, n = 2, masses {3, 1} and inverse_total 0.25 gives w = {1.25,
  // 0.75}, which normalises to {0.625, 0.375}.
  const double u = 1.0 / static_cast<double>(n);
  if (kind == Kind::Uniform) return std::vector<double>(n, u);
  std::vector<double> w(masses.size());
  for (std::size_t i = 0; i < masses.size(); ++i) {
    w[i] = kind == Kind::Laplace ? ((masses[i] * inverse_total) * share) + u : (masses[i] * inverse_total) + (share * u);
  }
  return w;
}

Result<AxisRule> axis_rule(const RefMeasure& measure) {
  using Tag = RefMeasure::Tag;
  switch (measure.tag) {
    case Tag::Uniform: return AxisRule{AxisRule::Kind::Uniform, 0.0};
    case Tag::ProductMarginals:
      if (!(std::isfinite(measure.laplace) && measure.laplace > 0.0f)) {
        return NrError::invalid_config("ProductMarginals laplace must be finite and > 0");
      }
      return AxisRule{AxisRule::Kind::Laplace, static_cast<double>(measure.laplace)};
    case Tag::ExposureMarginals:
      if (!(std::isfinite(measure.floor) && measure.floor > 0.0f)) {
        return NrError::invalid_config("ExposureMarginals floor must be finite and > 0");
      }
      return AxisRule{AxisRule::Kind::Floor, static_cast<double>(measure.floor)};
    case Tag::Joint: break;
  }
  return NrError::invalid_config(
      "Joint reference measure is a v1.5 fork; v1 supports ProductMarginals/ExposureMarginals/Uniform");
}

Status normalise_axis_weights(std::vector<double>& weights) {
  // The sum starts at -0.0 and runs in cell order. An empty list, a sum that isn't positive, and a
  // NaN sum all fail the check below.
  double sum = -0.0;
  for (const double w : weights) sum += w;
  if (weights.empty() || !(sum > 0.0)) return NrError::internal("reference-measure axis weights summed to zero");
  for (double& w : weights) w /= sum;
  return {};
}

Result<WeightCache> build_weights(const data::BinnedMatrix& rows, std::span<const MergedAxis> merged,
                                  const RefMeasure& measure, std::optional<std::span<const float>> mass) {
  NR_ASSIGN_OR_RETURN(const AxisRule rule, axis_rule(measure));
  NR_TRY(validate_mass("weight", mass, rows.n_rows));

  double total = -0.0;
  if (mass) {
    for (const float m : *mass) total += static_cast<double>(m);
  } else {
    total = static_cast<double>(rows.n_rows);
  }
  // A zero total gives inverse_total 0, so the mass term drops out: every weight is u for Laplace,
  // or s × u for Floor, and both normalise to 1/n.
  const double inverse_total = total > 0.0 ? 1.0 / total : 0.0;

  // Each axis sums its own rows in row order, so the axes may run in parallel.
  auto one_axis = [&](std::size_t r) -> Result<std::vector<double>> {
    const MergedAxis& axis = merged[r];
    const std::uint64_t n64 = axis.cell_count();
    if (n64 > std::numeric_limits<std::size_t>::max()) {
      return NrError::internal("reference-measure axis weights summed to zero");
    }
    const auto n = static_cast<std::size_t>(n64);
    std::vector<double> w;
    if (rule.kind == AxisRule::Kind::Uniform) {
      w = rule.raw_weights({}, n, inverse_total);
    } else {
      NR_ASSIGN_OR_RETURN(std::vector<double> masses, util::try_alloc<double>(n, "weight marginal"));
      NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> cells, axis.cell_for_every_row(rows));
      // Each row adds its mass, or 1 without one, to the cell its binned value falls in. A cell
      // index of n or more is an internal error.
      for (std::size_t row = 0; row < cells.size(); ++row) {
        const std::uint32_t x = cells[row];
        if (x >= n) return NrError::internal("weight cell escaped counts");
        if (mass) {
          if (row >= mass->size()) return NrError::internal("weight mass row escaped column");
          masses[x] += static_cast<double>((*mass)[row]);
        } else {
          masses[x] += 1.0;
        }
      }
      w = rule.raw_weights(masses, n, inverse_total);
    }
    NR_TRY(normalise_axis_weights(w));
    return w;
  };
  // The result holds one weight list per merged axis, in merged order, which is how the cache is
  // indexed by raw id.
  NR_ASSIGN_OR_RETURN(std::vector<std::vector<double>> weights, util::parallel_map(merged.size(), one_axis));
  return WeightCache{std::move(weights), measure};
}

Result<std::vector<std::span<const double>>> support_weights(const WeightCache& cache,
                                                             std::span<const FeatureId> support) {
  std::vector<std::span<const double>> out;
  out.reserve(support.size());
  for (const FeatureId f : support) {
    if (f.value >= cache.weights.size()) {
      return NrError::internal(fmt::format("weight cache missing raw feature {}", f.value));
    }
    out.push_back(cache.weights[f.value]);
  }
  return out;
}

}  // namespace norva::explain
