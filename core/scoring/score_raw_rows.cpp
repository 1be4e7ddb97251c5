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
  std::atomic<bool> clean{true};
  util::for_each_index(
      util::chunk_count(n),
      [&](std::size_t q) {
        if (!clean.load(std::memory_order_relaxed)) return;
        const std::size_t begin = q * util::kChunkRows;
        const std::size_t end = std::min(n, begin + util::kChunkRows);
        BlockCells block;
        block.F = F;
        std::vector<double> acc;
        const Status scratch = util::try_grow("raw rows scratch", [&] {
          block.cells.assign(F * kRawBlockRows, 0);
          acc.resize(kRawBlockRows);
        });
        if (!scratch.ok()) {
          clean.store(false, std::memory_order_relaxed);
          return;
        }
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
      },
      n >= util::kParallelRows);
  return clean.load();
}

}  // namespace norva::scoring
