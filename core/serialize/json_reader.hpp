#pragma once
// The strict JSON pull reader (RFC 8259: no comments, no trailing commas, no
// non-finite tokens) under every JSON record reader.
//
// The caller walks the text value by value: peek() names the kind of the next
// value, a typed read consumes exactly that value, containers are entered and
// stepped through without building any tree:
//
//   NR_ASSIGN_OR_RETURN(bool more, r.enter_array());   // '[' ... ']'
//   while (more) {
//     ... read one element ...
//     NR_ASSIGN_OR_RETURN(more, r.array_next());
//   }
//
// Failures are serialization errors carrying "{message} at line {} column {}".
// Lines count from 1 and columns count the bytes of the line consumed up to
// and including the offending byte: an empty text fails at line 1 column 0,
// a wrong byte at the start of line 3 at line 3 column 1. A line break can
// only stand in whitespace (strings refuse raw control bytes), so the line
// is tracked by the whitespace skipper alone.
//
// Nesting: a document may hold 127 levels of arrays and objects, itself
// included; opening the 128th fails with "recursion limit exceeded". Values
// that the records do not name are skipped without that budget, iteratively,
// in time linear in their length.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/serialize/json_error.hpp"

namespace norva::serialize {

class JsonReader {
 public:
  /// Levels a document starts with; opening a container with one left fails.
  static constexpr std::uint32_t kNestingBudget = 128;

  /// The kind of the next value, judged from its first byte.
  enum class Next : std::uint8_t { End, Null, True, False, Number, String, Array, Object, Invalid };

  explicit JsonReader(std::string_view text) : text_(text) {}

  /// Skips whitespace and names the next value.
  Next peek();

  /// Failure at the place reached (the bytes consumed so far).
  NrError fail(std::string_view message) const;
  /// Failure at the next non-whitespace byte, or at the end of the text.
  NrError fail_next(std::string_view message);
  /// "invalid type: {found}, expected {expected}" describing the next value
  /// (a scalar is read to describe it); a byte that starts no value fails with
  /// its syntax text instead.
  NrError invalid_type(std::string_view expected);

  /// null (where a unit variant's payload stands: expected text "unit").
  Status read_null();
  /// A boolean (expected text "a boolean").
  Result<bool> read_bool();
  /// Any JSON number, converted straight to f32 (expected text "f32").
  Result<float> read_f32();
  /// Any JSON number at f64 (expected text "f64").
  Result<double> read_f64();
  /// A JSON integer in 0..=max; `type_name` ("u8", "u32", ...) names the type.
  Result<std::uint64_t> read_uint(std::uint64_t max, std::string_view type_name);
  /// A string with its escapes decoded (expected text "a string").
  Result<std::string> read_string();

  /// At '[' (peeked): opens the array; true when an element follows.
  Result<bool> enter_array();
  /// After an element: true when another follows; false once ']' is consumed.
  Result<bool> array_next();
  /// At '{' (peeked): opens the object; true when a member follows.
  Result<bool> enter_object();
  /// The next member's key, escapes decoded, with its ':' consumed. The view
  /// lives until the next string is read.
  Result<std::string_view> object_key();
  /// After a member's value: true when another member follows; false once
  /// '}' is consumed.
  Result<bool> object_next();
  /// Closes an object that may hold one member only: '}' must follow, else
  /// "expected value".
  Status close_single_member_object();

  /// Reads and discards the next value, whatever its shape.
  Status skip_value();
  /// Only whitespace may remain.
  Status finish();

 private:
  void skip_ws();
  NrError fail_at(std::size_t consumed, std::string_view message) const;
  Status expect_literal(std::string_view word);
  // Scans a number from pos_; sets its text and whether it is a plain integer.
  Status scan_number(std::string_view& token, bool& integer);
  // Scans a string from its opening quote. Without escapes the view points
  // into the text, else into scratch_.
  Result<std::string_view> scan_string();
  Status decode_escape(std::string& out);
  Status check_utf8(std::size_t& i) const;
  Status skip_scalar();
  Status open_level();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::uint32_t levels_left_ = kNestingBudget;
  std::string scratch_;
};

}  // namespace norva::serialize
