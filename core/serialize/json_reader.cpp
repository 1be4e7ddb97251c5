/*
 * Implements the pull reader as a cursor pos_ over borrowed text, a line counter advanced only by
 * skip_ws, and a nesting budget levels_left_ that open_level spends and each consumed closing
 * bracket refunds. peek skips whitespace and classifies the next value by its first byte; a typed
 * read then scans exactly one value, and on a kind mismatch invalid_type consumes a scalar so it
 * can be named in the message. Strings without escapes come back as views into the text, others as
 * views into the shared scratch_ buffer, which the next escaped string overwrites. Every error
 * goes through fail_at, which turns a consumed-byte offset into line and column. skip_value walks
 * unnamed values with its own stack instead of the budget.
 */
#include "core/serialize/json_reader.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/serialize/json_number.hpp"
#include "core/serialize/json_writer.hpp"

namespace norva::serialize {
namespace {

// EOF messages are reported at the current position rather than one past it, since there is no
// offending byte to count.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a non-hex byte so that hex4 can report "invalid escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Emits 1 to 4 bytes by range. Example: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F)
// = 0xA9. Input comes from decode_escape, which is at most 0x10FFFF after pairing and never a lone
// surrogate.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A string shown in a message: its JSON text.
std::string quoted_json(std::string_view s) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.value_string(s);
  return w.take();
}

}  // namespace

// Only '\n' bumps line_; '\r' is plain whitespace, so CRLF is one line break. line_start_ is set
// just past the newline, which fail_at subtracts to get the column.
void JsonReader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '\n') {
      ++pos_;
      ++line_;
      line_start_ = pos_;
    } else {
      break;
    }
  }
}

// The column is consumed minus line_start_, so callers pass pos_ + 1 to count the offending byte:
// a bad first byte on a line gives column 1, an empty text gives column 0.
NrError JsonReader::fail_at(std::size_t consumed, std::string_view message) const {
  return serialization_error(JsonError{std::string(message), line_, consumed - line_start_});
}

NrError JsonReader::fail(std::string_view message) const { return fail_at(pos_, message); }

NrError JsonReader::fail_next(std::string_view message) {
  skip_ws();
  // At end of text no byte is counted, matching the EOF convention.
  return fail_at(pos_ < text_.size() ? pos_ + 1 : pos_, message);
}

// Only the first byte is judged: "nope" is still Null here, and the literal is verified later by
// expect_literal. A leading '+' or '.' gives Invalid.
JsonReader::Next JsonReader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return Next::End;
  switch (text_[pos_]) {
    case 'n': return Next::Null;
    case 't': return Next::True;
    case 'f': return Next::False;
    case '"': return Next::String;
    case '[': return Next::Array;
    case '{': return Next::Object;
    case '-': return Next::Number;
    default: return is_digit(text_[pos_]) ? Next::Number : Next::Invalid;
  }
}

// Compares byte by byte: "nul" at end of text fails as EOF, while "nulx" fails with the column on
// the 'x'.
Status JsonReader::expect_literal(std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (pos_ >= text_.size()) return fail_at(pos_, kEofValue);
    if (text_[pos_] != word[k]) return fail_at(pos_ + 1, "expected ident");
    ++pos_;
  }
  return {};
}

