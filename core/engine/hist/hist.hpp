#pragma once
// Dense level histograms of gradients, hessians, row weights and row counts.
//
// Layout of `Hist` (leaves outermost, then axis positions, then bins):
//
//     cell(l, a, b) = ((l * n_axes) + a) * n_bins + b
//
// `a` is the position in the level's axis list, not the axis id; `n_bins` is
// the largest bin count among the level's axes, and the cells of an axis's
// bins from its own bin count up to n_bins - 1 stay zero.
//
// Building: the row list is cut into fixed chunks (8192 rows from 32768 rows
// on, else one chunk), and inside every chunk its rows are regrouped by leaf,
// each leaf's rows keeping their list order. Every cell is the in-order sum
// of each chunk's rows from zero, added into the cell in chunk order, so a
// histogram is bitwise the same for any number of worker threads. Workers
// own disjoint cells (a block of up to eight axes at a range of leaves) and
// sum a leaf's run into a scratch of 256 cells per axis (cell = bin, no
// bin-count lookup per row) that stays in cache. When a level has fewer such
// units than workers, a unit's chunks are summed in parallel, each into its
// own scratch, and added in chunk order. A level of few axes and leaves skips
// the regrouping: its rows go straight into per-leaf scratch cells, summed in
// waves of chunks and added per (leaf, axis) row in chunk order; on a wide
// pool, levels of few axes over more leaves copy their rows into runs by leaf
// instead (packed_runs.hpp). A root level of every row in order takes its
// counts from the pool after the first tree (HistPool::root_counts).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/data/binned.hpp"
#include "core/error/error.hpp"
#include "core/loss/types.hpp"

namespace norva::engine::hist {

/// The internal error whose message is `label` (index and offset checks).
NrError oob(std::string_view label);

/// The dense level histogram (layout above).
struct Hist {
  std::vector<double> g;
  std::vector<double> h;
  std::vector<double> wsum;
  std::vector<std::uint32_t> count;
  std::size_t n_leaves = 0;
  std::size_t n_axes = 0;
  std::size_t n_bins = 0;

  /// n_leaves × n_axes × n_bins, or "histogram shape overflows usize".
  static Result<std::size_t> checked_cell_count(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins);
  /// An all-zero histogram of these dimensions.
  static Result<Hist> try_zeros(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins);

  /// n zeros, or the internal error "{label} allocation failed".
  static Result<std::vector<double>> try_zeroed_vec(std::size_t n, std::string_view label);

  /// Unchecked cell index of (leaf, axis position, bin).
  std::size_t cell(std::size_t l, std::size_t a, std::size_t b) const { return (l * n_axes + a) * n_bins + b; }
};

/// Histograms handed back for reuse. Level histograms double in size from
/// level to level and are rebuilt for every tree; drawing their buffers from
/// here spares the allocation and page faults of fresh memory each time. One
/// pool serves one grower at a time (it is not shared between threads).
class HistPool {
 public:
  static constexpr std::size_t kKeep = 4;

  /// An all-zero histogram, in the smallest kept buffers that fit (fresh
  /// buffers when none does).
  Result<Hist> take(std::size_t n_leaves, std::size_t n_axes, std::size_t n_bins);
  /// Keeps the buffers of `h` (the largest kKeep histograms are kept).
  void give(Hist&& h);

  /// A root level (one leaf, every row in order, counts standing for the
  /// weight sums) has the same count cells in every tree: they depend on the
  /// bins alone. The pool keeps those of the last such build, so later trees
  /// over the same matrix columns, row count and axes only sum g and h.
  const std::vector<std::uint32_t>* root_counts(const data::BinnedMatrix& matrix, std::size_t n_rows,
                                                std::span<const std::uint32_t> axes) const;
  Status keep_root_counts(const data::BinnedMatrix& matrix, std::size_t n_rows, std::span<const std::uint32_t> axes,
                          std::span<const std::uint32_t> count);

 private:
  struct RootCounts {
    const data::BinnedMatrix* matrix = nullptr;
    std::size_t n_rows = 0;
    std::vector<std::uint32_t> axes;
    std::vector<const std::uint8_t*> columns;  // the axes' bin columns when kept
    std::vector<std::uint32_t> count;
    bool matches(const data::BinnedMatrix& m, std::size_t rows, std::span<const std::uint32_t> level_axes) const;
  };
  std::vector<Hist> free_;
  std::optional<RootCounts> root_;
};

/// The all-zero histogram of a level over `axes`: every axis must have a grid
/// ("axis has no grid") and the bin stride is their largest bin count. Its
/// buffers come from `pool` when one is given.
Result<Hist> zeroed_level_hist(const data::BinnedMatrix& matrix, std::size_t n_leaves,
                               std::span<const std::uint32_t> axes, HistPool* pool);

/// The histogram of every row of `rows` over `axes` (in that order); its
/// buffers come from `pool` when one is given.
Result<Hist> build_histogram(const data::BinnedMatrix& matrix, const loss::GradHess& gh,
                             std::span<const std::uint32_t> rows, std::span<const std::uint8_t> leaf_map,
                             std::size_t n_leaves, std::span<const std::uint32_t> axes, std::span<const float> weights,
                             bool wsum_from_counts, HistPool* pool = nullptr);

/// (parent leaf, smaller child, larger child) of one subtraction.
struct SiblingPair {
  std::size_t parent;
  std::size_t smaller;
  std::size_t larger;
};

/// Fills the larger children's cells of `child` as parent minus smaller
/// child. `axis_map[a]` is the parent's position of the child's axis a. The
/// larger child's sums are differences, so they may differ from a direct build
/// in the last bits.
Status subtract_sibling_into(Hist& child, const Hist& parent, std::span<const SiblingPair> pairs,
                             std::span<const std::size_t> axis_map);

}  // namespace norva::engine::hist

namespace norva::engine {
using hist::Hist;
}  // namespace norva::engine
