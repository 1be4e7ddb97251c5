#pragma once
// The gated leaf-step cap: once the leaf steps collapse below
// `collapse_threshold`, later leaf steps are capped at `capped_step`.

#include "core/error/error.hpp"

namespace norva::loss {

/// Gated step cap, fields in their persisted order.
struct GatedDeltaStep {
  float collapse_threshold = 0.0f;
  float capped_step = 0.0f;

  /// Success, or an invalid-configuration error naming the first bad field.
  static Status validate(const GatedDeltaStep& step);

  friend bool operator==(const GatedDeltaStep&, const GatedDeltaStep&) = default;
};

}  // namespace norva::loss