// number = [ "-" ] ( "0" / digit1-9 *digit ) [ "." 1*digit ] [ ( "e" / "E" ) [ "+" / "-" ] 1*digit ]
Status JsonReader::scan_number(std::string_view& token, bool& integer) {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  // At least one digit is required after '-', '.' or the exponent mark; a missing one fails at
  // that byte, or as EOF at end of text.
  auto digits = [&]() -> Status {
    if (pos_ >= n) return fail_at(pos_, kEofValue);
    if (!is_digit(text_[pos_])) return fail_at(pos_ + 1, kInvalidNumber);
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    return {};
  };
  integer = true;
  if (text_[pos_] == '-') ++pos_;
  // A lone leading zero is allowed, but "012" is refused at the '1'.
  if (pos_ < n && text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_])) return fail_at(pos_ + 1, kInvalidNumber);
  } else {
    NR_TRY(digits());
  }
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    integer = false;
    NR_TRY(digits());
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    integer = false;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    NR_TRY(digits());
  }
  token = text_.substr(start, pos_ - start);
  return {};
}

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above
// U+10FFFF. `i` is at a byte >= 0x80 and ends after the sequence.
Status JsonReader::check_utf8(std::size_t& i) const {
  const auto b0 = static_cast<unsigned char>(text_[i]);
  std::size_t len = 0;
  // lo/hi narrow the second byte: E0 needs A0..BF (no overlong forms), ED needs 80..9F (no
  // surrogates), F0 needs 90..BF, F4 needs 80..8F (nothing above U+10FFFF). Lead bytes 80..C1 and
  // F5..FF fail outright. Example: E0 9F 80 fails on its second byte.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return fail_at(i + 1, "invalid unicode code point");
  }
  for (std::size_t k = 1; k < len; ++k) {
    // A sequence cut off by the end of text is reported as EOF, not as a bad code point.
    if (i + k >= text_.size()) return fail_at(text_.size(), kEofString);
    const auto b = static_cast<unsigned char>(text_[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return fail_at(i + k + 1, "invalid unicode code point");
  }
  i += len;
  return {};
}

// After the backslash of an escape (pos_ at the escape letter).
Status JsonReader::decode_escape(std::string& out) {
  const std::size_t n = text_.size();
  if (pos_ >= n) return fail_at(pos_, kEofString);
  const char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return fail_at(pos_, "invalid escape");
  }
  auto hex4 = [&](std::uint32_t& v) -> Status {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= n) return fail_at(pos_, kEofString);
      const int h = hex_value(text_[pos_++]);
      if (h < 0) return fail_at(pos_, "invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return {};
  };
  std::uint32_t cp = 0;
  NR_TRY(hex4(cp));
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(pos_, "lone trailing surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // pos_ + 1 < n is checked first, so both the backslash and the 'u' are inside the text.
    if (pos_ + 1 >= n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      return fail_at(pos_, "lone leading surrogate in hex escape");
    }
    pos_ += 2;
    std::uint32_t low = 0;
    NR_TRY(hex4(low));
    if (low < 0xDC00 || low > 0xDFFF) return fail_at(pos_, "lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

// Precondition: pos_ at the opening quote. The first pass only validates; if the closing quote
// comes before any backslash, the result is a view into text_ with no copy. At the first backslash
// the prefix is copied into scratch_, and the second loop decodes the rest into it.
Result<std::string_view> JsonReader::scan_string() {
  const std::size_t n = text_.size();
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  bool escaped = false;
  for (;;) {
    if (pos_ >= n) return fail_at(n, kEofString);
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      break;
    }
    // Raw bytes below 0x20, newline included, are refused, which is why only skip_ws has to track
    // lines.
    if (c < 0x20) return fail_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80) {
      ++pos_;
    } else {
      NR_TRY(check_utf8(pos_));
    }
  }
  if (!escaped) {
    const std::string_view s = text_.substr(start, pos_ - start);
    ++pos_;
    return s;
  }
  // scratch_ is reused by every escaped string, so a view from an earlier call is overwritten
  // here.
  scratch_.assign(text_.data() + start, pos_ - start);
  for (;;) {
    if (pos_ >= n) return fail_at(n, kEofString);
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') break;
    if (c == '\\') {
      ++pos_;
      NR_TRY(decode_escape(scratch_));
    } else if (c < 0x20) {
      return fail_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    } else if (c < 0x80) {
      scratch_.push_back(static_cast<char>(c));
      ++pos_;
    } else {
      const std::size_t from = pos_;
      NR_TRY(check_utf8(pos_));
      scratch_.append(text_.data() + from, pos_ - from);
    }
  }
  ++pos_;
  return std::string_view(scratch_);
}

NrError JsonReader::invalid_type(std::string_view expected) {
  const Next next = peek();
  // Taken after peek has skipped whitespace, so the column points at the value's first byte.
  // Example: 7 where "a string" is expected gives "invalid type: integer `7`, expected a string".
  const std::size_t at = pos_ + 1;
  std::string found;
  switch (next) {
    case Next::End: return fail_at(pos_, kEofValue);
    case Next::Invalid: return fail_at(at, "expected value");
    case Next::Null:
      // A malformed literal reports its syntax error instead of a type error.
      if (Status s = expect_literal("null"); !s.ok()) return std::move(s).error();
      found = "null";
      break;
    case Next::True:
    case Next::False: {
      const bool v = next == Next::True;
      if (Status s = expect_literal(v ? "true" : "false"); !s.ok()) return std::move(s).error();
      found = v ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Next::Number: {
      std::string_view token;
      bool integer = false;
      if (Status s = scan_number(token, integer); !s.ok()) return std::move(s).error();
      if (integer) {
        found = fmt::format("integer `{}`", token);
      } else {
        const auto v = parse_json_f64(token);
        if (!v) return fail_at(at, "number out of range");
        found = fmt::format("floating point `{}`", json_float_text(*v));
      }
      break;
    }
    case Next::String: {
      auto s = scan_string();
      if (!s.ok()) return std::move(s).error();
      found = "string " + quoted_json(*s);
      break;
    }
    // Containers are named but not consumed; the reader is abandoned after this error anyway.
    case Next::Array: found = "sequence"; break;
    case Next::Object: found = "map"; break;
  }
  return fail_at(at, fmt::format("invalid type: {}, expected {}", found, expected));
}

Status JsonReader::read_null() {
  if (peek() != Next::Null) return invalid_type("unit");
  return expect_literal("null");
}

Result<bool> JsonReader::read_bool() {
  const Next next = peek();
  if (next == Next::True) {
    NR_TRY(expect_literal("true"));
    return true;
  }
  if (next == Next::False) {
    NR_TRY(expect_literal("false"));
    return false;
  }
  return invalid_type("a boolean");
}

Result<float> JsonReader::read_f32() {
  if (peek() != Next::Number) return invalid_type("f32");
  // Captured before scanning, so a conversion failure points at the number's first byte, not its
  // end.
  const std::size_t at = pos_ + 1;
  std::string_view token;
  bool integer = false;
  NR_TRY(scan_number(token, integer));
  const auto v = parse_json_f32(token);
  if (!v) return fail_at(at, "number out of range");
  return *v;
}

Result<double> JsonReader::read_f64() {
  if (peek() != Next::Number) return invalid_type("f64");
  const std::size_t at = pos_ + 1;
  std::string_view token;
  bool integer = false;
  NR_TRY(scan_number(token, integer));
  const auto v = parse_json_f64(token);
  if (!v) return fail_at(at, "number out of range");
  return *v;
}

// Fractions and exponents are a type error even when the value is whole: "2.0" or "1e3" for u8
// fails as floating point. An integer token that parse_json_digits does not accept against max
// fails as an invalid value naming the token.
Result<std::uint64_t> JsonReader::read_uint(std::uint64_t max, std::string_view type_name) {
  if (peek() != Next::Number) return invalid_type(type_name);
  const std::size_t at = pos_ + 1;
  std::string_view token;
  bool integer = false;
  NR_TRY(scan_number(token, integer));
  if (!integer) {
    const auto v = parse_json_f64(token);
    if (!v) return fail_at(at, "number out of range");
    return fail_at(at, fmt::format("invalid type: floating point `{}`, expected {}", json_float_text(*v), type_name));
  }
  // A minus sign, "-0" included, is out of every unsigned range.
  const auto v = token[0] == '-' ? std::nullopt : parse_json_digits(token, max);
  if (!v) return fail_at(at, fmt::format("invalid value: integer `{}`, expected {}", token, type_name));
  return *v;
}

Result<std::string> JsonReader::read_string() {
  if (peek() != Next::String) return invalid_type("a string");
  // The view may point into scratch_, so it is copied before any further string read can overwrite
  // it.
  NR_ASSIGN_OR_RETURN(std::string_view s, scan_string());
  return std::string(s);
}

// levels_left_ starts at kNestingBudget (128) and refusing at 1 means at most 127 containers are
// open. It consumes the opener, which the caller must have peeked.
Status JsonReader::open_level() {
  if (levels_left_ <= 1) return fail_at(pos_ + 1, "recursion limit exceeded");
  --levels_left_;
  ++pos_;
  return {};
}

// An empty array refunds its level at once; otherwise the level stays spent until array_next
// consumes ']'.
Result<bool> JsonReader::enter_array() {
  NR_TRY(open_level());
  skip_ws();
  if (pos_ >= text_.size()) return fail_at(pos_, kEofList);
  if (text_[pos_] == ']') {
    ++pos_;
    ++levels_left_;
    return false;
  }
  return true;
}

Result<bool> JsonReader::array_next() {
  skip_ws();
  if (pos_ >= text_.size()) return fail_at(pos_, kEofList);
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    ++levels_left_;
    return false;
  }
  if (c != ',') return fail_at(pos_ + 1, "expected `,` or `]`");
  ++pos_;
  skip_ws();
  // Checked here, after the comma, so "[1,]" fails at the ']' and the caller never starts reading
  // an element that is not there.
  if (pos_ < text_.size() && text_[pos_] == ']') return fail_at(pos_ + 1, "trailing comma");
  return true;
}

Result<bool> JsonReader::enter_object() {
  NR_TRY(open_level());
  skip_ws();
  if (pos_ >= text_.size()) return fail_at(pos_, kEofObject);
  if (text_[pos_] == '}') {
    ++pos_;
    ++levels_left_;
    return false;
  }
  return true;
}

// Only the key and ':' are consumed; the value is left to the caller. If the value is an escaped
// string, reading it overwrites a key view that points into scratch_.
Result<std::string_view> JsonReader::object_key() {
  skip_ws();
  if (pos_ >= text_.size()) return fail_at(pos_, kEofObject);
  if (text_[pos_] != '"') return fail_at(pos_ + 1, "key must be a string");
  NR_ASSIGN_OR_RETURN(std::string_view key, scan_string());
  skip_ws();
  if (pos_ >= text_.size()) return fail_at(pos_, kEofObject);
  if (text_[pos_] != ':') return fail_at(pos_ + 1, "expected `:`");
  ++pos_;
  return key;
}

Result<bool> JsonReader::object_next() {
  skip_ws();
  if (pos_ >= text_.size()) return fail_at(pos_, kEofObject);
  const char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    ++levels_left_;
    return false;
  }
  if (c != ',') return fail_at(pos_ + 1, "expected `,` or `}`");
  ++pos_;
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == '}') return fail_at(pos_ + 1, "trailing comma");
  return true;
}

