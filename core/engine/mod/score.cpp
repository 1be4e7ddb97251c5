// Row scoring of boosted models: all rows through the compiled scorer, listed
// rows through the plain per-row walk, single-row corrections, multiclass raw
// scores and probabilities, and the per-tree column walk.
//
// Every path sums a row in the same order (base in f32, then trees in model
// order in f64, then the correction summed separately from 0.0, one rounding
// to f32), so all of them agree bit for bit.

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/engine/mod/correction.hpp"
#include "core/engine/mod/model.hpp"
#include "core/engine/mod/tree_columns.hpp"
#include "core/loss/link.hpp"
#include "core/scoring/tree_bank.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine {
namespace {

/// Rows per scoring tile; the layout depends only on the row count.
constexpr std::size_t kTileRows = 4096;

}  // namespace

Result<std::vector<BinColumn>> tree_split_columns(std::span<const Split> splits,
                                                  std::span<const std::vector<std::uint8_t>> columns) {
  std::vector<BinColumn> out;
  out.reserve(splits.size());
  for (const Split& s : splits) {
    if (s.axis >= columns.size()) return NrError::internal("tree scorer: split axis out of range");
    out.emplace_back(columns[s.axis]);
  }
  return out;
}

Result<std::size_t> tree_leaf_index_for_row_with_columns(std::span<const Split> splits,
                                                         std::span<const BinColumn> split_columns, std::size_t row) {
  if (splits.size() != split_columns.size()) return NrError::internal("tree scorer: split column count mismatch");
  std::size_t index = 0;
  for (std::size_t l = 0; l < splits.size(); ++l) {
    const BinColumn col = split_columns[l];
    if (row >= col.size()) return NrError::internal("tree scorer: row out of split column");
    const std::uint8_t b = col[row];
    const bool bit = b == 0 ? splits[l].missing_left : b <= splits[l].bin_le;
    index |= static_cast<std::size_t>(bit) << l;
  }
  if (index > 255) return NrError::internal(fmt::format("tree scorer: leaf index {} escaped 0..{}", index, 256));
  return index;
}

Result<float> tree_value_for_row_with_columns(const ObliviousTree& tree, std::span<const BinColumn> split_columns,
                                              std::size_t row) {
  NR_ASSIGN_OR_RETURN(const std::size_t index, tree_leaf_index_for_row_with_columns(tree.splits, split_columns, row));
  if (index >= tree.leaves.size()) {
    return NrError::internal(fmt::format("tree scorer: leaf index {} escaped 0..{}", index, tree.leaves.size()));
  }
  return tree.leaves[index];
}

Result<double> Model::correction_delta(std::span<const std::uint8_t> row) const {
  if (!correction) return 0.0;
  return correction_sum(*correction, row.size(), [&](std::uint32_t axis) { return row[axis]; });
}

Status Model::score_trees_prevalidated(const data::BinnedMatrix& matrix, std::optional<std::span<const float>> offset,
                                       std::span<float> out) const {
  const std::size_t n_rows = matrix.n_rows;
  if (out.size() != n_rows) {
    return NrError::shape_mismatch(fmt::format("out len {} != n_rows {}", out.size(), n_rows));
  }
  if (offset && offset->size() != out.size()) {
    return NrError::shape_mismatch(fmt::format("offset len {} != n_rows {}", offset->size(), n_rows));
  }
  NR_ASSIGN_OR_RETURN(const scoring::ScoringBank bank, scoring::ScoringBank::from_model(*this));
  // The base of each row is rounded to f32 before any tree is added.
  NR_ASSIGN_OR_RETURN(std::vector<float> base, util::try_alloc<float>(n_rows, "score base", f0));
  if (offset) {
    for (std::size_t r = 0; r < n_rows; ++r) base[r] = (*offset)[r] + f0;
  }
  // n_rows is a u32, so every row id fits the u32 row lists of the tiles.
  const std::size_t n_tiles = (n_rows + kTileRows - 1) / kTileRows;
  auto run_tile = [&](std::size_t k) -> Status {
    const std::size_t begin = k * kTileRows;
    const std::size_t end = std::min(begin + kTileRows, n_rows);
    std::uint32_t ids[kTileRows];
    std::iota(ids, ids + (end - begin), static_cast<std::uint32_t>(begin));
    return scoring::score_tile(bank, matrix, std::span<const std::uint32_t>(ids, end - begin),
                               std::span<const float>(base), out.subspan(begin, end - begin));
  };
  // Each tile writes its own slice of out; a row's sum never depends on the
  // tile split, so any thread count gives the same scores.
  return util::parallel_map(n_tiles, run_tile);
}

