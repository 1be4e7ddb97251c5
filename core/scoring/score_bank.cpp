/*
 * Scores every row of a binned matrix with one table bank. score_bank_binned builds the
 * raw-feature cell maps from the bank's merged grids and the matrix's own grids and provenance,
 * then hands them to score_bank_binned_with_maps. That function checks shapes, packs the bank once
 * and splits the rows into chunks run through parallel_map. Each chunk maps its rows to merged
 * cells in a pooled BlockCells and scores them into its own slice of out, so no two chunks write
 * the same entries.
 */
#include "core/scoring/score_bank.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/scoring/packed_bank.hpp"
#include "core/util/parallel.hpp"

namespace norva::scoring {

// Worked example: 10,000 rows, 8 threads and 15 terms give min(625, 256) = 256 against 16384 / 16
// = 1024, so 1024 rows; with few rows per thread the terms bound wins. A zero thread count is read
// as one, and terms + 1 keeps the divisor nonzero.
std::size_t bank_chunk_rows(std::size_t n_rows, std::size_t threads, std::size_t terms) {
  const std::size_t t = threads == 0 ? 1 : threads;
  const std::size_t s = std::max(std::min<std::size_t>(n_rows / (2 * t), 256), 16384 / (terms + 1));
  // Tiny inputs with many terms make both bounds 0; clamping to 1 keeps the caller's chunk-count
  // division from dividing by zero.
  return s == 0 ? 1 : s;
}

Status score_bank_binned(std::span<double> out, const explain::TableBank& bank,
                         std::span<const cat::CatEncoder> encoders, const data::BinnedMatrix& matrix) {
  if (out.size() != matrix.n_rows) {
    return NrError::shape_mismatch(fmt::format("out len {} != n_rows {}", out.size(), matrix.n_rows));
  }
  NR_TRY(check_cell_map_matrix(matrix));
  NR_ASSIGN_OR_RETURN(const std::vector<RawCellMap> maps,
                      build_cell_maps_for(bank.merged_grids, encoders, matrix.grids, matrix.provenance));
  return score_bank_binned_with_maps(out, bank, maps, matrix);
}

Status score_bank_binned_with_maps(std::span<double> out, const explain::TableBank& bank,
                                   std::span<const RawCellMap> maps, const data::BinnedMatrix& matrix) {
  const std::size_t n = matrix.n_rows;
  if (out.size() != n) return NrError::shape_mismatch(fmt::format("out len {} != n_rows {}", out.size(), n));
  NR_TRY(check_cell_map_matrix(matrix));
  if (maps.size() != bank.merged_grids.size()) {
    return NrError::shape_mismatch(
        fmt::format("{} cell map(s) for a bank of {} raw feature(s)", maps.size(), bank.merged_grids.size()));
  }
  // Each map counts as one term alongside every dense table and factored effect, so rows that
  // carry more work get smaller chunks.
  const std::size_t terms = bank.tables.size() + bank.factored.size() + maps.size();
  const std::size_t S = bank_chunk_rows(n, util::pool_width(), terms);
  const std::vector<std::uint32_t> max_cells = max_cells_of(maps);
  NR_ASSIGN_OR_RETURN(const PackedBank packed, pack_bank(bank, max_cells));
  const CellMapper mapper(maps);
  // Ceiling division; with n = 0 the count is 0.
  const std::size_t n_chunks = (n + S - 1) / S;
  // Block cells are reused by the chunks one worker runs in turn (fill
  // writes every cell a block reads).
  auto make = []() -> Result<BlockCells> { return BlockCells{}; };
  util::ScratchPool<BlockCells, decltype(make)> pool(make);
  return util::parallel_map(n_chunks, [&](std::size_t q) -> Status {
    const std::size_t begin = q * S;
    // The last chunk may be shorter: n = 1000 and S = 256 give chunk 3 starting at 768 with 232
    // rows.
    const std::size_t m = std::min(S, n - begin);
    NR_ASSIGN_OR_RETURN(BlockCells* const block, pool.acquire());
    // A null row list means rows begin .. begin + m of the matrix are read in place.
    NR_TRY(mapper.fill(matrix, nullptr, begin, m, *block));
    NR_TRY(score_block(packed, *block, out.subspan(begin, m)));
    pool.release(block);
    return {};
  });
}

}  // namespace norva::scoring