// On success the level is refunded as in object_next. A ',' or the end of text fails as "expected
// value" at the next non-whitespace byte.
Status JsonReader::close_single_member_object() {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    ++levels_left_;
    return {};
  }
  return fail_next("expected value");
}

// Arrays and objects fall to the default arm; skip_value handles them before it calls this.
Status JsonReader::skip_scalar() {
  switch (peek()) {
    case Next::End: return fail_at(pos_, kEofValue);
    case Next::Null: return expect_literal("null");
    case Next::True: return expect_literal("true");
    case Next::False: return expect_literal("false");
    case Next::Number: {
      std::string_view token;
      bool integer = false;
      return scan_number(token, integer);
    }
    case Next::String: {
      auto s = scan_string();
      if (!s.ok()) return std::move(s).error();
      return {};
    }
    default: return fail_at(pos_ + 1, "expected value");
  }
}

// An explicit stack of open containers (one byte each) instead of recursion,
// so that any depth is skipped in linear time and constant native stack.
Status JsonReader::skip_value() {
  // levels_left_ is left untouched, so skipped depth is unlimited. Example "[[1],{}]": push '[',
  // push '[', skip 1, pop at ']', take ',', consume "{}" without pushing, pop at ']', empty so
  // return.
  std::vector<char> open;  // '[' or '{' per open container
  for (;;) {
    // Here a value is due.
    const Next next = peek();
    if (next == Next::Array || next == Next::Object) {
      const char opener = text_[pos_++];
      const char closer = opener == '[' ? ']' : '}';
      skip_ws();
      if (pos_ >= text_.size()) return fail_at(pos_, opener == '[' ? kEofList : kEofObject);
      if (text_[pos_] == closer) {
        ++pos_;
      } else {
        open.push_back(opener);
        // After entering a non-empty object, the first key is consumed so the loop faces a value
        // again.
        if (opener == '{') NR_TRY(object_key());
        continue;
      }
    } else {
      NR_TRY(skip_scalar());
    }
    // A value ended: close containers until one has a further entry.
    for (;;) {
      if (open.empty()) return {};
      const bool in_array = open.back() == '[';
      skip_ws();
      if (pos_ >= text_.size()) return fail_at(pos_, in_array ? kEofList : kEofObject);
      const char c = text_[pos_];
      if (c == (in_array ? ']' : '}')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c != ',') return fail_at(pos_ + 1, in_array ? "expected `,` or `]`" : "expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == (in_array ? ']' : '}')) return fail_at(pos_ + 1, "trailing comma");
      // After a comma in an object the next key and colon are consumed, keeping the rule that a
      // value is due at the top of the loop.
      if (!in_array) NR_TRY(object_key());
      break;
    }
  }
}

// Called after the top-level value; any non-whitespace byte left fails with its column counted.
Status JsonReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return fail_at(pos_ + 1, "trailing characters");
  return {};
}

}  // namespace norva::serialize
