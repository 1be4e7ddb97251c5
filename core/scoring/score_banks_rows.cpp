/*
 * Scores chosen rows of one binned matrix against several table banks that share a merged grid,
 * writing a row-major rows × banks result. Cell maps are built once from the first bank's grid,
 * and each bank is packed in parallel against the shared cell bounds. Row blocks then run in
 * parallel. Each block maps its rows to cells once, every bank scores that same block into one
 * accumulator in turn, and the accumulator's values are scattered into that bank's output column.
 */
#include "core/scoring/score_banks_rows.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/scoring/cell_maps.hpp"
#include "core/scoring/packed_bank.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::scoring {

Status score_banks_rows(std::span<const explain::TableBank* const> banks, std::span<const cat::CatEncoder> encoders,
                        const data::BinnedMatrix& matrix, std::span<const std::uint32_t> rows, std::span<double> out) {
  const std::size_t n_banks = banks.size();
  std::size_t expected = 0;
  // An overflowing rows × banks product is reported as a shape mismatch instead of wrapping to a
  // small size that out could match.
  if (__builtin_mul_overflow(rows.size(), n_banks, &expected) || out.size() != expected) {
    return NrError::shape_mismatch(
        fmt::format("score_banks_rows out len {} != rows {} x banks {}", out.size(), rows.size(), n_banks));
  }
  // banks[0] is read only past this point, so an empty bank list never dereferences it.
  if (n_banks == 0) return {};
  const explain::TableBank& first = *banks[0];
  for (std::size_t b = 0; b < n_banks; ++b) {
    // The maps are built from the first bank's grid alone, so a bank cut on another grid would
    // read cells that do not match its tables.
    if (!data::grids_equal(banks[b]->merged_grids, first.merged_grids)) {
      return NrError::shape_mismatch(fmt::format("score_banks_rows bank {} does not share the first bank's grid", b));
    }
  }
  NR_TRY(check_cell_map_matrix(matrix));
  NR_ASSIGN_OR_RETURN(const std::vector<RawCellMap> maps,
                      build_cell_maps_for(first.merged_grids, encoders, matrix.grids, matrix.provenance));

  std::size_t terms = 0;
  // The total runs over all banks because every block is scored by each bank in turn. Unlike
  // bank_chunk_rows, the divisor is terms itself, floored at 1.
  for (const explain::TableBank* bank : banks) terms += bank->tables.size() + bank->factored.size() + 1;
  const std::size_t T = util::pool_width();
  // Example: 100,000 rows, 8 workers and two banks of 10 tables and 5 factored effects give terms
  // = 32, min(6250, 256) = 256 against 16384 / 32 = 512, so S = 512.
  const std::size_t S =
      std::max<std::size_t>(1, std::max(std::min<std::size_t>(rows.size() / (2 * T), 256), 16384 / std::max<std::size_t>(terms, 1)));

  const std::vector<std::uint32_t> max_cells = max_cells_of(maps);
  NR_ASSIGN_OR_RETURN(const std::vector<PackedBank> packed,
                      util::parallel_map(n_banks, [&](std::size_t b) { return pack_bank(*banks[b], max_cells); }));
  const CellMapper mapper(maps);
  const std::size_t n_blocks = (rows.size() + S - 1) / S;
  return util::parallel_map(n_blocks, [&](std::size_t q) -> Status {
    const std::size_t begin = q * S;
    const std::size_t m = std::min(S, rows.size() - begin);
    BlockCells block;
    NR_TRY(mapper.fill(matrix, rows.data() + begin, 0, m, block));
    NR_ASSIGN_OR_RETURN(std::vector<double> acc, util::try_alloc<double>(m, "bank block scores"));
    for (std::size_t b = 0; b < n_banks; ++b) {
      NR_TRY(score_block(packed[b], block, acc));
      // Row p of the list lands at out[p × n_banks + b]. With 3 banks and S = 512, row 2 of block
      // 1 is p = 514 and writes entries 1542 + b.
      for (std::size_t j = 0; j < m; ++j) out[(begin + j) * n_banks + b] = acc[j];
    }
    return {};
  });
}

}  // namespace norva::scoring
