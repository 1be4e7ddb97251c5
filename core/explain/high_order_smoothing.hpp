#pragma once
// One explicit step of a reference-preserving diffusion of factored effects
// (order 3..8) along their numeric axes.
//
// Wherever a box's mask on numeric axis j changes between neighbouring
// finite cells t and t+1, with jump D = p[side of t+1] − p[side of t], two
// new boxes move part of the jump from t+1 to t (a = alpha / numeric axes,
// h = min(w_t, w_t+1) / 2):
//
//   B1: low only at t    value  −a·h·D  off t,  −a·h·D + a·D·h/w_t  at t
//   B2: low only at t+1  value  +a·h·D  off t+1, +a·h·D − a·D·h/w_t+1 at t+1
//
// Each new box has zero reference-weighted mean along axis j, so a pure
// effect stays pure and the weighted mean along the axis is unchanged; the
// pair shrinks the jump by the factor 1 − a·h·(1/w_t + 1/w_t+1) ∈ [0, 1).
// The missing cell (0) never takes part. Box counts and mask entries added
// are counted before anything is built and bounded by budgets shared by the
// whole call (consumed in bank order); an effect over budget is skipped.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/axis_id.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::explain {

/// What smoothing did to one factored effect.
struct HighOrderSmoothingReport {
  std::vector<std::uint32_t> features;  // the effect's raw ids, in feature-set order
  std::uint64_t factored_idx = 0;       // position in the bank's factored list
  double alpha = 0.0;
  std::uint64_t boxes_before = 0;
  std::uint64_t boxes_after = 0;  // boxes_before when not applied
  bool applied = false;
  std::optional<std::string> skipped;  // the reason, when not applied
  friend bool operator==(const HighOrderSmoothingReport&, const HighOrderSmoothingReport&) = default;
};

struct SmoothedBank {
  TableBank bank;
  std::vector<HighOrderSmoothingReport> reports;  // one per factored effect examined
};

/// A new bank with every smoothable factored effect smoothed; the input is
/// never changed. `numeric_features` are the raw ids whose axes may diffuse.
Result<SmoothedBank> smooth_high_order(const TableBank& bank, std::span<const std::uint32_t> numeric_features,
                                       std::uint64_t max_boxes_per_effect, std::uint64_t box_budget, double alpha,
                                       std::uint64_t expansion_budget);

/// Ascending positions of the axes whose raw id is in `features` and that
/// have at least three cells (the missing cell and two intervals).
std::vector<std::size_t> smoothable_axes(std::span<const AxisId> axes, std::span<const std::uint32_t> features);

}  // namespace norva::explain
