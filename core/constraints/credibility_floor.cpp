/*
 * Checks the three float fields of CredibilityFloor in a fixed order and returns an error for the
 * first one that is not finite and non-negative.
 */
#include "core/constraints/credibility_floor.hpp"

#include <fmt/format.h>

#include "core/util/float.hpp"
#include "core/util/num_text.hpp"

namespace norva::constraints {

Status CredibilityFloor::validate() const {
  // This order decides which field the error names when several fields fail.
  const struct {
    const char* name;
    float value;
  } fields[] = {
      {"min_sum_hessian_in_leaf", min_sum_hessian_in_leaf},
      {"min_weight_sum_in_leaf", min_weight_sum_in_leaf},
      {"path_smooth", path_smooth},
  };
  for (const auto& f : fields) {
    if (!util::finite_nonneg(f.value)) {
      return NrError::invalid_config(
          fmt::format("CredibilityFloor.{} must be finite and >= 0, got {}", f.name, util::num(f.value)));
    }
  }
  return {};
}

}  // namespace norva::constraints
