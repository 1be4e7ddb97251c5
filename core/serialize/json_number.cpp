#include "core/serialize/json_number.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

namespace norva::serialize {
namespace {

// Positional layout range of the decimal exponent per width.
struct Layout {
  int min_exp;
  int max_exp;
};
constexpr Layout kF32Layout{-6, 12};
constexpr Layout kF64Layout{-5, 15};

// Lays out the shortest digits of a finite non-zero magnitude. `sci` is the
// scientific text of std::to_chars (d[.ddd]e±XX), which gives the shortest
// digits that round-trip in the value's own width and, among those, the
// nearest to the exact value.
std::size_t lay_out(std::string_view sci, Layout layout, char* out) {
  char digits[kFloatTextCap];
  std::size_t n = 0;
  std::size_t i = 0;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int e = 0;
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), e);

  std::size_t len = 0;
  auto put = [&](char c) { out[len++] = c; };
  const int ni = static_cast<int>(n);
  if (e >= layout.min_exp && e <= layout.max_exp) {
    if (e < 0) {
      put('0');
      put('.');
      for (int k = 0; k < -e - 1; ++k) put('0');
      for (std::size_t k = 0; k < n; ++k) put(digits[k]);
    } else if (ni <= e + 1) {
      for (std::size_t k = 0; k < n; ++k) put(digits[k]);
      for (int k = 0; k < e + 1 - ni; ++k) put('0');
      put('.');
      put('0');
    } else {
      for (int k = 0; k < ni; ++k) {
        if (k == e + 1) put('.');
        put(digits[k]);
      }
    }
  } else {
    put(digits[0]);
    if (n > 1) {
      put('.');
      for (std::size_t k = 1; k < n; ++k) put(digits[k]);
    }
    put('e');
    put(e >= 0 ? '+' : '-');
    const auto r = std::to_chars(out + len, out + kFloatTextCap, e >= 0 ? e : -e);
    len = static_cast<std::size_t>(r.ptr - out);
  }
  return len;
}

template <class F>
std::size_t format_float(F v, Layout layout, char* out) {
  std::size_t len = 0;
  if (std::signbit(v)) {
    out[len++] = '-';
    v = -v;
  }
  if (v == F(0)) {
    std::memcpy(out + len, "0.0", 3);
    return len + 3;
  }
  char sci[kFloatTextCap];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  return len + lay_out(std::string_view(sci, static_cast<std::size_t>(r.ptr - sci)), layout, out + len);
}

// Whether a number text whose conversion fell out of range is tiny (below
// the smallest subnormal) rather than huge: the decimal exponent of its first
// significant digit is negative. The text has at least one non-zero digit,
// since zero with any exponent converts.
bool is_tiny(std::string_view text) {
  std::size_t i = text[0] == '-' ? 1 : 0;
  const std::size_t int_begin = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const std::size_t int_end = i;
  std::int64_t lead = 0;  // decimal exponent of the first significant digit, before the explicit one
  std::size_t j = int_begin;
  while (j < int_end && text[j] == '0') ++j;
  if (j < int_end) {
    lead = static_cast<std::int64_t>(int_end - j) - 1;
  } else if (i < text.size() && text[i] == '.') {
    ++i;
    std::int64_t t = 1;
    while (i < text.size() && text[i] == '0') ++i, ++t;
    lead = -t;
  }
  while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  std::int64_t exp = 0;
  if (i < text.size()) {
    ++i;
    bool neg = false;
    if (text[i] == '+' || text[i] == '-') neg = text[i++] == '-';
    constexpr std::int64_t kCap = std::int64_t{1} << 40;  // saturate: only the sign of the sum matters
    for (; i < text.size(); ++i) exp = std::min<std::int64_t>(exp * 10 + (text[i] - '0'), kCap);
    if (neg) exp = -exp;
  }
  return lead + exp < 0;
}

template <class F>
std::optional<F> parse_float(std::string_view text) {
  F v{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc{}) return v;
  if (!is_tiny(text)) return std::nullopt;
  return text[0] == '-' ? -F(0) : F(0);
}

}  // namespace

std::size_t format_json_f32(float v, char* out) { return format_float(v, kF32Layout, out); }
std::size_t format_json_f64(double v, char* out) { return format_float(v, kF64Layout, out); }

std::string json_float_text(double v) {
  char buf[kFloatTextCap];
  return std::string(buf, format_json_f64(v, buf));
}

std::optional<float> parse_json_f32(std::string_view text) { return parse_float<float>(text); }
std::optional<double> parse_json_f64(std::string_view text) { return parse_float<double>(text); }

std::optional<std::uint64_t> parse_json_digits(std::string_view digits, std::uint64_t max) {
  std::uint64_t v = 0;
  for (const char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace norva::serialize
