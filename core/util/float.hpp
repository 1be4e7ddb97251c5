#pragma once
// Floating-point helpers: the f64-to-f32 representability check, IEEE total
// order keys, and float-to-integer conversions that never hit undefined
// behaviour.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/error/error.hpp"

namespace norva::util {

/// The largest finite f32, widened.
inline constexpr double kF32Max = static_cast<double>(std::numeric_limits<float>::max());

/// True when x is finite and its rounding to f32 is finite (the general
/// "not a finite f32" rule).
inline bool fits_f32(double x) {
  // Round-to-nearest sends |x| >= FLT_MAX + half an ulp (2^128 - 2^103) to
  // infinity; anything below rounds to at most FLT_MAX.
  return std::isfinite(x) && std::fabs(x) < 0x1.ffffffp+127;
}

/// True when x is finite and |x| is at most the largest finite f32. Stricter
/// than fits_f32: a value just above FLT_MAX that would round down to it is
/// refused.
inline bool within_f32(double x) { return std::isfinite(x) && std::fabs(x) <= kF32Max; }

/// Settings checks: "finite and >= 0" accepts both zeros; "finite and > 0"
/// refuses both; NaN fails either.
template <class F>
bool finite_nonneg(F x) {
  return std::isfinite(x) && x >= F(0);
}
template <class F>
bool finite_pos(F x) {
  return std::isfinite(x) && x > F(0);
}

/// x as f32, or the invalid-input error "{what} is not finite/representable".
inline Result<float> to_f32_checked(double x, std::string_view what) {
  if (!fits_f32(x)) return NrError::invalid_input(std::string(what) + " is not finite/representable");
  return static_cast<float>(x);
}

/// Keys whose unsigned order is the IEEE 754 total order
/// (-NaN < -inf < ... < -0 < +0 < ... < inf < NaN).
inline std::uint32_t total_order_key(float v) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}
inline std::uint64_t total_order_key(double v) {
  const std::uint64_t b = std::bit_cast<std::uint64_t>(v);
  return (b & 0x8000000000000000ull) ? ~b : (b | 0x8000000000000000ull);
}

/// a < b in the IEEE total order.
inline bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }
inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

/// The integer value of a finite x when it lies in [lo, hi] after truncation,
/// else nothing (C++ leaves out-of-range conversions undefined).
template <class I>
std::optional<I> trunc_in_range(double x) {
  // Compare the truncated value: the bounds min and max + 1 are powers of two
  // (or 0), exact in f64, where min - 1 would round back to min for 64 bits.
  const double t = std::trunc(x);
  if (!(t >= static_cast<double>(std::numeric_limits<I>::min()) &&
        t < static_cast<double>(std::numeric_limits<I>::max()) + 1.0)) {
    return std::nullopt;
  }
  return static_cast<I>(t);
}

/// Saturating conversion: NaN gives 0, values beyond the range give the bound.
template <class I>
I saturating_cast(double x) {
  if (std::isnan(x)) return 0;
  if (x <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (x >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

}  // namespace norva::util
