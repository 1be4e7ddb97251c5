#pragma once
// Checked size arithmetic and fallible allocation. Overflow and allocation
// failures are internal errors with a label naming the check or the buffer.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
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

/// Runs an operation that allocates; false when an allocation inside it
/// failed. For best-effort work that drops what it cannot store.
template <class Op>
bool try_allocating(Op&& op) noexcept {
  try {
    op();
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

/// Runs a growing operation, returning `on_failure` when an allocation inside
/// it fails. `grow` returns void, or a Status that is passed on.
template <class Grow>
Status try_grow(NrError on_failure, Grow&& grow) {
  if constexpr (std::is_void_v<std::invoke_result_t<Grow&>>) {
    if (!try_allocating(grow)) return on_failure;
    return {};
  } else {
    Status st;
    if (!try_allocating([&] { st = grow(); })) return on_failure;
    return st;
  }
}

/// Runs a growing operation, turning a failed allocation into the internal
/// error "{label} allocation failed".
template <class Grow>
Status try_grow(std::string_view label, Grow&& grow) {
  if (!try_allocating(grow)) return NrError::internal(fmt::format("{} allocation failed", label));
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
