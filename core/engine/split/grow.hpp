#pragma once
// Growth of one oblivious tree: one split per level chosen by the level-wise
// split search under the interaction-order limit, interaction groups and the
// interaction hurdle; then Newton leaf values projected onto the monotone
// constraints and optionally smoothed along the tree's paths.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/hist/hist.hpp"
#include "core/engine/mod/model.hpp"
#include "core/engine/split/params.hpp"
#include "core/error/error.hpp"
#include "core/loss/types.hpp"

namespace norva::engine::split {

/// Shallowest and deepest tree growth accepts.
inline constexpr unsigned kMinGrowDepth = 3;
inline constexpr unsigned kMaxGrowDepth = 8;

/// What the boosting loop passes for the interaction hurdle.
struct HurdleReference {
  std::optional<double> reference_gain;  // kept by the loop across the fit
  bool adaptive = false;                 // the hurdle doubles with every raw feature in the tree
};

/// A grown tree with the leaf of every row it was grown on.
struct GrowResult {
  ObliviousTree tree;
  std::vector<std::uint8_t> leaf_map;  // one per matrix row; rows not grown on hold 0
  double first_split_gain = 0.0;
};

/// Gradient and hessian sums and row counts per leaf.
struct LeafAggregates {
  std::array<double, 256> g{};
  std::array<double, 256> h{};
  std::array<std::uint64_t, 256> counts{};
};

/// Grows one tree on `rows`, scanning `allowed_axes` in their order. Nothing
/// when the root has no admissible split. A caller growing many trees may
/// pass one `hist_pool` per concurrent grower so that level histograms reuse
/// their buffers from tree to tree; the tree does not depend on it.
Result<std::optional<GrowResult>> grow_oblivious_tree_with_leaf_map(const data::BinnedMatrix& matrix,
                                                                    const loss::GradHess& grad_hess,
                                                                    std::span<const std::uint32_t> rows,
                                                                    std::span<const std::uint32_t> allowed_axes,
                                                                    const GrowParams& params,
                                                                    const HurdleReference& hurdle_reference,
                                                                    std::span<const float> weights,
                                                                    hist::HistPool* hist_pool = nullptr);

/// Per binned axis of the matrix, 1 when tree growth may split on it: it has
/// provenance and a grid, and either more than two bins or a column holding
/// both missing and present values. Depends only on the matrix.
Result<std::vector<std::uint8_t>> usable_axis_mask(const data::BinnedMatrix& matrix);

/// Recomputes the tree's leaves on `rows` with growth's leaf arithmetic.
Status refit_tree_leaves(const data::BinnedMatrix& matrix, const loss::GradHess& grad_hess,
                         std::span<const std::uint32_t> rows, ObliviousTree& tree, const GrowParams& params);

/// Newton leaf values of the 2^depth leaves, max(8, 2^depth) slots.
Result<std::vector<float>> leaf_values(const loss::GradHess& grad_hess, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf_map, std::uint64_t depth, double lambda,
                                       double l1_leaf, double learning_rate,
                                       const std::optional<double>& max_delta_step);

/// Per-leaf sums of the listed rows.
Result<LeafAggregates> leaf_aggregates(const loss::GradHess& grad_hess, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint8_t> leaf_map, std::uint64_t depth);

/// Pulls every node's value towards its parent's smoothed value with weight
/// `path_smooth`, top-down; the leaves take their smoothed values.
Status apply_path_smooth(std::span<float> leaves, const LeafAggregates& agg, double lambda, double l1_leaf,
                         double learning_rate, const std::optional<double>& max_delta_step, double path_smooth,
                         std::uint64_t depth, bool path_smooth_by_hessian);

}  // namespace norva::engine::split
