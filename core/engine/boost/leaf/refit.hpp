#pragma once
// Fully corrective ridge refit: re-fits the leaf values of all trees so far
// jointly by penalised Newton steps (iteratively reweighted least squares).
//
// Parameters: θ holds 8 leaf slots per tree, column 8t + j = slot j of tree t
// (so trees must have depth ≤ 3). Row r's design row x_r has the tree weight
// a_t in column 8t + leaf_t(r) and 0 elsewhere; raw_r = f0 + offset_r + x_r·θ.
// Each iteration solves (Σ h_r x_r x_rᵀ + l2·I) θ = Σ h_r z_r x_r with the
// working response z_r = raw_r − g_r/h_r − base_r, then line-searches from the
// current leaves towards the solution on the fit rows' deviance.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/boosters/booster_config.hpp"
#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/loss/loss.hpp"

namespace norva::engine::boost {

/// Columns per tree in the refit's parameter vector.
inline constexpr std::size_t kRefitStride = 8;

/// What the refit reads of the fit.
struct RefitData {
  const loss::Loss& loss;
  const data::BinnedMatrix& matrix;                              // all rows
  std::span<const float> y;                                      // per row
  std::span<const float> w;                                      // per row
  std::span<const std::uint32_t> fit_rows;                       // rows whose deviance and equations count
  std::optional<std::span<const float>> offset;                  // per row
  std::optional<std::span<const std::uint8_t>> monotone_signs;   // per binned axis
  float f0 = 0.0f;
};

/// Re-fits every tree's 8 leaf slots and rewrites `raw` (all rows) to match.
/// Absent refit or no trees: success, nothing read. On failure the trees and
/// `raw` are exactly as they were before the call.
Status fully_corrective_refit(const std::optional<boosters::RidgeRefit>& refit, const RefitData& data,
                              std::span<WeightedTree> trees, std::span<float> raw);

/// Every leaf slot of the first n_trees trees, in order, widened; n entries in total.
Result<std::vector<double>> collect_leaf_theta(std::span<const WeightedTree> trees, std::size_t n_trees,
                                               std::size_t n);

/// The leaf of row r in tree t (entry r × stride + t), which must be below 8.
Result<std::uint8_t> leaf_from_membership(std::span<const std::uint8_t> membership, std::size_t r, std::size_t t,
                                          std::size_t stride);

/// f0 + offset_r + Σ_t weight_t × θ[8t + leaf_t(r)] for every row of the
/// membership table (one leaf per tree, row after row), as f32.
Result<std::vector<float>> raw_from_theta(std::optional<std::span<const float>> offset,
                                          std::span<const WeightedTree> trees,
                                          std::span<const std::uint8_t> membership, float f0,
                                          std::span<const double> theta);

}  // namespace norva::engine::boost
