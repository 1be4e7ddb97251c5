/*
 * Runs the dropout side of a boosting round in three calls made in order. dart_drop_mask draws one
 * hashed flag per existing tree. apply_dart_normalization then rescales the dropped trees' weights
 * in place and returns the new tree's weight. raw_plus_dart_round adds the rescaled dropped trees
 * and the new tree back onto working scores that left the dropped trees out. The third call reads
 * the weights the second one wrote, so the order cannot change.
 */
#include "core/engine/boost/loop/dart.hpp"

#include <cmath>
#include <limits>

#include "core/engine/boost/sample/draw_hash.hpp"
#include "core/engine/boost/loop/tree_walk.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine::boost {
namespace {


}  // namespace

Result<std::vector<bool>> dart_drop_mask(const std::optional<boosters::DartSpec>& dart, std::uint64_t seed,
                                         std::uint32_t t, std::size_t n_trees) {
  // Without dropout settings the mask is empty rather than n_trees false flags.
  if (!dart) return std::vector<bool>{};
  // Tree counts beyond the u32 range are refused before any allocation or draw.
  if (n_trees > std::numeric_limits<std::uint32_t>::max()) {
    return NrError::invalid_input("DART supports at most u32::MAX trees");
  }
  NR_ASSIGN_OR_RETURN(std::vector<bool> mask, util::try_alloc<bool>(n_trees, "DART mask"));
  const double rate = static_cast<double>(dart->drop_rate);
  // Each draw is keyed on (t, i) under this purpose-mixed base, so a given seed, round and tree
  // index always give the same flag.
  const std::uint64_t base = seed ^ kDropoutPurpose;
  for (std::size_t i = 0; i < n_trees; ++i) {
    const std::uint64_t z = draw_key(base, t, i);
    // 53 bits plus one: u lies in (0, 1], unlike the [0, 1) draws of sampling.
    const double u = static_cast<double>((z >> 11) + 1) * 0x1.0p-53;
    // Since u > 0, a rate of 0 drops nothing. A rate of 0.25 drops a tree when u < 0.25. A rate of
    // 1 drops every tree except when u comes out exactly 1.
    mask[i] = rate > u;
  }
  return mask;
}

Result<float> apply_dart_normalization(std::vector<WeightedTree>& trees, const std::vector<bool>& drop_mask,
                                       bool normalize) {
  if (drop_mask.size() != trees.size()) {
    return NrError::shape_mismatch("DART normalization mask length does not match tree count");
  }
  std::uint64_t k = 0;
  for (const bool d : drop_mask) k += d ? 1 : 0;
  // Returning 1.0 means the new tree enters at full weight and no existing weight is touched.
  if (!normalize || k == 0) return 1.0f;
  const float kf = static_cast<float>(k);
  const float kp1 = static_cast<float>(k + 1);
  // With k = 3 dropped, scale = 3/4 = 0.75 and the new tree's weight is 1/4 = 0.25, both computed
  // in f32.
  const float scale = kf / kp1;
  // Every new weight is checked before any is written.
  for (std::size_t j = 0; j < trees.size(); ++j) {
    // This pass only checks; a non-finite product fails the call while every weight is still
    // unchanged.
    if (drop_mask[j] && !std::isfinite(trees[j].weight * scale)) {
      return NrError::invalid_input("DART normalized alpha is not finite");
    }
  }
  for (std::size_t j = 0; j < trees.size(); ++j) {
    if (drop_mask[j]) trees[j].weight = trees[j].weight * scale;
  }
  return 1.0f / kp1;
}

Result<std::vector<float>> raw_plus_dart_round(std::vector<float> working, const data::BinnedMatrix& matrix,
                                               std::span<const WeightedTree> trees,
                                               const std::vector<bool>& drop_mask, const ObliviousTree& new_tree,
                                               float new_weight) {
  if (drop_mask.size() != trees.size()) {
    return NrError::shape_mismatch("DART drop mask length does not match tree count");
  }
  // The working vector has one score per row, so every walk below covers the same n rows.
  const std::size_t n = working.size();
  // The dropped trees in list order, then the new tree.
  std::vector<WeightedWalk> added;
  NR_TRY(util::try_reserve(added, trees.size() + 1, "DART round trees"));
  for (std::size_t j = 0; j < trees.size(); ++j) {
    if (!drop_mask[j]) continue;
    // Each dropped tree is walked with its already rescaled weight, because normalisation runs
    // before this call.
    NR_ASSIGN_OR_RETURN(TreeWalk walk, prepare_walk_all(trees[j].tree, matrix, n));
    added.push_back({walk, static_cast<double>(trees[j].weight)});
  }
  NR_ASSIGN_OR_RETURN(TreeWalk walk, prepare_walk_all(new_tree, matrix, n));
  added.push_back({walk, static_cast<double>(new_weight)});
  // Each chunk reads and writes only its own rows, so rows can be processed in parallel. The first
  // failing chunk's error is returned.
  NR_TRY(util::map_row_chunks(n, util::kParallelRows, [&](std::size_t begin, std::size_t end) -> Status {
    for (std::size_t r = begin; r < end; ++r) {
      // Every term is summed in f64 and the total is rounded to f32 once. The order (dropped trees
      // in list order, then the new tree) fixes the result bit for bit.
      double s = static_cast<double>(working[r]);
      for (const WeightedWalk& t : added) s += static_cast<double>(t.walk.value(r)) * t.weight;
      // A sum outside the f32 range fails the whole call and no vector is returned.
      if (!util::within_f32(s)) {
        return NrError::invalid_input("DART incremental raw is not finite/representable as f32");
      }
      working[r] = static_cast<float>(s);
    }
    return {};
  }));
  return working;
}

}  // namespace norva::engine::boost
