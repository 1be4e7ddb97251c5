/*
 * Splits a keep-set into kept and dropped supports. Shares come from clamped variances, anchors
 * are chosen from the keep-set itself, and each support is kept when some anchor holds all of its
 * ids.
 */
#include "core/prune/low_share.hpp"

#include <algorithm>
#include <map>

namespace norva::prune {
namespace {

// max(v, 0) with NaN read as 0.
double clamped(double v) { return v > 0.0 ? v : 0.0; }

// True when every id of `inner` is an id of `outer` (the empty set lies inside any set).
bool lies_inside(const explain::FeatureSet& inner, const explain::FeatureSet& outer) {
  return std::all_of(inner.ids().begin(), inner.ids().end(), [&](FeatureId id) { return outer.contains(id); });
}

}  // namespace

LowShareSplit drop_low_share(std::span<const explain::FeatureSet> keep,
                             std::span<const std::pair<explain::FeatureSet, double>> variances,
                             bool prune_main_effects, double min_share) {
  LowShareSplit out;
  double total = 0.0;
  for (const auto& [u, v] : variances) total += clamped(v);
  // The negated comparisons also catch NaN, so a NaN min_share or a NaN total keeps everything.
  if (!(min_share > 0.0) || !(total > 0.0)) {
    out.kept.assign(keep.begin(), keep.end());
    return out;
  }

  std::map<explain::FeatureSet, double> share;
  for (const auto& [u, v] : variances) share[u] = clamped(v) / total;  // a later entry overwrites
  const auto share_of = [&](const explain::FeatureSet& u) {
    const auto it = share.find(u);
    // A support missing from the variance list has share 0.
    return it == share.end() ? 0.0 : it->second;
  };

  std::vector<explain::FeatureSet> anchors;
  for (const explain::FeatureSet& s : keep) {
    // A qualifying support is its own anchor, so it is always kept. Example: pair {a,b} has share
    // 0.3, min_share is 0.1 and {a} has share 0.01; {a} is kept because it lies inside {a,b}.
    if ((s.order() == 1 && !prune_main_effects) || share_of(s) >= min_share) anchors.push_back(s);
  }
  for (const explain::FeatureSet& s : keep) {
    const bool inside =
        std::any_of(anchors.begin(), anchors.end(), [&](const explain::FeatureSet& a) { return lies_inside(s, a); });
    (inside ? out.kept : out.dropped).push_back(s);
  }
  return out;
}

}  // namespace norva::prune
