#pragma once
// The serve cache of one served table model: its cell maps, its
// categorical label maps and its value-to-cell lookups, built by the first
// call that needs them and only read afterwards.
//
// A plain map sends model bin b to the merged cell counting the merged
// borders among the b - 1 model borders below the value; merged borders are
// model borders, so that cell is 1 + the merged borders below the value (NaN:
// bin 0, cell 0), which a lookup over the merged grid gives in one step.
//
//   empty --(first successful build)--> filled      (never emptied or rebuilt)
//
// Readers take the filled cache with one acquire load and no lock. A call
// that finds the cell empty takes the build mutex, looks again, builds and
// publishes with a release store, so the cache is built once per cell even
// under concurrent first calls, and a reader sees either nothing or the
// whole cache. A failed build publishes nothing; the next call tries again.
// Callers never hold the interpreter lock while they wait on the mutex.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/data/bin_lookup.hpp"
#include "core/data/bin_serve.hpp"
#include "core/error/error.hpp"
#include "core/scoring/cell_maps.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::table_model {

struct TableServe {
  scoring::CellMaps cell_maps;
  data::bin::CatServeMaps cat_maps;
  /// One per raw feature: a value's merged cell, where its map is plain on
  /// a grid that BinLookup covers (and so are the merged borders, a subset).
  std::vector<std::optional<data::bin::BinLookup>> cell_lookups;
};

/// The once-only cell holding one model's TableServe.
class TableServeCell {
 public:
  TableServeCell() = default;
  TableServeCell(const TableServeCell&) = delete;
  TableServeCell& operator=(const TableServeCell&) = delete;

  /// The filled cache, or null while the cell is empty.
  const TableServe* peek() const { return filled_.load(std::memory_order_acquire); }

  /// The filled cache, building it from `model` when the cell is empty. The
  /// cell must only ever be used with one model.
  Result<const TableServe*> get(const TableModel& model);

 private:
  std::atomic<const TableServe*> filled_{nullptr};
  std::unique_ptr<const TableServe> owned_;  // written once, under build_
  std::mutex build_;
};

/// `cell.get(model)`.
inline Result<const TableServe*> table_serve(const TableModel& model, TableServeCell& cell) { return cell.get(model); }

}  // namespace norva::table_model
