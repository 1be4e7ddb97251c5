#pragma once
// The JSON writer: appends text to one growable buffer through begin/end of
// objects and arrays, member keys and scalar values, keeping the layout.
//
// Pretty layout (two spaces per level; every member and every element on a
// line of its own; empty containers as {} and []):
//
//   {
//     "f0": 0.0,
//     "leaves": [
//       1.0,
//       -1.0
//     ],
//     "trees": []
//   }
//
// Compact layout: the same tokens with no whitespace at all.
//
// Only the innermost container's "has a member" flag is kept: a container
// that closes is itself a member of its parent, so the parent's flag is set
// whenever control returns to it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norva::serialize {

class JsonWriter {
 public:
  enum class Layout : std::uint8_t { Pretty, Compact };

  explicit JsonWriter(Layout layout = Layout::Pretty) : layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  /// Starts a member of the innermost object; the next value is its value.
  void key(std::string_view name);

  void value_null();
  void value_bool(bool v);
  void value_uint(std::uint64_t v);
  void value_int(std::int64_t v);
  /// Shortest round-trip text at f32 width; null when not finite.
  void value_f32(float v);
  /// Shortest round-trip text at f64 width; null when not finite.
  void value_f64(double v);
  void value_string(std::string_view v);

  /// The text written so far.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  // Separator, line break and indentation before a value (array element or
  // top-level value); nothing after a key.
  void before_value();
  void before_entry();
  void newline_indent();
  void write_escaped(std::string_view s);

  Layout layout_;
  std::string out_;
  std::size_t level_ = 0;
  bool has_member_ = false;
  bool after_key_ = false;
};

}  // namespace norva::serialize
