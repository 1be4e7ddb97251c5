#pragma once
// A tree resolved for the per-row walks of the raw-score updates.
//
// The updates visit every row of a round, so the per-row walk must not fail
// or allocate. `prepare_walk` resolves the split columns once and proves, before
// any row is written, that every row the caller will visit reaches a leaf slot:
//
// * the quick proof: at most 8 levels, every split column covers the largest
//   visited row and the leaf list holds all 2^depth slots;
// * otherwise (a malformed tree or a short column) the visited rows are walked
//   once in visiting order through the checked scorer, whose first fault is
//   returned. When none faults, each visited row's leaf index is below 256, so
//   the bits of any level past the eighth are zero for those rows and the
//   first eight levels give the same index.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/engine/mod/tree_columns.hpp"
#include "core/error/error.hpp"

namespace norva::engine::boost {

/// The leaf rule of an oblivious tree over resolved columns; see model.hpp.
class TreeWalk {
 public:
  std::size_t leaf(std::size_t row) const {
    std::size_t index = 0;
    for (unsigned l = 0; l < levels_; ++l) {
      const std::uint8_t b = cols_[l][row];
      const bool bit = b == 0 ? missing_left_[l] : b <= bin_le_[l];
      index |= static_cast<std::size_t>(bit) << l;
    }
    return index;
  }
  float value(std::size_t row) const { return leaves_[leaf(row)]; }

 private:
  template <class RowAt>
  friend Result<TreeWalk> prepare_walk(const ObliviousTree&, const data::BinnedMatrix&, std::size_t, std::size_t,
                                       RowAt);

  std::array<const std::uint8_t*, kMaxDepth> cols_{};
  std::array<std::uint8_t, kMaxDepth> bin_le_{};
  std::array<bool, kMaxDepth> missing_left_{};
  unsigned levels_ = 0;
  const float* leaves_ = nullptr;
};

/// A resolved tree with its weight widened for the f64 score sums.
struct WeightedWalk {
  TreeWalk walk;
  double weight = 1.0;
};

/// Resolves `tree` over `matrix` for the rows row_at(i), i < count, all below
/// `row_bound`. Fails with the split-column error, or with the first walk fault
/// of a visited row in visiting order.
template <class RowAt>
Result<TreeWalk> prepare_walk(const ObliviousTree& tree, const data::BinnedMatrix& matrix, std::size_t count,
                              std::size_t row_bound, RowAt row_at) {
  NR_ASSIGN_OR_RETURN(const std::vector<BinColumn> columns, tree_split_columns(tree.splits, matrix.columns));
  const std::size_t depth = tree.splits.size();
  bool proven = depth <= kMaxDepth && tree.leaves.size() >= (std::size_t{1} << depth);
  for (const BinColumn& c : columns) proven = proven && c.size() >= row_bound;
  if (!proven) {
    for (std::size_t i = 0; i < count; ++i) {
      NR_TRY(tree_value_for_row_with_columns(tree, columns, row_at(i)));
    }
  }
  TreeWalk w;
  w.levels_ = static_cast<unsigned>(depth < kMaxDepth ? depth : kMaxDepth);
  for (unsigned l = 0; l < w.levels_; ++l) {
    w.cols_[l] = columns[l].data();
    w.bin_le_[l] = tree.splits[l].bin_le;
    w.missing_left_[l] = tree.splits[l].missing_left;
  }
  w.leaves_ = tree.leaves.data();
  return w;
}

/// prepare_walk over every row 0..n.
inline Result<TreeWalk> prepare_walk_all(const ObliviousTree& tree, const data::BinnedMatrix& matrix, std::size_t n) {
  return prepare_walk(tree, matrix, n, n, [](std::size_t i) { return i; });
}

/// prepare_walk over the listed rows.
inline Result<TreeWalk> prepare_walk_rows(const ObliviousTree& tree, const data::BinnedMatrix& matrix,
                                          std::span<const std::uint32_t> rows, std::size_t row_bound) {
  return prepare_walk(tree, matrix, rows.size(), row_bound, [rows](std::size_t i) { return std::size_t{rows[i]}; });
}

}  // namespace norva::engine::boost
