#pragma once
// The points at which the decomposition checks compare the ensemble with its
// tables, and what they share.
//
// Tolerance: τ = ((max(1, T) × 4) × (max(3, D) / 3)) × 2^-23, with T the tree
// count and D the most distinct raw features behind one tree's splits.
// A comparison passes when |difference| <= τ; a NaN difference fails.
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
// evaluated in parallel in fixed chunks; results are consumed in point order,
// so the first failing point reported is the same for any thread count.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/effect_table.hpp"
#include "core/explain/merged_grids.hpp"

namespace norva::explain {

inline constexpr std::uint64_t kCheckPointCap = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ull;
inline constexpr std::uint64_t kMix = 0xbf58476d1ce4e5b9ull;

/// The decomposition tolerance τ of a model.
double decomposition_tolerance(const engine::Model& model);

/// True when |diff| <= tol; false for NaN.
inline bool within(double diff, double tol) { return diff <= tol && -diff <= tol; }

/// Raw features of every split united with those of the given tables, ascending.
Result<std::vector<std::uint32_t>> gate_features(const engine::Model& model, std::span<const EffectTable> tables);

/// The cell row and bin row of one check point.
struct PointRows {
  std::vector<std::uint32_t> x_cells;  // one per merged axis
  std::vector<std::uint8_t> bins;      // one per binned axis
};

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
  /// Writes point t into rows (which must be zeroed, sized for the grids).
  Status fill(std::uint64_t t, PointRows& rows) const;
  /// Zeroed rows of the right sizes.
  PointRows fresh_rows() const;

  /// Runs `body(t, rows)` for every point; chunks run in parallel, each stops
  /// at its first failure, and the failure of the lowest point is returned.
  Status for_each(const std::function<Status(std::uint64_t, const PointRows&)>& body) const;

 private:
  const MergedGrids* merged_ = nullptr;
  std::vector<std::uint32_t> gate_;
  std::vector<std::uint64_t> counts_;
  std::uint64_t n_points_ = 1;
  bool sampled_ = false;
};

/// f64(f0) + Σ f64(leaf) × f64(weight) in tree order, then the correction delta.
Result<double> ensemble_value(const engine::Model& model, std::span<const std::uint8_t> bins);

/// Σ f64(leaf) × f64(weight) in tree order, starting from `start`.
Result<double> tree_sum(const engine::Model& model, std::span<const std::uint8_t> bins, double start);

}  // namespace norva::explain
