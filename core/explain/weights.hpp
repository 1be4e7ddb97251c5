#pragma once
// Reference weights: per raw feature, one weight per merged cell, the
// reference measure restricted to that axis.
//
// A measure becomes a per-axis rule; with u = 1/n, m_i the marginal mass of
// cell i, e the inverse total mass and s the rule's share:
//
//   Uniform   w_i = u
//   Laplace   w_i = ((m_i × e) × s) + u        (ProductMarginals, s = laplace)
//   Floor     w_i = (m_i × e) + (s × u)        (ExposureMarginals, s = floor)
//
// evaluated in exactly that order, then divided by their sum (taken in cell
// order from -0.0). After normalisation Laplace gives (s·p_i + 1/n)/(s + 1)
// and Floor (p_i + s/n)/(1 + s); an axis without mass gets 1/n.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/merged_grids.hpp"
#include "core/explain/ref_measure.hpp"

namespace norva::explain {

struct AxisRule {
  enum class Kind : std::uint8_t { Uniform, Laplace, Floor };
  Kind kind = Kind::Uniform;
  double share = 0.0;  // the measure's parameter widened to f64

  /// Unnormalised weights of one axis: n of them for Uniform, one per
  /// marginal mass otherwise.
  std::vector<double> raw_weights(std::span<const double> masses, std::size_t n, double inverse_total) const;
};

/// The rule of a measure; Joint and invalid parameters are refused.
Result<AxisRule> axis_rule(const RefMeasure& measure);

/// One normalised weight list per raw feature (indexed by raw id), with the
/// measure it was built under.
struct WeightCache {
  std::vector<std::vector<double>> weights;
  RefMeasure measure;
};

/// The weights of an explanation from the rows (binned against the model's
/// grids) and their optional mass; every row weighs 1 without one.
Result<WeightCache> build_weights(const data::BinnedMatrix& rows, std::span<const MergedAxis> merged,
                                  const RefMeasure& measure, std::optional<std::span<const float>> mass);

/// Weights step: the weight list of every feature of a support, in order.
Result<std::vector<std::span<const double>>> support_weights(const WeightCache& cache,
                                                             std::span<const FeatureId> support);

/// Divides every weight by their sum; a sum that is not positive is the
/// internal error "reference-measure axis weights summed to zero".
Status normalise_axis_weights(std::vector<double>& weights);

}  // namespace norva::explain
