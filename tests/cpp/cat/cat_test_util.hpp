#pragma once
// Small shared pieces of the categorical tests: special floats, optional
// float spans and label views over owned strings.

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norva::cat::test {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

using Floats = std::vector<float>;
using Opt = std::optional<std::span<const float>>;

/// Views of the labels, as the fitting functions take them.
inline std::vector<std::string_view> views(const std::vector<std::string>& s) { return {s.begin(), s.end()}; }

}  // namespace norva::cat::test
