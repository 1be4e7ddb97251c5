#pragma once
// Number text for messages: the shortest decimal digits that read back to the
// same value in the value's own width, laid out positionally (never with an
// exponent): "1", "0.0000001", "NaN", "inf", "-inf", "-0".

#include <fmt/format.h>

#include <string>

namespace norva::util {

std::string num_text(float v);
std::string num_text(double v);

/// Exponent form: shortest mantissa digits, "e", the exponent without "+" or
/// zero padding ("1e0", "1.5e-7", "NaN", "inf").
std::string exp_text(float v);
std::string exp_text(double v);

/// Wrapper that makes `fmt::format("{}", num(x))` print `num_text(x)`;
/// a float keeps its f32 width.
struct Num {
  double value;
  bool is_f32;
};
inline Num num(float v) { return {static_cast<double>(v), true}; }
inline Num num(double v) { return {v, false}; }

/// Same for the exponent form.
struct ExpNum {
  double value;
  bool is_f32;
};
inline ExpNum exp_num(float v) { return {static_cast<double>(v), true}; }
inline ExpNum exp_num(double v) { return {v, false}; }

}  // namespace norva::util

template <>
struct fmt::formatter<norva::util::Num> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(const norva::util::Num& n, Ctx& ctx) const {
    std::string s = n.is_f32 ? norva::util::num_text(static_cast<float>(n.value)) : norva::util::num_text(n.value);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(s), ctx);
  }
};

template <>
struct fmt::formatter<norva::util::ExpNum> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(const norva::util::ExpNum& n, Ctx& ctx) const {
    std::string s = n.is_f32 ? norva::util::exp_text(static_cast<float>(n.value)) : norva::util::exp_text(n.value);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(s), ctx);
  }
};
