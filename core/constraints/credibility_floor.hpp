#pragma once
// The leaf credibility floor: the least evidence a leaf must carry, and the
// strength of smoothing leaf values towards their parents.

#include <cstdint>

#include "core/error/error.hpp"

namespace norva::constraints {

struct CredibilityFloor {
  std::uint32_t min_data_in_leaf = 0;
  float min_sum_hessian_in_leaf = 0.0f;
  float min_weight_sum_in_leaf = 0.0f;
  float path_smooth = 0.0f;

  /// Success, or the first float field that is not finite and >= 0 as an
  /// invalid-config error; `min_data_in_leaf` takes any value.
  Status validate() const;
};

}  // namespace norva::constraints
