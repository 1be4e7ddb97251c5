/*
 * Turns floats and doubles into message text. `decompose` splits a finite value into its sign, its
 * shortest round-trip digits and its decimal exponent, using std::to_chars in scientific form.
 * `positional` and `exponent_form` then lay those digits out. NaN and infinities are caught by
 * `special` before any split. The float overloads keep f32 width, so their digits are the shortest
 * for a float.
 */
#include "core/util/num_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace norva::util {
namespace {

// Shortest round-trip digits and decimal exponent of a finite value:
// |v| = d0.d1d2... × 10^exp. `digits` holds d0 d1 d2 ... without the point.
struct Decimal {
  bool negative;
  std::string digits;
  int exp;
};

template <class T>
Decimal decompose(T v) {
  char buf[64];
  // Scientific to_chars gives the shortest digits that read back to v, such as "1.5e-07" for
  // 1.5e-7f. 64 bytes holds the form of any double.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d{false, {}, 0};
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const auto e_pos = text.find('e');
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') d.digits.push_back(c);
  }
  // atoi accepts the sign and leading zeros, so "-07" gives -7.
  d.exp = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  return d;
}

template <class T>
bool special(T v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    // Negative zero passes through and keeps its sign from decompose, giving "-0".
    out = v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

template <class T>
std::string positional(T v) {
  std::string out;
  if (special(v, out)) return out;
  const Decimal d = decompose(v);
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.exp >= 0) {
    // int_len digits precede the point: digits "15" with exp 2 give int_len 3 and "150".
    const int int_len = d.exp + 1;
    if (n <= int_len) {
      out += d.digits;
      out.append(static_cast<std::size_t>(int_len - n), '0');
    } else {
      out.append(d.digits, 0, static_cast<std::size_t>(int_len));
      out.push_back('.');
      out.append(d.digits, static_cast<std::size_t>(int_len));
    }
  } else {
    out += "0.";
    // With exp -7, the text is "0.", then six zeros, then the digits: "0.00000015".
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out += d.digits;
  }
  return out;
}

template <class T>
std::string exponent_form(T v) {
  std::string out;
  if (special(v, out)) return out;
  const Decimal d = decompose(v);
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out += std::to_string(d.exp);
  return out;
}

}  // namespace

std::string num_text(float v) { return positional(v); }
std::string num_text(double v) { return positional(v); }
std::string exp_text(float v) { return exponent_form(v); }
std::string exp_text(double v) { return exponent_form(v); }

}  // namespace norva::util
