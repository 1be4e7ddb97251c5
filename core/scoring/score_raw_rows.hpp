#pragma once
// A bank scored straight from raw rows, with no binned matrix in between.
// Rows run in 8192-row chunks in parallel; a chunk goes through blocks of
// kRawBlockRows rows, whose cells stay in the first-level cache:
//
//   x (f32, either layout)  --cell lookup-------+
//   cells found ahead (u8)  --widen-------------+--> u32 cells --score_block--> f64 scores
//   codes (u32 per row)     --cell of the code--+
//     (one block, one raw feature at a time)
//
// A numeric raw feature's map is plain and a column of x holds its values;
// its lookup gives each value's merged cell (the cell the map gives the
// value's bin), now or ahead of the call. A categorical raw feature comes as
// one code per row into a label table whose labels' merged cells were found
// once for the call. Every row gets the additions of
// score_bank_binned_with_maps in the same order, so the scores are the same
// bit for bit whatever the block, chunk or thread count.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/data/bin_lookup.hpp"
#include "core/explain/table_bank.hpp"
#include "core/scoring/cell_maps.hpp"

namespace norva::scoring {

/// Rows binned and scored together.
inline constexpr std::size_t kRawBlockRows = 512;

/// Takes the scores of rows first_row .. first_row + scores.size(); called
/// once per block, from any worker, blocks in any order.
using RawRowsSink = std::function<void(std::size_t first_row, std::span<const double> scores)>;

/// Where the merged cells of one raw feature come from.
struct RawCellSource {
  enum class Kind : std::uint8_t {
    Lookup,  ///< each value of column `column` of x through `lookup`
    Ahead,   ///< cells found ahead of the call: row r's is cells[r]
    Codes,   ///< row r's cell is cell_of_code[codes[r]]
  };
  Kind kind = Kind::Lookup;
  const data::bin::BinLookup* lookup = nullptr;
  std::size_t column = 0;
  std::span<const std::uint8_t> cells;
  std::span<const std::uint32_t> codes;
  std::span<const std::uint32_t> cell_of_code;

  static RawCellSource of_lookup(const data::bin::BinLookup& lookup, std::size_t column) {
    return {Kind::Lookup, &lookup, column, {}, {}, {}};
  }
  static RawCellSource of_cells(std::span<const std::uint8_t> cells) { return {Kind::Ahead, nullptr, 0, cells, {}, {}}; }
  static RawCellSource of_codes(std::span<const std::uint32_t> codes, std::span<const std::uint32_t> cell_of_code) {
    return {Kind::Codes, nullptr, 0, {}, codes, cell_of_code};
  }
};

/// True when all x.n_rows rows were scored and handed to `sink`. False, with
/// some rows perhaps handed over, when the rows need the binned path, which
/// reports what is wrong: a source per map that does not fit x (a column
/// beyond it, fewer cells or codes than rows), a code outside its table, a
/// term whose evaluation fails, or scratch that cannot be allocated. `maps`
/// (one per raw feature of the bank) bound the cells the sources produce.
bool score_bank_raw_rows(const explain::TableBank& bank, std::span<const RawCellMap> maps,
                         std::span<const RawCellSource> sources, const data::bin::RawRowsView& x,
                         const RawRowsSink& sink);

}  // namespace norva::scoring
