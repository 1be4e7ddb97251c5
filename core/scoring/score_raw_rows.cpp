#include "core/scoring/score_raw_rows.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/scoring/packed_bank.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::scoring {

bool score_bank_raw_rows(const explain::TableBank& bank, std::span<const RawCellMap> maps,
                         std::span<const std::optional<data::bin::BinLookup>> cell_lookups,
                         const data::bin::RawRowsView& x, const RawRowsSink& sink) {
  if (maps.size() != bank.merged_grids.size() || cell_lookups.size() != maps.size()) return false;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const RawCellMap::Plain* plain = maps[i].plain();
    if (plain == nullptr || plain->axis >= x.n_cols || !cell_lookups[i]) return false;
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
        if (!clean.load(std::memory_order_relaxed)) return;
        Result<Scratch*> scratch = pool.acquire();
        if (!scratch.ok()) {
          clean.store(false, std::memory_order_relaxed);
          return;
        }
        BlockCells& block = (*scratch)->block;
        std::vector<double>& acc = (*scratch)->acc;
        const std::size_t begin = q * util::kChunkRows;
        const std::size_t end = std::min(n, begin + util::kChunkRows);
        for (std::size_t first = begin; first < end; first += kRawBlockRows) {
          const std::size_t m = std::min(kRawBlockRows, end - first);
          block.m = m;
          block.row_major.clear();
          for (std::size_t i = 0; i < maps.size(); ++i) {
            cell_lookups[i]->bin(x.at(first, maps[i].plain()->axis), x.row_stride, m, block.cells.data() + i * m);
          }
          if (!score_block(*packed, block, acc).ok()) {
            clean.store(false, std::memory_order_relaxed);
            return;
          }
          sink(first, std::span<const double>(acc.data(), m));
        }
        pool.release(*scratch);
      },
      n >= util::kParallelRows);
  return clean.load();
}

}  // namespace norva::scoring
