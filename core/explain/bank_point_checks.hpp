#pragma once
// The check points of a purified bank, evaluated in one pass for every check
// that compares the ensemble with the bank point by point: reconstruction,
// three-way equality and, while the points are not sampled, the variance sum
// (its joint weights and scores). The trees are summed once per point for
// all of them.
//
// Each check keeps its own outcome: the lowest point at which one of its
// steps fails, in its own order of steps (point_tiles.hpp), so every check
// reports what it reports when run alone.

#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/check_points.hpp"
#include "core/explain/merged_grids.hpp"
#include "core/explain/point_pass.hpp"
#include "core/explain/table_bank.hpp"
#include "core/explain/weights.hpp"

namespace norva::explain {

class BankPointChecks {
 public:
  struct Wanted {
    bool reconstruction = false;
    bool three_way = false;
    const WeightCache* variance = nullptr;  // the reference weights of the variance check
    /// The ensemble's values at the raw accumulation's points: read when
    /// these are the same points with the same bins and no variance score is
    /// wanted from them.
    const EnsembleAtPoints* ensemble = nullptr;
  };

  /// Builds the model's merged grids, the gate features and the check points
  /// (an error of these is returned unchanged), then evaluates what is wanted.
  static Result<BankPointChecks> run(const engine::Model& model, const TableBank& bank, Wanted wanted);

  Status reconstruction() const;
  Status three_way() const;

  const MergedGrids& merged() const { return merged_; }
  std::span<const std::uint32_t> gate() const { return gate_; }
  /// More points than the cap: the variance check draws its own.
  bool sampled() const { return sampled_; }
  /// Points not sampled: the error of the first point whose joint weight or
  /// score cannot be formed; then the weight and score of every point.
  Status variance_points() const;
  std::span<const double> joint_weights() const { return pass_.omega; }
  std::span<const double> scores() const { return pass_.scores; }

 private:
  MergedGrids merged_;
  std::vector<std::uint32_t> gate_;
  bool sampled_ = false;
  StageFault spread_;  // an effect's feature outside the attributions: at point 0
  PointPassResult pass_;
};

}  // namespace norva::explain
