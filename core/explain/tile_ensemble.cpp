/*
 * Evaluates a model's trees and its correction over a tile of points. make decides once whether
 * the compiled scoring bank can be used, and the later calls never change that choice. When it
 * can't be used, add_trees walks each point with lookup instead. add_trees and correction fill
 * caller arrays for points 0 .. n-1. They report the first failure into the shared StageFault
 * under the absolute point index first + i.
 */
#include "core/explain/tile_ensemble.hpp"

#include <algorithm>

#include "core/engine/mod/correction.hpp"

namespace norva::explain {
namespace {

static_assert(kTilePoints <= scoring::kTreeBlock, "a tile is summed by one call of the tree kernel");

// The kernel reads 2^depth leaves from the compiled tree, for a depth that
// must be the number of splits lookup walks, on axes inside the row.
bool kernel_takes(const engine::Model& model, std::size_t n_axes) {
  for (const engine::WeightedTree& wt : model.trees) {
    const engine::ObliviousTree& tree = wt.tree;
    const std::size_t depth = tree.splits.size();
    if (depth < 1 || depth > scoring::kMaxLevels || tree.depth != depth) return false;
    if (tree.leaves.size() < (std::size_t{1} << depth)) return false;
    for (const engine::Split& s : tree.splits) {
      if (s.axis >= n_axes) return false;
    }
  }
  return true;
}

}  // namespace

Result<TileEnsemble> TileEnsemble::make(const engine::Model& model, std::size_t n_axes) {
  TileEnsemble e;
  e.model_ = &model;
  if (kernel_takes(model, n_axes)) {
    Result<scoring::ScoringBank> bank = scoring::ScoringBank::from_model(model);
    // A failed compile or row-width check is not an error: compiled_ stays empty and add_trees
    // falls back to lookup.
    if (bank.ok() && bank->check_row_width(n_axes).ok()) e.compiled_.emplace(std::move(bank).value());
  }
  return e;
}

std::size_t TileEnsemble::add_trees(PointTile& tile, std::size_t n, double* acc, double* acc2, std::uint64_t first,
                                    StageFault& fault) const {
  if (compiled_) {
    if (acc2 != nullptr) {
      scoring::add_tree_sums(*compiled_, tile.bin_columns(), n, acc, acc2);
    } else {
      scoring::add_tree_sums(*compiled_, tile.bin_columns(), n, acc);
    }
    return n;
  }
  // Trees are added per point in model order so each sum matches lookup's. On a failing lookup,
  // points before i are complete, while acc[i] (and acc2[i]) already hold the trees added before
  // the failing one.
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const std::uint8_t> row = tile.bin_row(i);
    for (const engine::WeightedTree& wt : model_->trees) {
      const Result<float> leaf = wt.tree.lookup(row);
      if (!leaf.ok()) {
        fault.offer(first + i, leaf.error());
        return i;
      }
      const double x = static_cast<double>(*leaf) * static_cast<double>(wt.weight);
      acc[i] += x;
      if (acc2 != nullptr) acc2[i] += x;
    }
  }
  return n;
}

std::size_t TileEnsemble::correction(const PointTile& tile, std::size_t n, double* corr, std::uint64_t first,
                                     StageFault& fault) const {
  if (!model_->correction) {
    std::fill_n(corr, n, 0.0);
    return n;
  }
  const std::uint8_t* const* cols = tile.bin_columns();
  for (std::size_t i = 0; i < n; ++i) {
    const Result<double> c = engine::correction_sum(*model_->correction, tile.n_axes(),
                                                    [&](std::uint32_t axis) { return cols[axis][i]; });
    if (!c.ok()) {
      fault.offer(first + i, c.error());
      return i;
    }
    corr[i] = *c;
  }
  return n;
}

}  // namespace norva::explain
