#pragma once
// The serve cache of one served table model (or of a K-class one: per class
// cell maps): its cell maps, its categorical label maps and, for one model,
// its value-to-cell lookups, built by the first call that needs them and only
// read afterwards.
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
#include <new>
#include <optional>
#include <utility>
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

/// The serve cache of a K-class table model: one CellMaps per class, in class
/// order, and the categorical label maps of class 0 (the classes share their
/// provenance and encoders).
struct MultiClassTableServe {
  std::vector<scoring::CellMaps> cell_maps;
  data::bin::CatServeMaps cat_maps;
};

/// A once-only cell holding one built value of type T.
template <class T>
class OnceServeCell {
 public:
  OnceServeCell() = default;
  OnceServeCell(const OnceServeCell&) = delete;
  OnceServeCell& operator=(const OnceServeCell&) = delete;

  /// The filled cache, or null while the cell is empty.
  const T* peek() const { return filled_.load(std::memory_order_acquire); }

  /// The filled cache, building it with `build()` (a Result<T>) when the cell
  /// is empty; a failed build stores nothing.
  template <class Build>
  Result<const T*> get_or_build(Build&& build) {
    if (const T* ready = peek()) return ready;
    const std::lock_guard<std::mutex> lock(build_);
    if (const T* ready = peek()) return ready;
    NR_ASSIGN_OR_RETURN(T value, build());
    auto* built = new (std::nothrow) T(std::move(value));
    if (built == nullptr) return NrError::internal("serve cache allocation failed");
    owned_.reset(built);
    filled_.store(built, std::memory_order_release);
    return built;
  }

 private:
  std::atomic<const T*> filled_{nullptr};
  std::unique_ptr<const T> owned_;  // written once, under build_
  std::mutex build_;
};

/// The once-only cell holding one model's TableServe.
class TableServeCell : public OnceServeCell<TableServe> {
 public:
  /// The filled cache, building it from `model` when the cell is empty. The
  /// cell must only ever be used with one model.
  Result<const TableServe*> get(const TableModel& model);
};

/// The once-only cell of one K-class table model's serve cache.
using MultiClassTableServeCell = OnceServeCell<MultiClassTableServe>;

/// `cell.get(model)`.
inline Result<const TableServe*> table_serve(const TableModel& model, TableServeCell& cell) { return cell.get(model); }

/// The filled K-class cache of `model`, building it when `cell` is empty:
/// every class's cell maps in class order, then class 0's label maps. A model
/// without classes is the internal error "multiclass tables model has no classes".
Result<const MultiClassTableServe*> multiclass_table_serve(const MultiClassTableModel& model,
                                                           MultiClassTableServeCell& cell);

}  // namespace norva::table_model
