#pragma once
// Quantized level histograms: a tree's gradients and hessians as i32 on
// per-tree scales, summed per cell in i64. Integer sums are exact in any
// order; only the f64 weight sums follow the fixed chunk order. The result is
// converted into the same `Hist` the full-precision builder produces.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/hist/hist.hpp"
#include "core/error/error.hpp"
#include "core/loss/types.hpp"

namespace norva::engine::hist {

/// Gradients and hessians of one tree as integers: value ≈ x × scale.
struct QuantGradHess {
  std::vector<std::int32_t> g;
  std::vector<std::int32_t> h;
  float scale_g = 1.0f;
  float scale_h = 1.0f;
};

/// Quantized sums of one axis over all leaves; cell = l × n_bins + b with the
/// level's bin stride n_bins.
struct AxisQHist {
  std::vector<std::int64_t> g;
  std::vector<std::int64_t> h;
  std::vector<double> wsum;
  std::vector<std::uint32_t> count;
};

/// One cell of a pass accumulator: one row touches one record.
struct QhotCell {
  std::int64_t g = 0;
  std::int64_t h = 0;
  std::uint32_t count = 0;
};

/// The accumulator of one pass (one chunk of rows) for one axis.
struct AxisQHistHot {
  std::vector<QhotCell> ghc;
  std::vector<double> wsum;
};

/// Scales every gradient and hessian so the largest magnitude maps just below
/// 2^30 and rounds to the nearest integer; exact halves go up or down by a
/// coin drawn from (seed, round, row, channel).
Result<QuantGradHess> quantize_grad_hess(const loss::GradHess& gh, std::uint64_t seed, std::uint32_t round);

/// The level histogram from quantized gradients, in the layout of `Hist`;
/// its buffers come from `hist_pool` when one is given.
Result<Hist> build_quantized_histogram(const data::BinnedMatrix& matrix, const QuantGradHess& qgh,
                                       std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                                       std::size_t n_leaves, std::span<const std::uint32_t> axes,
                                       std::span<const float> weights, bool wsum_from_counts,
                                       HistPool* hist_pool = nullptr);

/// The quantized histogram of one axis over `rows` (chunked when long).
Result<AxisQHist> accumulate_axis_quantized(const data::BinnedMatrix& matrix, std::uint32_t axis,
                                            const QuantGradHess& qgh, std::span<const std::uint32_t> rows,
                                            std::span<const std::uint8_t> leaf_map, std::size_t n_leaves,
                                            std::size_t n_bins, std::span<const float> weights,
                                            bool wsum_from_counts);

/// One sequential pass of one axis over `rows`.
Result<AxisQHistHot> accumulate_axis_quantized_sequential(std::span<const std::vector<std::uint8_t>> columns,
                                                          std::uint32_t axis, const QuantGradHess& qgh,
                                                          std::span<const std::uint32_t> rows,
                                                          std::span<const std::uint8_t> leaf_map,
                                                          std::size_t n_leaves, std::size_t n_bins,
                                                          std::span<const float> weights, bool wsum_from_counts);

/// Adds a pass accumulator into an axis histogram.
Status add_qhot_into_qhist(AxisQHist& qhist, const AxisQHistHot& qhot);

}  // namespace norva::engine::hist
