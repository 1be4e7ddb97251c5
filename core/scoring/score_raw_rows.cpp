/*
 * Scores a table bank straight from raw rows without a binned matrix, and returns false so the
 * caller can fall back to the binned path. The sources are checked against x first, and the bank
 * is packed once. Chunks of util::kChunkRows rows are then spread over workers, each holding a
 * pooled scratch of cells and scores. A chunk walks blocks of kRawBlockRows rows: each source
 * fills its feature's cell column for the block, score_block turns the block into scores, and the
 * sink receives them. A shared atomic flag records any failure and lets the remaining chunks stop
 * early.
 */
#include "core/scoring/score_raw_rows.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/scoring/packed_bank.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::scoring {

namespace {

// out[j] = the cell of row first + j's code; false when a code is outside
// its table.
bool cells_of_codes(const RawCellSource& s, std::size_t first, std::size_t m, std::uint32_t* out) {
  const std::uint32_t* codes = s.codes.data() + first;
  const std::uint32_t* cell_of_code = s.cell_of_code.data();
  const auto n = static_cast<std::uint32_t>(s.cell_of_code.size());
  // An empty table fits only an empty block; returning here also keeps the clamped index below
  // from reading entry 0 of an empty table.
  if (n == 0) return m == 0;
  std::uint32_t outside = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint32_t c = codes[j];
    // An out-of-range code is recorded without a branch and reads entry 0 instead of its own, so
    // the loop stays in bounds; the caller drops the block if any such code was seen.
    outside |= static_cast<std::uint32_t>(c >= n);
    out[j] = cell_of_code[c < n ? c : 0];
  }
  return outside == 0;
}

}  // namespace

bool score_bank_raw_rows(const explain::TableBank& bank, std::span<const RawCellMap> maps,
                         std::span<const RawCellSource> sources, const data::bin::RawRowsView& x,
                         const RawRowsSink& sink) {
  // There must be one source per map and one map per raw feature of the bank; any mismatch sends
  // the caller to the binned path.
  if (maps.size() != bank.merged_grids.size() || sources.size() != maps.size()) return false;
  for (const RawCellSource& s : sources) {
    bool fits = false;
    switch (s.kind) {
      case RawCellSource::Kind::Lookup: fits = s.lookup != nullptr && s.column < x.n_cols; break;
      case RawCellSource::Kind::Ahead: fits = s.cells.size() >= x.n_rows; break;
      case RawCellSource::Kind::Codes:
        // The table size must fit in u32 because cells_of_codes casts it to compare against the
        // u32 codes.
        fits = s.codes.size() >= x.n_rows && s.cell_of_code.size() <= std::numeric_limits<std::uint32_t>::max();
        break;
    }
    if (!fits) return false;
  }
  Result<PackedBank> packed = pack_bank(bank, max_cells_of(maps));
  if (!packed.ok()) return false;
  const std::size_t F = std::max<std::size_t>(1, maps.size());
  const std::size_t n = x.n_rows;
  // One scratch per worker at a time, reused chunk after chunk. Every block
  // overwrites the cells it reads (a bank without raw features reads the one
  // zero column, never written).
  struct Scratch {
    BlockCells block;
    std::vector<double> acc;
  };
  auto make = [F]() -> Result<Scratch> {
    Scratch s;
    s.block.F = F;
    NR_TRY(util::try_grow("raw rows scratch", [&] {
      s.block.cells.assign(F * kRawBlockRows, 0);
      s.acc.resize(kRawBlockRows);
    }));
    return s;
  };
  util::ScratchPool<Scratch, decltype(make)> pool(make);
  std::atomic<bool> clean{true};
  util::for_each_index(
      util::chunk_count(n),
      [&](std::size_t q) {
        // Relaxed order is enough here because the flag only lets chunks skip work once some chunk
        // has failed.
        if (!clean.load(std::memory_order_relaxed)) return;
        Result<Scratch*> scratch = pool.acquire();
        if (!scratch.ok()) {
          clean.store(false, std::memory_order_relaxed);
          return;
        }
        BlockCells& block = (*scratch)->block;
        std::vector<double>& acc = (*scratch)->acc;
        // Example: with n = 10,000 and 8192-row chunks, chunk 1 covers rows 8192 .. 10000 in three
        // 512-row blocks and one of 272.
        const std::size_t begin = q * util::kChunkRows;
        const std::size_t end = std::min(n, begin + util::kChunkRows);
        for (std::size_t first = begin; first < end; first += kRawBlockRows) {
          const std::size_t m = std::min(kRawBlockRows, end - first);
          block.m = m;
          // The scratch is reused across blocks and chunks, so row_major is cleared on every
          // block.
          block.row_major.clear();
          for (std::size_t i = 0; i < sources.size(); ++i) {
            const RawCellSource& s = sources[i];
            // Columns are packed at stride m, the block's own length, so a shorter last block
            // still lays its features back to back within the F × kRawBlockRows cells.
            std::uint32_t* cells = block.cells.data() + i * m;
            switch (s.kind) {
              // The lookup starts at row first of the feature's column and steps by x.row_stride,
              // which lets either layout of x go through the same call.
              case RawCellSource::Kind::Lookup: s.lookup->bin(x.at(first, s.column), x.row_stride, m, cells); break;
              case RawCellSource::Kind::Ahead: std::copy_n(s.cells.data() + first, m, cells); break;
              case RawCellSource::Kind::Codes:
                if (!cells_of_codes(s, first, m, cells)) {
                  clean.store(false, std::memory_order_relaxed);
                  return;
                }
                break;
            }
          }
          if (!score_block(*packed, block, acc).ok()) {
            clean.store(false, std::memory_order_relaxed);
            return;
          }
          // The sink gets only this block's m scores, not the whole kRawBlockRows buffer.
          sink(first, std::span<const double>(acc.data(), m));
        }
        pool.release(*scratch);
      },
      n >= util::kParallelRows);
  // The result is false if any chunk failed, even though rows of other chunks may already have
  // reached the sink.
  return clean.load();
}

}  // namespace norva::scoring
