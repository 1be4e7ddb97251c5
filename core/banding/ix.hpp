#pragma once
// Checked indexing of banding's own lists and the level schedule.
//
// Every index fault in banding data is the internal error
// "banding: {label} index out of range": the data is built by the banding
// run itself, so a fault is a program error, never bad input.
//
// Level schedule: resolution level l of an axis uses its first K(l) master
// cuts, K = 1, 2, 3, 5, 7, 11, 15, 23, 31, 47, 63, 95, 127, 191, all.

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "core/banding/banded.hpp"
#include "core/error/error.hpp"

namespace norva::banding {

/// Levels run 0..kLevelLimit - 1.
inline constexpr std::uint8_t kLevelLimit = 15;
inline constexpr std::array<std::uint64_t, kLevelLimit> kLevelCuts = {
    1, 2, 3, 5, 7, 11, 15, 23, 31, 47, 63, 95, 127, 191, std::numeric_limits<std::uint64_t>::max()};

/// K(level), or the index error "schedule state" for a level above 14.
inline Result<std::uint64_t> level_cuts(std::uint8_t level) {
  if (level >= kLevelLimit) return index_error("schedule state");
  return kLevelCuts[level];
}

/// A copy of v[i].
template <class T>
Result<T> ix(const std::vector<T>& v, std::size_t i, std::string_view label) {
  if (i >= v.size()) return index_error(label);
  return v[i];
}

/// v[i] for change.
template <class T>
Result<T*> ix_mut(std::vector<T>& v, std::size_t i, std::string_view label) {
  if (i >= v.size()) return index_error(label);
  return &v[i];
}

/// v[i] for reading.
template <class T>
Result<const T*> ix_ref(const std::vector<T>& v, std::size_t i, std::string_view label) {
  if (i >= v.size()) return index_error(label);
  return &v[i];
}

}  // namespace norva::banding
