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

/// A vector of n value-initialised elements, or "{label} allocation failed".
template <class T>
Result<std::vector<T>> try_alloc(std::size_t n, std::string_view label, const T& fill = T{}) {
  try {
    return std::vector<T>(n, fill);
  } catch (const std::bad_alloc&) {
    return NrError::internal(fmt::format("{} allocation failed", label));
  } catch (const std::length_error&) {
    return NrError::internal(fmt::format("{} allocation failed", label));
  }
}

/// Reserve capacity fallibly.
template <class T>
Status try_reserve(std::vector<T>& v, std::size_t n, std::string_view label) {
  try {
    v.reserve(n);
  } catch (const std::bad_alloc&) {
    return NrError::internal(fmt::format("{} allocation failed", label));
  } catch (const std::length_error&) {
    return NrError::internal(fmt::format("{} allocation failed", label));
  }
  return {};
}

/// Checked element read: the internal error `label` when i is out of range.
template <class T>
Result<T> at(const std::vector<T>& v, std::size_t i, std::string_view label) {
  if (i >= v.size()) return NrError::internal(std::string(label));
  return v[i];
}

}  // namespace norva::util
