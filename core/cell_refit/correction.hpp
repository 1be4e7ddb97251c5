#pragma once
// Out-of-bag cell correction: one small additive table per realized support
// of order one or two, laid over the model's merged cells and fitted on the
// caller's rows by penalised backfitting.
//
// Callers pass, per data row, the Newton working response and weight at the
// row's out-of-bag raw score (`working_response`); a row that must not be
// fitted (never out of bag, a guard row, outside the caller's row set)
// carries weight 0 and residual 0. Guard rows stay out of the fit and later
// decide how much of the bank the caller adopts.
//
// The fit, in order: merged grids and a zero-valued scaffold per support;
// the rows of positive weight (capped by a fixed hash of the row index); the
// one-hot design over coarse cell groups; a pilot solve with penalty `base`
// on every column; then, unless gamma is 0, a second solve whose penalties
// shrink the terms with small pilot coefficients harder:
//
//   rms_t = sqrt(sum of term t's pilot coefficients^2 / its columns)
//   s_t   = rms_t^gamma / mean over terms of rms^gamma   (all 1 when that mean is not > 0)
//   lambda_k = base / max(s_t, 0.001)^2   for every column k of term t

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/util/mix.hpp"

namespace norva::cell_refit {

/// Settings of one correction fit; in memory only.
struct CellRefitSpec {
  double base = 0.0;                    // ridge penalty base of every pilot column
  double gamma = 2.0;                   // adaptive-penalty exponent; 0 keeps the pilot
  std::uint32_t coarse_width = 24;      // coarse groups per axis of an order-2 table
  std::size_t pilot_sweeps = 30;        // sweep cap of the pilot solve
  std::size_t refit_sweeps = 100;       // sweep cap of the adaptive solve
  double tol = 1e-4;                    // relative convergence tolerance of both solves
  std::size_t max_fit_rows = 1000000;   // cap on fitted rows, at least 1

  /// The settings of the outer-bag callers: the booster's base and gamma with
  /// the fixed width, sweep caps, tolerance and row cap above.
  static CellRefitSpec outer_bag(double base, double gamma) {
    CellRefitSpec s;
    s.base = base;
    s.gamma = gamma;
    return s;
  }
};

/// Newton working response of one row: residual -g / h' and weight h', with
/// h' = max(h, 1e-12) in f64 (a NaN hessian takes the floor).
struct WorkingResponse {
  double residual = 0.0;
  double weight = 0.0;
};
inline WorkingResponse working_response(float gradient, float hessian) {
  const double h = std::fmax(static_cast<double>(hessian), 1e-12);
  return {-static_cast<double>(gradient) / h, h};
}

/// The guard key of a row: its bag group when bag groups are given and cover
/// the row, else the row index. Rows of one group share the outcome.
inline std::uint64_t guard_key(std::uint32_t row, std::optional<std::span<const std::uint32_t>> bag_groups) {
  return bag_groups && row < bag_groups->size() ? (*bag_groups)[row] : row;
}
/// Whether a key marks a guard row: the top 7 bits of key × util::kGoldenGamma
/// (wrapping) below 19, about 19/128 of the keys.
constexpr bool is_guard_key(std::uint64_t key) { return key * util::kGoldenGamma < (std::uint64_t{19} << 57); }

/// The supports a correction may cover: every split axis of a tree (in
/// ascending order) and every pair of the split axes of one tree (ascending
/// pairs), skipping axes of raw features with several binned axes.
/// Distinct order-1 and order-2 supports the trees realize over the split
/// axes that `keep_axis` admits, singles first, each list ascending.
std::vector<std::vector<std::uint32_t>> realized_supports(const engine::Model& model,
                                                          const std::function<bool(std::uint32_t)>& keep_axis);
std::vector<std::vector<std::uint32_t>> correctable_supports(const engine::Model& model);

/// One fitted table per support, aligned with `supports`. `residual` and
/// `sample_weight` have one entry per data row; rows of positive weight are
/// fitted. Reads its inputs only.
Result<engine::CorrectionBank> fit_cell_correction(const engine::Model& model, const data::BinnedMatrix& columns,
                                                   std::span<const double> residual,
                                                   std::span<const double> sample_weight,
                                                   std::span<const std::vector<std::uint32_t>> supports,
                                                   const CellRefitSpec& spec);

}  // namespace norva::cell_refit
