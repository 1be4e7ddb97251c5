/*
 * Validates a gated leaf-step cap: the collapse threshold must lie strictly inside (0, 1) and the
 * capped step must be finite and positive, and only the first failing field is reported.
 */
#include "core/loss/gated_delta_step.hpp"

#include <fmt/format.h>

#include "core/util/float.hpp"
#include "core/util/num_text.hpp"

namespace norva::loss {

Status GatedDeltaStep::validate(const GatedDeltaStep& step) {
  // Both ends open: a zero of either sign and 1 are refused.
  const float t = step.collapse_threshold;
  // The negated form also refuses NaN, which fails every comparison.
  if (!(util::finite_pos(t) && t < 1.0f)) {
    return NrError::invalid_config(
        fmt::format("max_delta_step_gated collapse_threshold must be finite and in (0, 1), got {}", util::num(t)));
  }
  const float c = step.capped_step;
  if (!util::finite_pos(c)) {
    return NrError::invalid_config(
        fmt::format("max_delta_step_gated capped_step must be finite and > 0, got {}", util::num(c)));
  }
  return {};
}

}  // namespace norva::loss
