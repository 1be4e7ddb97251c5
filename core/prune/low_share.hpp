#pragma once
// Thinning a chosen keep-set by variance share, without breaking its
// hierarchy: a support stays when it lies inside an anchor, an anchor being a
// support that carries at least `min_share` of the total variance (or, while
// main effects are sticky, any main effect). A kept pair therefore keeps its
// main effects and a kept triple its pairs, whatever their own shares.
//
//   total    = sum over the variance list of max(v, 0)   (NaN counts 0)
//   share(u) = max(v_u, 0) / total                       (last entry of u wins)
//   s kept  <=>  some anchor holds every id of s

#include <span>
#include <utility>
#include <vector>

#include "core/explain/feature_set.hpp"

namespace norva::prune {

/// The keep-set split in two; together they hold every entry once, each
/// list in keep-set order.
struct LowShareSplit {
  std::vector<explain::FeatureSet> kept;
  std::vector<explain::FeatureSet> dropped;
};

/// Splits `keep` by the variance shares of `variances`. A `min_share` that is
/// not above 0, or a total variance that is not above 0, keeps everything.
/// Never fails.
LowShareSplit drop_low_share(std::span<const explain::FeatureSet> keep,
                             std::span<const std::pair<explain::FeatureSet, double>> variances,
                             bool prune_main_effects, double min_share);

}  // namespace norva::prune
