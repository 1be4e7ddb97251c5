/*
 * Checks a channel's settings in a fixed order (the leakage scheme's own parameter, then
 * target_borders, min_data_per_group and a Fixed smoothing strength) and returns the first failure
 * as an invalid-configuration error, or an empty Status when all pass.
 */
#include "core/cat/types.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/util/float.hpp"
#include "core/util/num_text.hpp"

namespace norva::cat {
Status TsConfig::validate() const {
  // Only the parameter of the active scheme is checked, so n_perms under KFold or k under Ordered
  // is never looked at.
  switch (leakage.tag) {
    case LeakageScheme::Tag::Ordered:
      if (leakage.n_perms == 0) return NrError::invalid_config("Ordered target statistics require n_perms > 0");
      break;
    case LeakageScheme::Tag::KFold:
      if (leakage.k < 2) {
        return NrError::invalid_config(fmt::format("KFold target statistics require k >= 2, got {}", leakage.k));
      }
      break;
    case LeakageScheme::Tag::LeaveOneOut:
      break;
  }
  if (target_borders == 0) return NrError::invalid_config("target_borders must be > 0");
  if (!util::finite_nonneg(min_data_per_group)) {
    return NrError::invalid_config(
        fmt::format("min_data_per_group must be finite and >= 0, got {}", util::num(min_data_per_group)));
  }
  // An Auto strength carries no m to check, so only a Fixed one is tested.
  if (smooth.tag == Smooth::Tag::Fixed && !util::finite_nonneg(smooth.m)) {
    return NrError::invalid_config(fmt::format("Smooth::Fixed m must be finite and >= 0, got {}", util::num(smooth.m)));
  }
  return {};
}

}  // namespace norva::cat
