#pragma once
// What a monotone repair measured and changed, one entry per constraint.

#include <cstdint>
#include <string>
#include <vector>

#include "core/data/ids.hpp"

namespace norva::monotone {

struct FeatureReport {
  FeatureId feature{};
  std::int8_t sign = 1;  // +1 increasing, -1 decreasing
  /// Supports holding the feature, main effect included, lexicographic.
  std::vector<std::vector<std::uint32_t>> tables;
  std::string certificate = "exact";  // "bound" when the initial envelope was a bound
  double worst_step_before = 0.0;
  double worst_step_after = 0.0;
  double main_change = 0.0;
  /// Interaction tables clipped on behalf of this feature, ascending table index.
  std::vector<std::vector<std::uint32_t>> clipped;
  double clip_change = 0.0;
};

struct MonotoneReport {
  std::vector<FeatureReport> features;
  /// True exactly when the bank came back unchanged.
  bool certified = true;
};

}  // namespace norva::monotone
