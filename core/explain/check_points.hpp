#pragma once
// The points at which the decomposition checks compare the ensemble with its
// tables, and what they share.
//
// Tolerance: τ = ((max(1, T) × 4) × (max(3, D) / 3)) × 2^-23, with T the tree
// count and D the most distinct raw features behind one tree's splits.
// τ is absolute: it fits values of order one (log- and logit-link scores),
// but f64 sums of values of order 1e6 and up round by more than τ. Every
// comparison therefore also allows ε = 2^-36 times the magnitude of what the
// compared values were formed from:
//
//   ensemble value a, decomposition b   τ + ε·max(|a|, |b|, m)
//     (and the ensemble's w-mean against the bank's f0)
//   a table's slice sum along axis j    τ + ε·max(m, max|value|)·Σ_k |w_j[k]|
//   a factored box's marginal on axis i τ + ε·max(m, max|corner|)·(|lo_i| + |hi_i|)
//   variances U and S (exact path)      16τ + ε·(|U| + |S| + 2·√max(|U|, |S|)·m)
//
// m, the ensemble's magnitude, is |f0| + Σ |tree weight|·max|leaf| +
// Σ max|correction cell|: the most the terms of one ensemble value add up to.
// A value near zero formed from large terms carries their rounding (a table
// can be all rounding residue), and a variance of such values 2σ times it.
// ε is 2^16 units of f64 roundoff: far more than these sums lose, far less
// than any fault worth reporting. A NaN or infinite value fails.
//
// Check points fix one merged cell per gate feature (other raw features stay
// at cell 0, missing). With P the product of the gate features' cell counts
// (saturating):
//
//   P <= 2^20   every tuple, odometer from all zeros, last feature fastest
//   P >  2^20   2^20 tuples; for point t and feature l (wrapping u64):
//                 z = t·γ + l·M;  x = (z ^ (z >> 30))·M;  cell = (x ^ (x >> 27)) mod c_l
//               γ = 0x9e3779b97f4a7c15, M = 0xbf58476d1ce4e5b9
//
// At each point the trees read a bin row (representative model bins of the
// gate cells, bin 0 elsewhere) and the tables read the cell row. Points are
// evaluated in tiles (point_tiles.hpp), in parallel over fixed chunks; the
// chunks' results are combined in point order, so the first failing point
// reported is the same for any thread count.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/effect_table.hpp"
#include "core/explain/factored.hpp"
#include "core/explain/merged_grids.hpp"
#include "core/explain/raw_bank.hpp"

namespace norva::explain {

inline constexpr std::uint64_t kCheckPointCap = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ull;
inline constexpr std::uint64_t kMix = 0xbf58476d1ce4e5b9ull;

/// The decomposition tolerance τ of a model.
double decomposition_tolerance(const engine::Model& model);

/// Relative allowance for the f64 rounding of the values a check compares.
inline constexpr double kRoundingSlack = 0x1.0p-36;

/// The ensemble's magnitude m (see above); NaN leaves count nothing.
double ensemble_magnitude(const engine::Model& model);

/// True when |diff| <= tol; false for NaN.
inline bool within(double diff, double tol) { return diff <= tol && -diff <= tol; }

/// `tol` widened by the rounding of values of magnitude `scale`; a scale that
/// is not finite widens nothing.
inline double with_rounding(double tol, double scale) {
  const double slack = kRoundingSlack * scale;
  return std::isfinite(slack) ? tol + slack : tol;
}

/// True when |a − b| <= tol + ε·max(|a|, |b|, magnitude); false when either
/// value is NaN or infinite.
inline bool agree(double a, double b, double tol, double magnitude) {
  return within(a - b, with_rounding(tol, std::max({std::fabs(a), std::fabs(b), magnitude})));
}

/// The most |U − S| the variance-sum check accepts: 16τ and the rounding of
/// the variances (exact points), or 16τ and 5% of |U| + |S| (sampled points).
inline double variance_allowance(double tol, double u, double s, double magnitude, bool sampled) {
  const double size = std::fabs(u) + std::fabs(s);
  if (sampled) return 16.0 * tol + 0.05 * size;
  return with_rounding(16.0 * tol, size + 2.0 * std::sqrt(std::max(std::fabs(u), std::fabs(s))) * magnitude);
}

/// Raw features of every split united with those of the given tables, ascending.
Result<std::vector<std::uint32_t>> gate_features(const engine::Model& model, std::span<const EffectTable> tables);

/// Raw features of every split united with those of the raw tables and the
/// shed effects, ascending: the gate of the raw accumulation's check.
Result<std::vector<std::uint32_t>> raw_gate_features(const engine::Model& model, const RawBank& raw,
                                                     std::span<const FactoredEffect> factored);

/// The check points of the gate features (cell counts from `merged`).
class CheckPoints {
 public:
  static Result<CheckPoints> make(const MergedGrids& merged, std::span<const std::uint32_t> gate);

  std::uint64_t count() const { return n_points_; }
  bool sampled() const { return sampled_; }
  std::span<const std::uint32_t> gate() const { return gate_; }
  std::span<const std::uint64_t> cell_counts() const { return counts_; }
  /// The tuple of point t (one cell per gate feature).
  void tuple(std::uint64_t t, std::span<std::size_t> out) const;
  /// The cells of points first .. first+n-1, gate feature l into columns[l].
  void write_cells(std::uint64_t first, std::size_t n, std::span<std::uint32_t* const> columns) const;

 private:
  std::vector<std::uint32_t> gate_;
  std::vector<std::uint64_t> counts_;
  std::uint64_t n_points_ = 1;
  bool sampled_ = false;
};

}  // namespace norva::explain
