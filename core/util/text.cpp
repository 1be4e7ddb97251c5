/*
 * Trims, lower-cases and quotes option texts by walking them one UTF-8 code point at a time.
 * decode_at is the single decoder: trim calls it forwards from the start and backwards from the
 * end, and debug_quoted calls it to choose between escaping and copying each code point. A
 * malformed byte decodes as U+FFFD with length 1, so every loop moves on by at least one byte and
 * stops at the text's end.
 */
#include "core/util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace norva::util {
namespace {

struct CodePoint {
  char32_t value;
  std::size_t len;  // bytes taken from the text
};

constexpr char32_t kInvalid = 0xFFFD;

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point that starts at byte i; a malformed sequence yields
// kInvalid for one byte.
CodePoint decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // ASCII takes one byte. Lead bytes 0xC0, 0xC1 and 0xF5 upwards fall to the invalid branch,
  // because they could only begin overlong or out-of-range sequences.
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  // A sequence cut short by the end of the text is refused before any continuation byte is read,
  // so a trailing lead byte never reads past `s`.
  if (s.size() - i < len) return {kInvalid, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!continuation(b)) return {kInvalid, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms: E0 80 80 decodes to 0, which is below 0x800, so only its first
  // byte is consumed, as U+FFFD.
  if (cp < min || cp > 0x10FFFF) return {kInvalid, 1};
  return {cp, len};
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const CodePoint cp = decode_at(s, begin);
    if (!is_space(cp.value)) break;
    begin += cp.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Back to the lead byte of the last code point (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && continuation(static_cast<unsigned char>(s[start]))) --start;
    const CodePoint cp = decode_at(s, start);
    // If the lead byte found does not decode to exactly the bytes up to `end` (a stray
    // continuation byte or a malformed tail), trimming stops there and never splits a sequence.
    if (start + cp.len != end || !is_space(cp.value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// trim returns a view into `s`, and ascii_lower makes the owned copy.
std::string normalise_option(std::string_view s) { return ascii_lower(trim(s)); }

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint cp = decode_at(s, i);
    const char32_t c = cp.value;
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == 0) out += "\\0";
    else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else out.append(s.substr(i, cp.len));
    i += cp.len;
  }
  out += '"';
  return out;
}

// The comparison is exact and bytewise, so "Fast" matches "fast" only after normalise_option.
bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

}  // namespace norva::util
