#pragma once
// Support rebalancing after a keep-set was applied: the kept supports of
// order 1 and 2 are refitted once by the cell refit against the gradient of
// the retained bank on the fit rows, the refit is purified into a bank of its
// own and added only when a fixed holdout slice does not get worse.
//
//   holdout row r  <=>  r × 0x9E3779B97F4A7C15 (wrapping u64) < 0x2600000000000000
//                       (about 38/256 of the rows; row 0 always)
//   fit row r:      target = -g / max(h, 1e-12), weight = max(h, 1e-12)
//   holdout row r:  target 0, weight 0

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/cell_refit/correction.hpp"
#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/explain/table_bank.hpp"
#include "core/loss/loss.hpp"

namespace norva::prune {

using explain::FeatureSet;

struct RebalanceReport {
  bool adopted = false;
  double step = 0.0;           ///< factor applied to the correction (single output: 1 or 0)
  std::uint64_t supports = 0;  ///< supports refitted
  std::vector<FeatureSet> excluded;  ///< order 1 or 2 supports of a feature without exactly one axis
  std::uint64_t holdout_rows = 0;
  std::optional<double> holdout_deviance_before;
  std::optional<double> holdout_deviance_after;
  friend bool operator==(const RebalanceReport&, const RebalanceReport&) = default;
};

/// Whether row r of the fit design belongs to the rebalance holdout slice.
constexpr bool is_rebalance_holdout(std::uint64_t r) {
  return r * 0x9E3779B97F4A7C15ull < 0x2600000000000000ull;
}

/// The cell-refit settings of every rebalance (the bagged fits' sweeps,
/// tolerance and coarse width; base 4000, gamma 2).
cell_refit::CellRefitSpec rebalance_refit_spec();

/// The refit targets and weights of rows 0..n from one gradient and hessian
/// per row (the rule above); zeros past them.
Status rebalance_targets(std::span<const float> g, std::span<const float> h, std::size_t n,
                         std::vector<double>& target, std::vector<double>& weight);

/// The ascending model axes of every refittable support (order 0 to 2, in
/// input order; order 0 gives an empty list), and copies of the order-1 and
/// order-2 supports with a feature that has no axis or several.
std::pair<std::vector<std::vector<std::uint32_t>>, std::vector<FeatureSet>> rebalance_supports(
    std::span<const AxisProvenance> provenance, std::span<const FeatureSet> supports);

/// The design with the model's training-time categorical bins in place of
/// their columns; none when the design itself is the fit design.
Result<std::optional<data::BinnedMatrix>> fit_rows_matrix(const engine::Model& model, const data::BinnedMatrix& x);

/// What the single-output rebalance step reads.
struct RebalanceInputs {
  const engine::Model* model = nullptr;
  const loss::Loss* loss = nullptr;
  const data::BinnedMatrix* x = nullptr;
  std::span<const float> y;
  std::span<const float> w;
  std::optional<std::span<const float>> offset;
  explain::RefMeasure measure;
  std::optional<std::span<const float>> mass;
  std::span<const FeatureSet> keep;
  bool reanchored = false;  ///< whether the keep-set re-anchoring ran (re-anchor on, link not identity)
};

/// The bank to deploy (the retained bank, or it plus its purified correction)
/// and the report. `scores` are the retained bank's scores on x.
Result<std::pair<explain::TableBank, RebalanceReport>> rebalance_single(const RebalanceInputs& in,
                                                                        explain::TableBank bank,
                                                                        std::span<const double> scores);

}  // namespace norva::prune
