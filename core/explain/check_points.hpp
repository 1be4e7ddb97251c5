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
// evaluated in tiles (point_tiles.hpp), in parallel over fixed chunks; the
// chunks' results are combined in point order, so the first failing point
// reported is the same for any thread count.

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

/// True when |diff| <= tol; false for NaN.
inline bool within(double diff, double tol) { return diff <= tol && -diff <= tol; }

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
