#pragma once
// Per-tree parameters of growth and split search, the scan's result, and the
// leaf arithmetic shared by the scan, growth and the leaf refits.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/constraints/credibility_floor.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"

namespace norva::engine::split {

class RealizedExtent;

/// The parameters of one tree, built by the boosting loop for every tree and
/// only read here.
struct GrowParams {
  std::optional<double> max_delta_step;  // cap on a raw leaf step, applied before the learning rate
  bool table_budget_active = false;      // the table-budget penalty takes part in ranking
  double table_budget_beta = 0.0;
  std::uint64_t table_budget_cells = 0;  // cell budget of a projected table of order <= 3
  double table_budget_order_shrink = 1.0;
  double lambda = 0.0;
  double l1_leaf = 0.0;
  double learning_rate = 0.1;
  double min_split_gain = 0.0;           // a gain must exceed it
  double interaction_gain_hurdle = 0.0;  // no hurdle when <= 0
  std::uint64_t seed = 0;
  double random_strength = 0.0;          // no split noise unless > 0
  std::optional<std::vector<explain::FeatureSet>> groups;
  std::optional<std::vector<std::uint8_t>> axis_monotone;  // per binned axis: 0 up, 1 down, 2/255 free
  /// Per binned axis, 1 when it can separate rows (usable_axis_mask), decided
  /// once per fit by the boosting loop; absent: tree growth decides per tree.
  std::optional<std::vector<std::uint8_t>> usable_axes;
  const RealizedExtent* realized_extent = nullptr;
  constraints::CredibilityFloor credibility;
  std::uint32_t round = 0;
  bool quantized_histograms = false;
  bool path_smooth_by_hessian = false;
  bool unweighted = true;
  bool histogram_subtraction = true;
  std::uint8_t max_interaction_order = 8;  // values above 8 count as 8
  std::uint8_t max_depth = 6;              // 3..=8
};

/// True unless every field of the floor is at its "off" value.
inline bool floor_active(const constraints::CredibilityFloor& f) {
  return f.min_data_in_leaf != 0 || f.min_sum_hessian_in_leaf > 0.0f || f.min_weight_sum_in_leaf > 0.0f;
}

/// The best split of a scan.
struct ScoredCandidate {
  double rank = 0.0;  // gain × table-budget multiplier + noise
  double gain = 0.0;  // without multiplier or noise
  std::uint32_t axis = 0;
  std::uint8_t bin_le = 0;     // rows with a non-missing bin <= bin_le take bit 1
  bool missing_left = false;   // rows in bin 0 take bit 1 when true
};

/// The internal error whose message is `label`.
NrError internal(std::string_view label);

/// std::fmax(x, 0.0) bit for bit (NaN and -0 give +0), inlined: the
/// library call is not, and the split scan calls it per leaf and cut.
inline double max0(double x) { return x > 0.0 ? x : 0.0; }

/// sign(G) · max(|G| − l1, 0) when l1 > 0, else G. The sign of a NaN is NaN.
inline double soft_threshold(double g, double l1) {
  if (!(l1 > 0.0)) return g;
  if (std::isnan(g)) return g;
  const double mag = max0(std::fabs(g) - l1);
  return std::copysign(1.0, g) * mag;
}

/// Gain of one side of one leaf: G'²/D without a cap, twice the improvement
/// of the capped step with one; 0 when D = H + lambda <= 0.
inline double side_gain(double g, double h, double lambda, double l1, const std::optional<double>& cap) {
  const double d = h + lambda;
  if (d <= 0.0) return 0.0;
  const double gp = soft_threshold(g, l1);
  if (!cap) return gp * gp / d;
  double w = -gp / d;
  if (w < -*cap) w = -*cap;
  if (w > *cap) w = *cap;
  return max0(-2.0 * gp * w - d * w * w);
}

/// learning_rate × clamp(−soft(G, l1) / (H + lambda), ±cap), and 0 when
/// H + lambda <= 0. The cap applies before the learning rate.
inline double newton_leaf(double g, double h, double lambda, double l1, double learning_rate,
                          const std::optional<double>& cap) {
  const double d = h + lambda;
  double v = 0.0;
  if (d > 0.0) v = -soft_threshold(g, l1) / d;
  if (cap) {
    if (v < -*cap) v = -*cap;
    if (v > *cap) v = *cap;
  }
  return learning_rate * v;
}

}  // namespace norva::engine::split
