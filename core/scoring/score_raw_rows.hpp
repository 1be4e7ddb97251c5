#pragma once
// A bank scored straight from raw numeric rows, with no binned matrix in
// between. Rows run in 8192-row chunks in parallel; a chunk goes through
// blocks of kRawBlockRows rows, whose cells stay in the first-level cache:
//
//   x (f32, either layout) --cell lookup--> u32 cells --score_block--> f64 scores
//     (one block, one raw feature at a time)
//
// Raw feature r's map is plain on axis a and column a of x holds its values;
// its lookup gives each value's merged cell (the cell the map gives the
// value's bin). Every row gets the additions of score_bank_binned_with_maps
// in the same order, so the scores are the same bit for bit whatever the
// block, chunk or thread count.

#include <cstddef>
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

/// True when every row was scored and handed to `sink`. False, with some rows
/// perhaps handed over, when the rows need the binned path, which reports
/// what is wrong: a map that is not plain on a column of x or has no lookup
/// (one per map), a term whose evaluation fails, or scratch that cannot be
/// allocated.
bool score_bank_raw_rows(const explain::TableBank& bank, std::span<const RawCellMap> maps,
                         std::span<const std::optional<data::bin::BinLookup>> cell_lookups,
                         const data::bin::RawRowsView& x, const RawRowsSink& sink);

}  // namespace norva::scoring