Result<std::vector<float>> Model::predict_binned(const data::BinnedMatrix& matrix,
                                                 std::optional<std::span<const float>> offset) const {
  NR_ASSIGN_OR_RETURN(std::vector<float> out, util::try_alloc<float>(matrix.n_rows, "prediction"));
  NR_TRY(validate_binned_matrix(matrix));
  NR_TRY(score_trees_prevalidated(matrix, offset, out));
  for (float& v : out) v = loss::inverse_link(link, v);
  return out;
}

Status Model::score_trees_rows(const data::BinnedMatrix& matrix, std::span<const std::uint32_t> rows,
                               std::span<float> out) const {
  NR_TRY(validate_binned_matrix(matrix));
  const std::size_t n_rows = matrix.n_rows;
  if (out.size() != n_rows) {
    return NrError::shape_mismatch(fmt::format("out len {} != n_rows {}", out.size(), n_rows));
  }
  std::vector<std::vector<BinColumn>> split_cols;
  split_cols.reserve(trees.size());
  for (const WeightedTree& wt : trees) {
    NR_ASSIGN_OR_RETURN(std::vector<BinColumn> cols, tree_split_columns(wt.tree.splits, matrix.columns));
    split_cols.push_back(std::move(cols));
  }
  std::vector<std::uint8_t> scratch;
  if (correction) scratch.assign(matrix.columns.size(), 0);
  for (const std::uint32_t r : rows) {
    double acc = static_cast<double>(f0);
    for (std::size_t t = 0; t < trees.size(); ++t) {
      const ObliviousTree& tree = trees[t].tree;
      NR_ASSIGN_OR_RETURN(const std::size_t index, tree_leaf_index_for_row_with_columns(tree.splits, split_cols[t], r));
      if (index >= tree.leaves.size()) {
        return NrError::internal(fmt::format("tree scorer: leaf index {} escaped 0..{}", index, tree.leaves.size()));
      }
      acc += static_cast<double>(tree.leaves[index]) * static_cast<double>(trees[t].weight);
    }
    // Without a bank the correction is 0.0; it is still added so that a -0
    // sum rounds exactly as the compiled scorer rounds it.
    double corr = 0.0;
    if (correction) {
      for (std::size_t j = 0; j < scratch.size(); ++j) {
        if (r >= matrix.columns[j].size()) return NrError::internal("score_trees_rows column shorter than n_rows");
        scratch[j] = matrix.columns[j][r];
      }
      NR_ASSIGN_OR_RETURN(corr, correction_delta(scratch));
    }
    if (r >= out.size()) return NrError::internal("score_trees_rows row escaped out");
    out[r] = static_cast<float>(acc + corr);
  }
  return {};
}

Result<std::vector<float>> MultiClassModel::predict_raw(const data::BinnedMatrix& matrix) const {
  const std::size_t n_rows = matrix.n_rows;
  const std::size_t k_classes = classes.size();
  NR_ASSIGN_OR_RETURN(const std::size_t total,
                      util::checked_mul(n_rows, k_classes, "multiclass raw score size overflows usize"));
  NR_ASSIGN_OR_RETURN(std::vector<float> out, util::try_alloc<float>(total, "multiclass raw scores"));
  NR_ASSIGN_OR_RETURN(std::vector<float> scratch, util::try_alloc<float>(n_rows, "multiclass class scores"));
  if (k_classes == 0) return out;
  // All classes share class 0's grids and provenance.
  NR_TRY(classes[0].validate_binned_matrix(matrix));
  for (std::size_t i = 0; i < k_classes; ++i) {
    NR_TRY(classes[i].score_trees_prevalidated(matrix, std::nullopt, scratch));
    for (std::size_t j = 0; j < n_rows; ++j) out[j * k_classes + i] = scratch[j];
  }
  return out;
}

Result<std::vector<float>> MultiClassModel::predict_proba(const data::BinnedMatrix& matrix) const {
  NR_ASSIGN_OR_RETURN(std::vector<float> p, predict_raw(matrix));
  const std::size_t k_classes = classes.size();
  if (k_classes == 0 || matrix.n_rows == 0) return p;
  const float uniform = 1.0f / static_cast<float>(k_classes);
  for (std::size_t j = 0; j < matrix.n_rows; ++j) {
    float* row = p.data() + j * k_classes;
    // The row maximum ignores NaN; with no finite maximum the shift is 0.
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < k_classes; ++k) m = std::fmax(m, row[k]);
    if (!std::isfinite(m)) m = 0.0f;
    float s = 0.0f;
    for (std::size_t k = 0; k < k_classes; ++k) {
      row[k] = std::exp(loss::clamp_keep_nan(row[k] - m, -30.0f, 30.0f));
      s += row[k];
    }
    // The clamp keeps every term >= exp(-30), so only a NaN makes s unusable.
    if (s > 0.0f && std::isfinite(s)) {
      for (std::size_t k = 0; k < k_classes; ++k) row[k] /= s;
    } else {
      for (std::size_t k = 0; k < k_classes; ++k) row[k] = uniform;
    }
  }
  return p;
}

}  // namespace norva::engine
