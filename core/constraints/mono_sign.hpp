#pragma once
// Direction of a monotone constraint on one feature. A feature without a
// constraint has no entry in a fit's monotone map.

#include <cstdint>

namespace norva::constraints {

enum class MonoSign : std::uint8_t {
  NonDecreasing = 0,  ///< +1
  NonIncreasing = 1,  ///< -1
};

}  // namespace norva::constraints
