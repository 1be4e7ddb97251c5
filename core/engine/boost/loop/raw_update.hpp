#pragma once
// Raw-score updates of the boosting loop: adding one new tree to the per-row
// raw scores (and to the optional mean buffer of the incremental mean), and
// recomputing the scores of a whole list of weighted trees.
//
// Mean buffer: mu[r] is exp(raw[r]) kept in f64. Adding leaf v multiplies it by
// exp(v) (one factor per leaf, computed once per tree), except when the old or
// the new raw score lies at 30 or beyond in magnitude: the clamp of the
// exponent makes the product wrong there, so mu is recomputed as the f32
// exp(clamp(new raw, -30, 30)) widened.
//
// Ensemble recompute, per row:
//
//   s = f64(f0) [+ f64(offset[r])]
//   s += f64(leaf_j(r)) * f64(weight_j)      for every kept tree j in list order
//   raw[r] = f32(s)                            (one rounding)
//
// Faults of a call's inputs (a list longer than its target, a row outside a
// column, a leaf id outside the leaf list) are found before any row is
// written; rows are then updated in parallel over fixed 8192-row chunks, each
// row on its own, so the results do not depend on the number of threads.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::engine::boost {

/// raw[i] += the tree's leaf value of row i for every row of `raw`: leaf
/// map[i] when `leaf_map` is given (the tree was grown on all rows), else the
/// leaf found by walking the tree; updates `mu` alongside.
Status update_raw(std::span<float> raw, std::optional<std::span<double>> mu, const data::BinnedMatrix& matrix,
                  const ObliviousTree& tree, std::optional<std::span<const std::uint8_t>> leaf_map);

/// update_raw for exactly the covered rows (covered[p] takes leaf map[p]) and
/// then the walked rows (leaves found by walking); other rows keep their values.
Status update_raw_split(std::span<float> raw, std::optional<std::span<double>> mu, const data::BinnedMatrix& matrix,
                        const ObliviousTree& tree, std::span<const std::uint8_t> leaf_map,
                        std::span<const std::uint32_t> covered, std::span<const std::uint32_t> walked);

/// The f64 score of every matrix row from f0, the offsets (when given, at
/// least n_rows long) and the trees not dropped: tree j is dropped when
/// j < drop_mask.size() and drop_mask[j] (an empty mask drops nothing).
Result<std::vector<double>> raw64_from_tree_alphas_kept(std::optional<std::span<const float>> offsets,
                                                        const data::BinnedMatrix& matrix,
                                                        std::span<const WeightedTree> trees, float f0,
                                                        const std::vector<bool>& drop_mask);

/// raw64_from_tree_alphas_kept with each score rounded to f32.
Result<std::vector<float>> raw_from_tree_alphas_kept(std::optional<std::span<const float>> offsets,
                                                     const data::BinnedMatrix& matrix,
                                                     std::span<const WeightedTree> trees, float f0,
                                                     const std::vector<bool>& drop_mask);

/// raw_from_tree_alphas_kept into a caller buffer of n_rows entries, so that a
/// loop recomputing every round reuses one buffer.
Status raw_from_tree_alphas_kept_into(std::optional<std::span<const float>> offsets, const data::BinnedMatrix& matrix,
                                      std::span<const WeightedTree> trees, float f0,
                                      const std::vector<bool>& drop_mask, std::span<float> out);

}  // namespace norva::engine::boost
