#pragma once
// Checked size arithmetic and fallible allocation. Overflow and allocation
// failures are internal errors with a label naming the check or the buffer.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"

namespace norva::util {

/// a × b, or the internal error `label` on overflow.
template <class T>
Result<T> checked_mul(T a, T b, std::string_view label) {
  T out{};
  if (__builtin_mul_overflow(a, b, &out)) return NrError::internal(std::string(label));
  return out;
}

/// a + b, or the internal error `label` on overflow.
template <class T>
Result<T> checked_add(T a, T b, std::string_view label) {
  T out{};
  if (__builtin_add_overflow(a, b, &out)) return NrError::internal(std::string(label));
  return out;
}

/// Runs a growing vector operation, turning a failed allocation into
/// "{label} allocation failed".
template <class Grow>
Status try_grow(std::string_view label, Grow&& grow) {
  try {
    grow();
  } catch (const std::bad_alloc&) {
    return NrError::internal(fmt::format("{} allocation failed", label));
  } catch (const std::length_error&) {
    return NrError::internal(fmt::format("{} allocation failed", label));
  }
  return {};
}

/// Reserve capacity fallibly.
template <class T>
Status try_reserve(std::vector<T>& v, std::size_t n, std::string_view label) {
  return try_grow(label, [&] { v.reserve(n); });
}

/// Resize fallibly (new elements value-initialised).
template <class T>
Status try_resize(std::vector<T>& v, std::size_t n, std::string_view label) {
  return try_grow(label, [&] { v.resize(n); });
}

/// A vector of n copies of `fill`, or "{label} allocation failed".
template <class T>
Result<std::vector<T>> try_alloc(std::size_t n, std::string_view label, const T& fill = T{}) {
  std::vector<T> v;
  NR_TRY(try_grow(label, [&] { v.assign(n, fill); }));
  return v;
}

/// Checked element read: the internal error `label` when i is out of range.
template <class T>
Result<T> at(const std::vector<T>& v, std::size_t i, std::string_view label) {
  if (i >= v.size()) return NrError::internal(std::string(label));
  return v[i];
}

}  // namespace norva::util
