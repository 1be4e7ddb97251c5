/*
 * Builds JSON text in one string with three pieces of state: the nesting depth, whether the
 * innermost container already has an entry, and whether a key is waiting for its value. Each value
 * first calls before_value, which either consumes the pending key or adds a comma and, in pretty
 * layout, a line break and indentation. Callers must balance begin and end calls and put a key
 * before each object member's value, because the writer does not check this.
 */
#include "core/serialize/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "core/serialize/json_number.hpp"

namespace norva::serialize {

// Two spaces per level, so depth 2 gives a newline then four spaces; the end_* calls decrement
// level_ before calling this, so a closing bracket lines up with its opener.
void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * level_, ' ');
}

// A comma only after the container's first entry; setting the flag here makes the next entry get
// one.
void JsonWriter::before_entry() {
  if (has_member_) out_.push_back(',');
  if (layout_ == Layout::Pretty) newline_indent();
  has_member_ = true;
}

// A value right after its key takes no separator; a value at depth 0 (the top level) takes none
// either.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (level_ > 0) before_entry();
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  ++level_;
  // The flag is reset for the new container; the parent's flag is restored to true when this
  // container closes.
  has_member_ = false;
}

void JsonWriter::end_object() {
  --level_;
  // An empty container keeps its flag false, so no line break is added and it prints as {} even in
  // pretty layout.
  if (has_member_ && layout_ == Layout::Pretty) newline_indent();
  out_.push_back('}');
  // The closed container counts as a member of its parent, so the parent's next entry gets its
  // comma.
  has_member_ = true;
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  ++level_;
  has_member_ = false;
}

void JsonWriter::end_array() {
  --level_;
  if (has_member_ && layout_ == Layout::Pretty) newline_indent();
  out_.push_back(']');
  has_member_ = true;
}

void JsonWriter::key(std::string_view name) {
  // The separator and indentation come before the key, not the value; the after_key_ flag then
  // stops the value from adding a second one, giving {"a":1,"b":2} in compact layout.
  before_entry();
  write_escaped(name);
  out_.push_back(':');
  if (layout_ == Layout::Pretty) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::value_null() {
  before_value();
  out_.append("null");
}

void JsonWriter::value_bool(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

void JsonWriter::value_uint(std::uint64_t v) {
  before_value();
  // 24 bytes hold any 64-bit integer in decimal (at most 20 digits plus a sign), so to_chars
  // always fits.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::value_int(std::int64_t v) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::value_f32(float v) {
  before_value();
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(v)) {
    out_.append("null");
    return;
  }
  char buf[kFloatTextCap];
  out_.append(buf, format_json_f32(v, buf));
}

void JsonWriter::value_f64(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_.append("null");
    return;
  }
  char buf[kFloatTextCap];
  out_.append(buf, format_json_f64(v, buf));
}

void JsonWriter::value_string(std::string_view v) {
  before_value();
  write_escaped(v);
}

// Quote and backslash escaped, the five short control escapes, other bytes
// below 32 as \u00xx; every other byte (127, '/', non-ASCII) copied as is.
void JsonWriter::write_escaped(std::string_view s) {
  // run marks where the pending unescaped bytes start, and they are copied in one append. For a"b:
  // "a" is copied, then \" is written, run becomes 2, and the closing append copies "b".
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\t': out_.append("\\t"); break;
      case '\n': out_.append("\\n"); break;
      case '\f': out_.append("\\f"); break;
      case '\r': out_.append("\\r"); break;
      default:
        out_.append("\\u00");
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 15]);
    }
  }
  out_.append(s.data() + run, s.size() - run);
  out_.push_back('"');
}

}  // namespace norva::serialize
