#pragma once
// Number text of the JSON documents.
//
// Writing: the shortest decimal digits that read back to the same value in
// the value's own width (an f32 is never widened first), laid out
// positionally for moderate exponents and in exponent form otherwise:
//
//   width  positional when the decimal exponent e of the first digit is in
//   f32    -6 <= e <= 12     1e12 -> 1000000000000.0   1e13 -> 1e+13
//   f64    -5 <= e <= 15     1e-5 -> 0.00001            1e-6 -> 1e-6
//
// Zero is "0.0", a set sign bit gives a leading "-" (so -0.0 is "-0.0"), and
// a value always shows a point or an exponent, so it never reads back as an
// integer. NaN and the infinities have no text; the writer puts null.
//
// Reading: the decimal text of a JSON number is converted straight to the
// target width, correctly rounded (std::from_chars, which ignores the locale).
// A magnitude beyond the width's finite range is refused; one too small for
// the width reads as zero of the number's sign.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norva::serialize {

/// Room for the longest text of either width.
inline constexpr std::size_t kFloatTextCap = 32;

/// Writes the text of a finite value into `out` (kFloatTextCap bytes) and
/// returns its length.
std::size_t format_json_f32(float v, char* out);
std::size_t format_json_f64(double v, char* out);

/// The text of a finite value as a string.
std::string json_float_text(double v);

/// The value of a JSON number text (grammar already checked), or nothing when
/// its magnitude is beyond the width's range.
std::optional<float> parse_json_f32(std::string_view text);
std::optional<double> parse_json_f64(std::string_view text);

/// The value of a run of decimal digits, or nothing above `max`.
std::optional<std::uint64_t> parse_json_digits(std::string_view digits, std::uint64_t max);

}  // namespace norva::serialize
