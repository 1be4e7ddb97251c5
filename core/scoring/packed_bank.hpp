#pragma once
// A table bank made lookup-ready for scoring blocks of rows.
//
// Rows are first mapped to merged cells, one column of u32 cells per raw
// feature for the whole block (column-major, so every term streams its cells):
//
//   cells[r * m + j] = merged cell of block row j on raw feature r
//
// A dense table becomes per-axis offset lists composed from its band map and
// row-major strides, so its value is one read per axis plus one of values:
//
//   value = values[Σ_k offset_k[cells of raw_k]]     offset_k[c] = coord_k(c) × stride_k
//
// A factored effect becomes cell-major bit sets: bit b of the W words of cell
// x on axis a is box b's low flag there, so a box costs one bit test per axis.
//
// A term is packed only when every cell the cell maps can produce stays inside
// it; any other term is evaluated through EffectTable::eval /
// FactoredEffect::eval on the row's cells, with exactly the same result and
// errors. Every row sees the same additions in the same order either way:
//
//   acc = f0;  acc += table value (bank order);  acc += effect value (bank order)
//   effect value = 0.0 + box 0 + box 1 + ...

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"
#include "core/scoring/cell_maps.hpp"

namespace norva::scoring {

/// Largest axis count of a packed term.
inline constexpr std::size_t kPackedAxes = 8;

/// One dense table with composed per-axis offsets.
struct PackedTable {
  std::size_t order = 0;
  std::array<std::size_t, kPackedAxes> raws{};     // per axis, its raw feature
  std::array<std::size_t, kPackedAxes> extents{};  // per axis, the values tensor's extent
  std::array<std::size_t, kPackedAxes> strides{};  // row-major strides, last axis 1
  std::array<const std::vector<std::uint32_t>*, kPackedAxes> band_of{};  // band map or nullptr
  std::span<const double> values;                  // borrowed dense values
  /// Axis k's offsets for merged cells 0 .. (largest cell the maps produce),
  /// starting at offset_begin[k].
  std::vector<std::uint32_t> offsets;
  std::array<std::size_t, kPackedAxes> offset_begin{};
  /// Order 1 only: the value of every merged cell, read straight by cell.
  std::vector<double> by_cell;
};

/// One factored effect as cell-major bit sets and concatenated corners.
///
/// While the per-cell lists stay small, every axis also carries, per cell,
/// one byte per box holding (low flag) << axis: the corner index of every
/// box of a row is then the byte-wise sum of its cells' lists, q vector adds
/// instead of q bit tests per box.
struct PackedFactored {
  std::size_t order = 0;  // q, the number of axes
  std::array<std::size_t, kPackedAxes> raws{};
  std::array<std::size_t, kPackedAxes> extents{};  // merged cells the masks cover
  std::array<std::vector<std::uint64_t>, kPackedAxes> masks{};
  std::vector<double> corners;  // box b's p at b × 2^q
  std::size_t words_per_cell = 1;
  std::size_t n_boxes = 0;
  /// Cell x, box b at x × box_stride + b (box_stride: n_boxes rounded up to
  /// 16, the padding zero); empty when too large.
  std::array<std::vector<std::uint8_t>, kPackedAxes> corner_bits{};
  std::size_t box_stride = 0;
};

/// A bank ready for block scoring: each term packed or left to its own eval.
struct PackedBank {
  const explain::TableBank* bank = nullptr;
  std::vector<std::optional<PackedTable>> tables;       // one per dense table
  std::vector<std::optional<PackedFactored>> factored;  // one per factored effect
  bool any_unpacked = false;
};

/// The largest merged cell each map can write (one entry per map).
std::vector<std::uint32_t> max_cells_of(std::span<const RawCellMap> maps);

/// Packs what can be packed; `max_cells` has one entry per raw feature of the
/// block's cell columns (F of them).
Result<PackedBank> pack_bank(const explain::TableBank& bank, std::span<const std::uint32_t> max_cells);

/// Merged cells of one block of rows, column-major (F columns of m cells).
struct BlockCells {
  std::vector<std::uint32_t> cells;  // F × m
  std::vector<std::uint32_t> row_major;  // m × F, filled only for unpacked terms
  std::vector<std::uint8_t> corner_scratch;  // corner indices of a few rows of one factored effect
  std::size_t m = 0;
  std::size_t F = 1;
};

/// Maps blocks of rows to merged cells. A plain map is read through a
/// 256-entry list indexed by the u8 bin, bins past the map marked, so the
/// common case runs without a branch per row.
class CellMapper {
 public:
  explicit CellMapper(std::span<const RawCellMap> maps);

  /// F: one cell column per map, at least one.
  std::size_t width() const { return maps_.empty() ? 1 : maps_.size(); }

  /// Fills the block's cells for m rows of the matrix: rows[0 .. m) when
  /// `rows` is given, else the contiguous rows first_row .. first_row + m.
  /// The error is the first that fill_row_cells meets in row order (for a row
  /// list, a row past the matrix is "score_banks_rows row {} escapes {} rows").
  Status fill(const data::BinnedMatrix& matrix, const std::uint32_t* rows, std::size_t first_row, std::size_t m,
              BlockCells& block) const;

 private:
  Status fill_rows_exactly(const data::BinnedMatrix& matrix, const std::uint32_t* rows, std::size_t first_row,
                           std::size_t m, BlockCells& block) const;

  std::span<const RawCellMap> maps_;
  std::vector<std::array<std::uint32_t, 256>> lut_;  // per plain map; unused for joint maps
};

/// acc[j] = the bank's score of block row j.
Status score_block(const PackedBank& packed, BlockCells& block, std::span<double> acc);

}  // namespace norva::scoring
