#pragma once
// Check points held in tiles, column-major like a BinnedMatrix tile, so that
// the trees, the correction and the tables are evaluated a tile at a time:
//
//   cells   one u32 column per raw feature (merged cell of each point)
//   bins    one u8 column per model axis (representative model bin)
//
//              point 0  1  2 ... n-1
//   cells[r]         c  c  c ...        gate feature r: its cells
//   cells[s]         0  0  0 ...        any other raw feature: shared zeros
//   bins[a]          b  b  b ...        axis a written by a gate feature
//   bins[z]          0  0  0 ...        any other axis: shared zeros
//
// A gate feature's bins come from a table built once per check (RepBins):
// for each cell, what MergedAxis::write_rep_bins writes, or its error.
//
// Evaluation runs in stages (set-up, trees, correction, effects, ...). A
// stage that fails at a point records the lowest such point and, there, its
// first error in evaluation order (StageFault); a check then reports the
// lowest point at which any of its stages fails, earlier stages first at a
// tie, unless a comparison failed at a lower point. This is what visiting
// the points one after another and stopping at the first failure reports.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/merged_grids.hpp"

namespace norva::explain {

/// Points a tile holds: one block of the tree kernel (see tile_ensemble.cpp).
inline constexpr std::size_t kTilePoints = 1024;

/// The lowest point at which one evaluation stage failed, with its error.
class StageFault {
 public:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  bool failed() const { return at_ != kNone; }
  std::uint64_t at() const { return at_; }
  const NrError& error() const { return *error_; }
  /// Keeps the failure at point p unless one at or below p is held.
  void offer(std::uint64_t p, NrError e) {
    if (p < at_) {
      at_ = p;
      error_.emplace(std::move(e));
    }
  }
  void offer(const StageFault& other) {
    if (other.failed()) offer(other.at(), other.error());
  }

 private:
  std::uint64_t at_ = kNone;
  std::optional<NrError> error_;
};

/// The outcome of one check from its stages' faults, listed in evaluation
/// order: the lowest failing point, a stage earlier in the list at a tie.
Status first_failure(std::initializer_list<const StageFault*> stages);
/// As above, with the first point whose comparison failed (kNone if none),
/// which fails with `comparison_error` when it comes first.
Status first_failure(std::initializer_list<const StageFault*> stages, std::uint64_t failed_comparison,
                     const NrError& comparison_error);

/// What write_rep_bins writes for each cell of one raw feature.
struct RepBins {
  std::vector<std::size_t> axes;            // the axes some cell writes, below n_axes
  std::vector<std::uint8_t> bin;            // cell-major: bin[cell * axes.size() + k]
  std::vector<std::uint8_t> writes;         // 1 where the cell writes axes[k]
  std::vector<Status> outcome;              // per cell: write_rep_bins's success or error

  /// The table of cells 0 .. n_cells-1 against rows of n_axes bins.
  static Result<RepBins> of(const MergedAxis& axis, std::size_t n_axes, std::uint64_t n_cells);
  /// Writes the same bins for every cell, or fails the same way.
  bool same_as(const RepBins& other) const;
};

/// The RepBins of every gate feature of `merged`, over n_cells[l] cells each.
Result<std::vector<RepBins>> rep_bins_of(const MergedGrids& merged, std::span<const std::uint32_t> gate,
                                         std::span<const std::uint64_t> n_cells);

/// One tile of points. Fill the gate features' cell columns, then write_bins.
class PointTile {
 public:
  /// A tile for the gate features `gate` (one RepBins each, same order) over
  /// `n_raw` raw features and `n_axes` model axes.
  static Result<PointTile> make(std::span<const std::uint32_t> gate, std::span<const RepBins> reps,
                                std::size_t n_raw, std::size_t n_axes);

  /// The writable cell columns, one per gate feature.
  std::span<std::uint32_t* const> gate_columns() const { return gate_col_; }
  /// Writes the bin columns of points 0 .. n-1 from their gate cells. A cell
  /// whose bins cannot be written fails the set-up at its point (first + i);
  /// returns the points before the first such point of the tile.
  std::size_t write_bins(std::size_t n, std::uint64_t first, StageFault& setup);

  /// The cell column of raw feature r (r below n_raw).
  const std::uint32_t* cells(std::size_t r) const { return cell_col_[r]; }
  std::size_t n_raw() const { return cell_col_.size(); }
  /// One bin column per model axis.
  const std::uint8_t* const* bin_columns() const { return bin_col_.data(); }
  std::size_t n_axes() const { return bin_col_.size(); }

  /// Point i as a cell row (one per raw feature) and a bin row (one per
  /// axis), for evaluators that take one point at a time.
  std::span<const std::uint32_t> cell_row(std::size_t i);
  std::span<const std::uint8_t> bin_row(std::size_t i);

 private:
  std::span<const RepBins> reps_;
  std::vector<std::uint32_t> cell_store_;  // gate cells, one column of kTilePoints per gate feature
  std::vector<std::uint8_t> bin_store_;    // written axes, one column each
  std::vector<std::uint32_t> zero_cells_;
  std::vector<std::uint8_t> zero_bins_;
  std::vector<std::uint32_t*> gate_col_;
  std::vector<const std::uint32_t*> cell_col_;
  std::vector<const std::uint8_t*> bin_col_;
  std::vector<std::uint8_t*> written_;       // per gate feature and written axis: its column
  std::vector<std::size_t> written_offset_;  // per gate feature: first entry in written_
  std::vector<std::uint8_t*> own_bins_;      // the bin columns this tile owns
  std::vector<std::uint32_t> row_cells_;
  std::vector<std::uint8_t> row_bins_;
};

}  // namespace norva::explain
