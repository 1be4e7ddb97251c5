#pragma once
// Scoring binned rows with a table bank: every row's f64 score
//
//   f0 + t1 + .. + tT + e1 + .. + eE      (dense tables, then factored effects, bank order)
//
// Rows run in chunks of S rows in parallel, S from the pool width and the
// number of terms per row; every row sees the same additions in the same
// order whatever S, the schedule or the number of threads.

#include <cstddef>
#include <span>

#include "core/cat/types.hpp"
#include "core/data/binned.hpp"
#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"
#include "core/scoring/cell_maps.hpp"

namespace norva::scoring {

/// Rows per chunk: max(min(n / (2 × threads), 256), 16384 / (terms + 1)),
/// at least 1, with terms = tables + factored effects + maps.
std::size_t bank_chunk_rows(std::size_t n_rows, std::size_t threads, std::size_t terms);

/// The bank's score of every row into out (n_rows entries), mapping rows
/// through cell maps built from the bank's merged grids and the matrix's own
/// grids and provenance.
Status score_bank_binned(std::span<double> out, const explain::TableBank& bank,
                         std::span<const cat::CatEncoder> encoders, const data::BinnedMatrix& matrix);

/// The same with prebuilt maps, one per raw feature of the bank.
Status score_bank_binned_with_maps(std::span<double> out, const explain::TableBank& bank,
                                   std::span<const RawCellMap> maps, const data::BinnedMatrix& matrix);

}  // namespace norva::scoring
