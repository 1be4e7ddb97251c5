#pragma once
// The boosted model evaluated on tiles of check points: its trees through
// the compiled tree kernel that serving uses, and its correction point by
// point. Each point's tree sum is that of ObliviousTree::lookup walked in
// model order,
//
//   acc = start;  acc += f64(leaf_t) × f64(weight_t),  t in model order
//
// bit for bit. A model whose trees the kernel cannot take as they are (a
// tree whose depth, leaf table or split axes disagree, which validation
// refuses) is walked point by point with lookup itself, so its errors and
// where they arise are kept.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/point_tiles.hpp"
#include "core/scoring/tree_bank.hpp"

namespace norva::explain {

class TileEnsemble {
 public:
  /// The model's trees for bin rows of n_axes axes.
  static Result<TileEnsemble> make(const engine::Model& model, std::size_t n_axes);

  /// Adds every tree to acc[i] (and acc2[i] when given) for points 0 .. n-1
  /// of the tile. A tree that fails at a point fails the stage there (point
  /// first + i); returns the points before the first failure.
  std::size_t add_trees(PointTile& tile, std::size_t n, double* acc, double* acc2, std::uint64_t first,
                        StageFault& fault) const;

  /// corr[i] = the model's correction at point i (0.0 without a correction
  /// bank); stops at the first failing point as add_trees does.
  std::size_t correction(const PointTile& tile, std::size_t n, double* corr, std::uint64_t first,
                         StageFault& fault) const;

 private:
  const engine::Model* model_ = nullptr;
  std::optional<scoring::ScoringBank> compiled_;  // absent: walk with lookup
};

}  // namespace norva::explain
