#pragma once
// Walking one tree over the column-major bins of a matrix: the boosting loop
// and the leaf refiners resolve a tree's split columns once, then find the
// leaf of any row from them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/mod/model.hpp"

namespace norva::engine {

/// One bin column (all rows) of a matrix.
using BinColumn = std::span<const std::uint8_t>;

/// The bin column of each split's axis, in level order.
Result<std::vector<BinColumn>> tree_split_columns(std::span<const Split> splits,
                                                  std::span<const std::vector<std::uint8_t>> columns);

/// Leaf index of `row` from the tree's splits and their columns.
Result<std::size_t> tree_leaf_index_for_row_with_columns(std::span<const Split> splits,
                                                         std::span<const BinColumn> split_columns, std::size_t row);

/// Leaf value (without the weight) of `row`.
Result<float> tree_value_for_row_with_columns(const ObliviousTree& tree, std::span<const BinColumn> split_columns,
                                              std::size_t row);

}  // namespace norva::engine
