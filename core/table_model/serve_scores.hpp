#pragma once
// Served rows scored through a filled serve cache, without a binned matrix
// where the rows allow it.
//
// When every raw feature has its input (the numeric ones from x, the
// categorical ones as labels or codes), blocks of rows go from x's values
// (through the cache's lookups over the merged grids) and from the codes
// (through each label's merged cell, found once per call) to merged cells,
// and are scored at once (score_bank_raw_rows).
//
// The numeric cells can also be found ahead of the scoring call
// (CellsAhead): the binding finds them while it holds the interpreter lock,
// so x is read once, before another thread can write it, and not kept. A
// cell fits a byte: a grid that a lookup covers has at most 254 borders.
//
// Anything else, and rows that path cannot take, go through
// serve_binned_tables_any and the model's scoring, so values and errors are
// those of that sequence. Rows whose cells were found ahead are handed to it
// as one value per cell that falls into that cell (NaN for cell 0, merged
// border c - 1 for cell c, +inf for the top cell).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/data/bin_lookup.hpp"
#include "core/error/error.hpp"
#include "core/table_model/serve_cache.hpp"
#include "core/table_model/serve_rows.hpp"
#include "core/table_model/table_model.hpp"
#include "core/util/large_block.hpp"

namespace norva::table_model {

/// The scale of served scores: raw (link) scores or predictions.
enum class ServeScale : std::uint8_t { Raw, Response };

/// Scores of raw rows, equal value for value and error for error to
/// serve_binned_tables_any with the cache's categorical maps, then
/// score_raw_with (Raw) or predict_binned_with (Response) with its cell maps
/// and no offset.
Result<std::vector<float>> serve_scores(const TableModel& model, const data::bin::RawRowsView& x,
                                        const ServeCatsInput& cats, const TableServe& cache, ServeScale scale);

/// The merged cells of x's numeric raw features, found ahead of scoring.
struct CellsAhead {
  std::vector<std::optional<std::size_t>> columns;  // per raw feature: its column of x, if read from x
  util::LargeBlock<std::uint8_t> cells;              // raw feature f's cell of row r at f × n_rows + r
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;  // x's columns
};

/// Room for the cells of rows with x's shape and this categorical input, or
/// nothing when serve_scores would not read every numeric raw feature
/// through a lookup (then x itself must be kept).
std::optional<CellsAhead> cells_ahead_room(const TableModel& model, const TableServe& cache, std::size_t n_rows,
                                           std::size_t n_cols, const ServeCatsInput& cats);

/// Rows per item of find_cells_ahead.
inline constexpr std::size_t kAheadRows = 8192;

/// Finds the cells of rows [item × kAheadRows, +kAheadRows) of x (the x the
/// room was made for); items may run in any order and at once.
void find_cells_ahead(const TableServe& cache, const data::bin::RawRowsView& x, std::size_t item, CellsAhead& ahead);

/// The number of items of find_cells_ahead.
inline std::size_t cells_ahead_items(const CellsAhead& ahead) {
  return (ahead.n_rows + kAheadRows - 1) / kAheadRows;
}

/// One value per row, by column of x, that falls into the row's cell found
/// ahead (NaN for cell 0, merged border c - 1 for cell c, +inf past the
/// last): rows the binned path takes in place of x.
Result<std::vector<std::vector<float>>> values_of_cells(const TableModel& model, const CellsAhead& x);

/// serve_scores of the rows whose numeric cells were found ahead.
Result<std::vector<float>> serve_scores(const TableModel& model, const CellsAhead& x, const ServeCatsInput& cats,
                                        const TableServe& cache, ServeScale scale);

}  // namespace norva::table_model
