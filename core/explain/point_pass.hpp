#pragma once
// One pass over a run of check points, tile by tile, computing per point
// what the checks compare:
//
//   E = (f64(f0) + Σ trees) + correction        ensemble value
//   F = correction + Σ trees                     score of the variance check
//   V = start + Σ effects, in order              bank (or raw bank) value
//   S = start + (-0.0 + Σ_f φ_f)                 intercept plus Shapley sum,
//       φ_f += value_e / order(e) for every feature f of every effect e
//   ω = Π_gate weights[r][cell_r]                joint reference weight
//
// Each sum is formed per point in exactly that order, so every value is the
// one a point-by-point walk computes. The trees of a tile are summed once
// for E and F together, and a later pass over the same points with the same
// bins reads E from an earlier one instead of summing the trees again.
//
// The points are cut into fixed 8192-point chunks evaluated in parallel, and
// into tiles of kTilePoints within a chunk; the chunks' results are combined
// in chunk order, so the outcome does not depend on the thread count.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/point_tiles.hpp"
#include "core/explain/tile_effects.hpp"
#include "core/explain/tile_ensemble.hpp"
#include "core/explain/weights.hpp"

namespace norva::explain {

/// Writes the gate cells of points first .. first+n-1 into the tile.
using CellSource = std::function<void(std::uint64_t first, std::size_t n, PointTile& tile)>;

/// How each effect's value is shared among the Shapley attributions.
struct ShapleySpread {
  std::vector<std::vector<std::size_t>> slots;  // per effect, the slots of its features
  std::vector<double> order;                    // per effect, its order as f64
  std::size_t n_slots = 0;                      // features some effect has, one slot each
  // The attributions in raw-feature order: a slot, or kZeroRun for a run of
  // features no effect has (their 0.0 is added once: adding it again
  // changes nothing).
  static constexpr std::size_t kZeroRun = static_cast<std::size_t>(-1);
  std::vector<std::size_t> terms;

  /// The spread of effects with the given supports over n_features
  /// attributions, or the internal error "shap raw index escaped phi" of the
  /// first effect with a feature at or beyond n_features.
  static Result<ShapleySpread> of(std::span<const FeatureSet> supports, std::size_t n_features);
};

/// The joint weight of every point over the gate features.
struct JointWeights {
  std::vector<std::span<const double>> weights;  // per gate feature
  std::vector<Status> missing;                   // per gate feature: an error at every point
  static JointWeights of(std::span<const std::uint32_t> gate, std::size_t n_raw, const WeightCache& cache);
};

/// The ensemble's value E at every point of one pass, with the faults of the
/// steps that form it, kept for a later pass over the same points with the
/// same bins, which reads them instead of summing the trees again.
struct EnsembleAtPoints {
  std::vector<std::uint32_t> gate;
  std::vector<std::uint64_t> cell_counts;
  std::vector<RepBins> reps;
  std::size_t n_axes = 0;
  std::vector<double> values;
  StageFault setup, trees, correction;

  /// True when a pass with these gate features, cell counts, bins and row
  /// width visits the same points with the same bin rows.
  bool same_points(std::span<const std::uint32_t> other_gate, std::span<const std::uint64_t> other_counts,
                   std::span<const RepBins> other_reps, std::size_t other_n_axes) const;
};

struct PointPass {
  std::uint64_t n_points = 0;
  std::span<const std::uint32_t> gate;
  std::span<const RepBins> reps;  // one per gate feature
  std::size_t n_raw = 0;          // raw features of the merged grids
  std::size_t n_axes = 0;         // model axes
  CellSource cells;
  const TileEnsemble* ensemble = nullptr;
  float f0 = 0.0f;

  /// Compare E with V (and S) within `tol` and the rounding of values of
  /// `magnitude` (`agree`).
  bool compare = false;
  double tol = 0.0;
  double magnitude = 0.0;
  double start = 0.0;  // V's and S's starting value
  std::span<const TileEffect> effects;
  const ShapleySpread* spread = nullptr;

  bool keep_scores = false;             // F per point
  const JointWeights* omega = nullptr;  // ω per point

  bool keep_ensemble = false;                // E per point, into the result
  const EnsembleAtPoints* known = nullptr;  // E of these points, read instead (not with keep_scores)
};

struct PointPassResult {
  StageFault setup;       // a cell's bins cannot be written
  StageFault trees;       // a tree cannot be looked up
  StageFault correction;  // the correction cannot be read
  StageFault effects;     // an effect cannot be evaluated
  StageFault weights;     // a joint weight cannot be read
  std::uint64_t sum_mismatch = StageFault::kNone;   // first point where E and V do not agree
  std::uint64_t shap_mismatch = StageFault::kNone;  // first point where E, V or V, S do not
  std::vector<double> scores;    // F, with keep_scores
  std::vector<double> omega;     // ω, with omega
  std::vector<double> ensemble;  // E, with keep_ensemble
};

/// Runs the pass; fails only when a buffer cannot be allocated.
Result<PointPassResult> run_point_pass(const PointPass& pass);

}  // namespace norva::explain
