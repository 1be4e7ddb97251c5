#pragma once
// The per-table step of purification: centre a table along one axis under
// that axis's reference weights and hand back what it lost.
//
// With outer = product of the extents before axis k, n = extent k and
// inner = product of the extents after k:
//
//   S[a, i]    = Σ_{j = 0..n-1, in order} w[j] · T[a, j, i]     (nothing divided)
//   T[a, j, i] = T[a, j, i] − S[a, i]
//
// S has T's shape without axis k, dense for a dense T and sparse for a
// sparse T. The dense path runs on contiguous inner blocks; the sparse path
// touches only stored entries and the cells a non-zero S reaches, which gives
// the same numbers as a walk over every cell (an absent cell adds exactly
// zero) and fails the density test at the same addition.

#include <cstddef>
#include <optional>

#include "core/error/error.hpp"
#include "core/explain/cell_budget.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/tensor.hpp"
#include "core/explain/weights.hpp"

namespace norva::explain {

/// Under SparseFallback, a sparse tensor may store at most
/// floor(cells × density_threshold) entries; otherwise the table-budget
/// error "sparse decomposition density". Dense tensors and other policies pass.
Status check_sparse_budget(const Tensor& t, const TableCellBudget* budget);

/// Centres `t` (support `u`) along axis position `k` and returns the slice
/// sums S_k. On error the table may be partly centred.
Result<Tensor> centre_table_axis(const FeatureSet& u, Tensor& t, std::size_t k, const WeightCache& weights,
                                 const TableCellBudget* budget);

}  // namespace norva::explain
