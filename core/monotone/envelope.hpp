#pragma once
// The partner envelope of a family: per step, the smallest sum of its
// members' steps over every setting of the partner features. Members that
// share no partner feature (different components) are minimised apart:
//
//   envelope[k] = Σ over components of  min over settings of Σ members' step k
//
// A component is enumerated exactly while the look-ups stay bounded; beyond
// that, or with a member measured only by a bound, it adds the sum of its
// members' floors (a lower bound) and the envelope is no longer exact.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"
#include "core/monotone/family.hpp"

namespace norva::monotone {

struct Envelope {
  std::vector<double> values;  // one per step
  bool exact = true;
};

Result<Envelope> envelope(std::uint64_t n_steps, std::span<const Steps> members);

/// The family's worst step: min over k of main step k + envelope k (+inf
/// without steps), with the envelope's exactness.
struct Worst {
  double worst = 0.0;
  bool exact = true;
};
Result<Worst> family_worst(const Family& family, const explain::TableBank& bank);

}  // namespace norva::monotone
