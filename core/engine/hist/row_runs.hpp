#pragma once
// Row lists of a histogram build regrouped by leaf, and the cut of a build
// into units of parallel work; shared by the full-precision and quantized
// builders.
//
// Chunks are the fixed 8192-row slices of the row list (below the parallel
// threshold the whole list is one chunk); their layout depends only on the
// row count. Inside every chunk the rows are regrouped by leaf:
//
//     order = [chunk 0: leaf 0 rows | leaf 1 rows | ...][chunk 1: ...] ...
//
// Chunks keep their place and inside a leaf's run the rows keep their list
// order. A cell is fed by one leaf only, so it still sees its rows in the
// order of a plain pass over each chunk; but a pass over one run touches the
// cells of a single leaf, which stay in cache.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/hist/hist.hpp"
#include "core/error/error.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine::hist::detail {

/// Widest axis block fed by one pass over a run of rows.
inline constexpr std::size_t kBlockAxes = 8;
/// Scratch row width per axis: every u8 bin has a cell, so the cell of a row
/// is its bin without looking up the axis's bin count.
inline constexpr std::size_t kScratchBins = 256;
/// Leaf ids are bytes: leaves from 256 on never hold a row.
inline constexpr std::size_t kLeafIds = 256;

/// The chunk layout of a row list of n_rows rows.
struct Chunks {
  std::size_t n_rows = 0;
  std::size_t rows_per = 0;
  std::size_t n = 0;

  explicit Chunks(std::size_t rows)
      : n_rows(rows), rows_per(rows < util::kParallelRows ? rows : util::kChunkRows),
        n(rows == 0 ? 0 : (rows + rows_per - 1) / rows_per) {}
  std::size_t begin(std::size_t k) const { return k * rows_per; }
  std::size_t end(std::size_t k) const { return k + 1 < n ? (k + 1) * rows_per : n_rows; }
};

/// The row list regrouped by leaf inside every chunk (layout above).
struct LeafRuns {
  std::span<const std::uint32_t> order;
  // Backs `order` when the rows were regrouped; left uninitialised, since
  // every entry is written by the regrouping (in parallel, not by a serial
  // zero fill first).
  std::unique_ptr<std::uint32_t[]> storage;
  std::size_t n_runs = 0;              // runs per chunk: min(n_leaves, 256)
  /// Run (chunk k, leaf l) is order[bounds[k * n_runs + l], bounds[k * n_runs + l + 1]).
  std::vector<std::size_t> bounds;
  std::vector<std::size_t> leaf_rows;  // rows per leaf over all chunks
  bool identity = false;               // order[i] == i for every i

  std::size_t run_begin(std::size_t k, std::size_t l) const { return bounds[k * n_runs + l]; }
  std::size_t run_end(std::size_t k, std::size_t l) const { return bounds[k * n_runs + l + 1]; }
};

/// How a builder verifies its rows while they are regrouped.
struct RowChecks {
  /// Every length check passes for a row id below it.
  std::size_t bound = 0;
  /// With one leaf, leaf ids are only or-ed together and a nonzero result is
  /// `late_leaf_error` after all rows; otherwise every row's leaf must be
  /// below n_leaves.
  bool late_single_leaf = false;
  std::string_view late_leaf_error;
  /// The error of list position `pos`, the first position of the chunk
  /// starting at `begin` whose row failed the bound or the leaf test.
  std::function<NrError(std::size_t begin, std::size_t pos)> error;
};

/// Verifies every row (each chunk stops at its first failing row) and
/// regroups the rows by leaf. With one leaf the order is the row list itself.
Result<LeafRuns> group_by_leaf(std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                               std::size_t n_leaves, const Chunks& chunks, const RowChecks& checks);

/// One unit of parallel work: the cells of axis positions [a0, a1) at leaves
/// [l0, l1). Units own disjoint cells.
struct Unit {
  std::size_t a0 = 0;
  std::size_t a1 = 0;
  std::size_t l0 = 0;
  std::size_t l1 = 0;
};

/// How a level's work is cut for the calling thread's pool. Either every unit
/// goes through its chunks on one worker, or (too few units for the workers)
/// each unit sums its chunks in parallel and adds them in chunk order. The
/// cut decides who adds which cells, never in which order.
struct Plan {
  std::vector<Unit> units;
  bool chunk_parallel = false;
};

/// The plan for a level of n_axes axes over n_chunks chunks.
Plan plan_units(std::size_t n_axes, std::span<const std::size_t> leaf_rows, std::size_t n_chunks);

}  // namespace norva::engine::hist::detail
