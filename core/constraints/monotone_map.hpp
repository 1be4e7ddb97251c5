#pragma once
// The monotone map of a fit: directions keyed "f" + decimal index, ordered
// by key text (so "f10" sorts before "f2"). Before categorical channel
// expansion the index is the raw feature's; after it, the binned axis's.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "core/constraints/mono_sign.hpp"
#include "core/error/error.hpp"

namespace norva::constraints {

using MonotoneMap = std::map<std::string, MonoSign>;

/// The key of feature or axis `index`: "f7".
std::string monotone_key(std::size_t index);

/// One entry per raw feature: 1 non-decreasing, -1 non-increasing, 0 none.
/// The length is checked before any value.
Result<MonotoneMap> build_monotone_map(std::optional<std::span<const std::int8_t>> monotone, std::size_t n_features);

}  // namespace norva::constraints
