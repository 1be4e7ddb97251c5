#pragma once
// Dropout (DART) rounds: which trees sit out a round, the rescaling of the
// dropped trees and the weight of the new one, and the raw scores after the
// round.
//
// Tree i of round t is dropped when drop_rate > u, with z the draw key of
// (t, i) under the dropout purpose (draw_hash.hpp) and
//
//   u = ((z >> 11) + 1) * 2^-53            in (0, 1], so a rate of 0 drops nothing.
//
// With k >= 1 trees dropped and normalisation on, each dropped weight is
// multiplied by f32(k) / f32(k + 1) and the new tree gets 1 / f32(k + 1), both
// in f32; otherwise the new tree gets 1.0 and no weight changes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/boosters/booster_config.hpp"
#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::engine::boost {

/// One flag per tree (true = dropped in round t); empty without dropout settings.
Result<std::vector<bool>> dart_drop_mask(const std::optional<boosters::DartSpec>& dart, std::uint64_t seed,
                                         std::uint32_t t, std::size_t n_trees);

/// Rescales the dropped trees' weights and returns the new tree's weight.
/// No weight changes unless every rescaled weight is finite.
Result<float> apply_dart_normalization(std::vector<WeightedTree>& trees, const std::vector<bool>& drop_mask,
                                       bool normalize);

/// For every row: f32(f64(working[r]) + the weighted leaves of the dropped
/// trees in list order + the new tree's weighted leaf), each term
/// f64(leaf) * f64(weight). Takes the working scores over and returns them.
Result<std::vector<float>> raw_plus_dart_round(std::vector<float> working, const data::BinnedMatrix& matrix,
                                               std::span<const WeightedTree> trees,
                                               const std::vector<bool>& drop_mask, const ObliviousTree& new_tree,
                                               float new_weight);

}  // namespace norva::engine::boost
