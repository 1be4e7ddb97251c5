#pragma once
// Effects (dense tables, raw tables, factored effects) evaluated on tiles of
// check points, each giving at every point exactly the value its own
// evaluator (EffectTable::eval, raw_table_value, FactoredEffect::eval) gives
// there.
//
// An effect that no reachable point can make fail (and whose cells a u32
// index reaches) is compiled to a lookup: per axis, an offset for every cell
// the points can take, and
//
//   flat = Σ_k offset_k[cell of raw_k]      value = values[flat]
//
// (a sparse table searches its entries for flat; absent is 0.0). A factored
// effect is first folded to a dense grid over classes of cells: two cells of
// an axis fall in one class when every box's mask agrees on them, so every
// box reads the same corner at both and the effect's value, summed box by
// box in box order, is the same. The grid holds that sum per class tuple. A
// factored effect whose class grid would not be smaller than the points, or
// would overrun the grid budget, is summed box by box over the tile.
//
// Any other effect (one whose axes, masks or coordinates some reachable
// point would send out of range) is evaluated point by point with its own
// evaluator, so its errors and the points where they arise are kept.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/effect_table.hpp"
#include "core/explain/factored.hpp"
#include "core/explain/merged_grids.hpp"
#include "core/explain/point_tiles.hpp"
#include "core/explain/raw_bank.hpp"

namespace norva::explain {

/// Per raw feature of the merged grids, how many cells the check points
/// take: every merged cell of a gate feature, only cell 0 of any other.
Result<std::vector<std::uint64_t>> reachable_cells(const MergedGrids& merged, std::span<const std::uint32_t> gate);

/// Class-grid cells the factored effects of one evaluation may hold in all.
inline constexpr std::uint64_t kFactoredGridBudget = std::uint64_t{1} << 22;

/// Scratch of one tile's effect evaluation, reused from effect to effect.
struct EffectScratch {
  std::vector<std::uint32_t> flat;  // flat indices or box corners, one per point
  static Result<EffectScratch> make();
};

class TileEffect {
 public:
  /// The dense tables of a bank, in order.
  static Result<std::vector<TileEffect>> tables(std::span<const EffectTable> tables,
                                                std::span<const std::uint64_t> reach);
  /// The raw tables of a raw bank, in FeatureSet order.
  static Result<std::vector<TileEffect>> raw_tables(const RawBank& raw, std::span<const std::uint64_t> reach);
  /// Factored effects, in order, for an evaluation of n_points points.
  static Result<std::vector<TileEffect>> factored(std::span<const FactoredEffect> effects,
                                                  std::span<const std::uint64_t> reach, std::uint64_t n_points);

  /// A dense lookup of one to kFusedRank axes, for callers that fuse the
  /// read with what they do with the value.
  static constexpr std::size_t kFusedRank = 3;
  struct DenseLookup {
    std::size_t rank = 0;
    std::array<std::uint32_t, kFusedRank> raws{};
    std::array<const std::uint32_t*, kFusedRank> offsets{};  // per axis, per reachable cell
    const double* values = nullptr;                          // at the sum of the offsets
  };
  /// The effect as such a lookup, when it compiled to one.
  std::optional<DenseLookup> dense_lookup() const;

  /// v[i] = the effect's value at point i for i < n. A point whose
  /// evaluation fails fails the stage there (point first + i); returns the
  /// points before the first failure.
  std::size_t eval(PointTile& tile, std::size_t n, double* v, std::uint64_t first, StageFault& fault,
                   EffectScratch& scratch) const;

 private:
  using PointEval = std::function<Result<double>(std::span<const std::uint32_t>)>;
  /// A table over its axes' merged cells (through their band maps when
  /// `banded`), or its per-point evaluator when a reachable point would fail.
  static Result<TileEffect> table_lookup(std::span<const AxisId> axes, const Tensor& values,
                                         std::span<const std::uint64_t> reach, bool banded, PointEval per_point);

  enum class Kind : std::uint8_t { Lookup, Boxes, PerPoint };
  struct Box {
    const double* p = nullptr;
    std::vector<std::vector<std::uint8_t>> low;  // per axis it reads: 1 on the low side, per reachable cell
  };

  Kind kind_ = Kind::PerPoint;
  std::vector<std::uint32_t> raws_;                   // Lookup, Boxes: per axis, its raw feature
  std::vector<std::vector<std::uint32_t>> offsets_;   // Lookup: per axis, per reachable cell
  const double* dense_ = nullptr;                     // Lookup: dense values, or
  const std::vector<SparseEntry>* sparse_ = nullptr;  //         sparse entries
  std::vector<double> grid_;                          // Lookup of a factored effect: its class grid
  std::vector<Box> boxes_;                            // Boxes
  PointEval per_point_;                               // PerPoint
};

/// A raw table's value at a cell row: its cell at the row's cells of its
/// axes' raw features, row-major over its shape (sparse: absent is 0.0).
Result<double> raw_table_value(const RawTable& t, std::span<const std::uint32_t> x_cells);

}  // namespace norva::explain
