/*
 * Exercises the low-level pull reader directly. The cases cover syntax errors with their line and
 * column, decoding of string escapes, the nesting limit, skipping of very deep values, and number
 * conversion checked against the target type. `read_nested` walks arrays through
 * `enter_array`/`array_next` down to f64 leaves, so the reader's depth budget is what stops it.
 * `skip_message` skips one value and then requires `finish`. Unlike the record-reader tests, the
 * expected messages here keep their " at line L column C" suffix, because position is the thing
 * under test.
 */
#include "core/serialize/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include <string>
#include <vector>

#include "core/serialize/json_number.hpp"

namespace norva::serialize {
namespace {

// Reads nested arrays through the counted containers, down to a number.
Status read_nested(JsonReader& r) {
  // Anything that is not an array is read as f64. `enter_array` reports whether a first element
  // exists, and `array_next` reports whether another follows; false means the closing bracket was
  // consumed.
  if (r.peek() != JsonReader::Next::Array) {
    auto v = r.read_f64();
    if (!v.ok()) return std::move(v).error();
    return {};
  }
  NR_ASSIGN_OR_RETURN(bool more, r.enter_array());
  while (more) {
    NR_TRY(read_nested(r));
    NR_ASSIGN_OR_RETURN(more, r.array_next());
  }
  return {};
}

// The message of reading `text` as one skipped value followed by the end.
std::string skip_message(const std::string& text) {
  // `finish` runs only after a successful skip, so a skip error is reported first. Success maps to
  // "ok".
  JsonReader r(text);
  Status s = r.skip_value();
  if (s.ok()) s = r.finish();
  return s.ok() ? std::string("ok") : s.error().message();
}

// Columns count from 1 within the line, and an empty input reports column 0. "[1 2]" fails at
// column 4, where the 2 sits, and "[1, 2] [3]" at column 8, the second opening bracket. A
// byte-order mark and a form feed are not taken as whitespace. Leading zeros, a lone minus, an
// empty fraction or exponent, `+` and NaN are all rejected. Malformed or out-of-range UTF-8 fails
// inside the string.
TEST(JsonReaderTest, SyntaxFailuresCarryLineAndColumn) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1, 2]\n", "ok"},
      {"[1, 2] [3]", "trailing characters at line 1 column 8"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"\f[]", "expected value at line 1 column 1"},
      {"[1,\n\n  2,]", "trailing comma at line 3 column 5"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"[tru", "EOF while parsing a value at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"[+1]", "expected value at line 1 column 2"},
      {"[NaN]", "expected value at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\\ud83d\\ude00 \\u00e9 \\/\"", "ok"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "ok"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(skip_message(c.text), c.message) << c.text;
}

TEST(JsonReaderTest, StringsDecodeTheirEscapes) {
  JsonReader r("\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\ud83d\\ude00\\u0000z\"");
  auto s = r.read_string();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(*s, std::string("a\"\\/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80", 16) + std::string(1, '\0') + "z");
}

// 127 levels pass, and the 128th '[' fails at column 128. The wide case puts two sibling branches
// of 127 levels each (outer array plus 126) under one array. It passes only because depth is given
// back when each branch closes.
TEST(JsonReaderTest, NestingBudgetAllows127Levels) {
  for (const int depth : {127, 128}) {
    const std::string text = std::string(depth, '[') + "1" + std::string(depth, ']');
    JsonReader r(text);
    const Status s = read_nested(r);
    if (depth == 127) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), "recursion limit exceeded at line 1 column 128");
    }
  }
  // Objects count alike, and levels come back when a container closes.
  const std::string wide = "[" + std::string(126, '[') + std::string(126, ']') + "," + std::string(126, '[') +
                           std::string(126, ']') + "]";
  JsonReader r(wide);
  EXPECT_TRUE(read_nested(r).ok());
}

// `skip_value` gets through a million levels, far beyond the 127-level budget that stops
// `read_nested`. The depth of skipped values is therefore not held to that limit.
TEST(JsonReaderTest, SkipsAMillionNestedLevelsIteratively) {
  const std::size_t depth = 1000000;
  std::string text = "{\"x\": ";
  text.append(depth, '[');
  text.append("{\"k\": [1, \"s\", null, true, {}]}");
  text.append(depth, ']');
  text.append("}");
  JsonReader r(text);
  // `enter_object` and `object_next` report whether a member follows, so after the single key the
  // next call returns false.
  ASSERT_TRUE(r.enter_object().value());
  ASSERT_EQ(r.object_key().value(), "x");
  const Status s = r.skip_value();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(r.object_next().value());
  EXPECT_TRUE(r.finish().ok());

  // A broken skipped value still fails at its place.
  std::string broken(depth, '[');
  // One closing bracket short: 1,000,000 + 999,999 = 1,999,999 characters, and the end-of-input
  // error reports column 1999999, the last character.
  broken.append(depth - 1, ']');
  EXPECT_EQ(skip_message(broken), "EOF while parsing a list at line 1 column 1999999");
}

// Integers are bounded by the maximum passed to `read_uint`, and the type name goes into the
// message. Rejections cover -0, an exponent even when the value is whole (1e3 shows as 1000.0), a
// string, a boolean and a container. 1e400 fails as out of range before any type check. For f32,
// 1e39 overflows while f64 takes it, and tiny values go to 0.0 or -0.0.
TEST(JsonReaderTest, NumbersByTargetType) {
  struct Case {
    std::string text;
    const char* type;  // u8, u32, u64, f32, f64
    const char* result;
  };
  const Case cases[] = {
      {"255", "u8", "255"},
      {"256", "u8", "invalid value: integer `256`, expected u8 at line 1 column 1"},
      {"-1", "u32", "invalid value: integer `-1`, expected u32 at line 1 column 1"},
      {"-0", "u32", "invalid value: integer `-0`, expected u32 at line 1 column 1"},
      {"1.5", "u32", "invalid type: floating point `1.5`, expected u32 at line 1 column 1"},
      {"1e3", "u32", "invalid type: floating point `1000.0`, expected u32 at line 1 column 1"},
      {"1e400", "u32", "number out of range at line 1 column 1"},
      {"4294967296", "u32", "invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
      {"18446744073709551615", "u64", "18446744073709551615"},
      {"18446744073709551616", "u64", "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 1"},
      {" \"7\"", "u32", "invalid type: string \"7\", expected u32 at line 1 column 2"},
      {"true", "u8", "invalid type: boolean `true`, expected u8 at line 1 column 1"},
      {"[]", "u8", "invalid type: sequence, expected u8 at line 1 column 1"},
      {"{}", "u8", "invalid type: map, expected u8 at line 1 column 1"},
      {"3", "f32", "3.0"},
      {"-0", "f32", "-0.0"},
      {"1e39", "f32", "number out of range at line 1 column 1"},
      {"1e39", "f64", "1e+39"},
      {"1e-60", "f32", "0.0"},
      {"-1e-400", "f64", "-0.0"},
      {"null", "f32", "invalid type: null, expected f32 at line 1 column 1"},
      {"null", "f64", "invalid type: null, expected f64 at line 1 column 1"},
  };
  for (const Case& c : cases) {
    JsonReader r(c.text);
    const std::string type = c.type;
    std::string got;
    // Records either the value rendered through `show` or the full error message with its
    // position, for comparison with `result`.
    auto text_of = [&](const auto& res, auto show) {
      got = res.ok() ? show(*res) : res.error().message();
    };
    if (type == "u8") text_of(r.read_uint(255, "u8"), [](auto v) { return std::to_string(v); });
    if (type == "u32") text_of(r.read_uint(4294967295u, "u32"), [](auto v) { return std::to_string(v); });
    if (type == "u64") text_of(r.read_uint(UINT64_MAX, "u64"), [](auto v) { return std::to_string(v); });
    if (type == "f32") text_of(r.read_f32(), [](float v) { return json_float_text(v); });
    if (type == "f64") text_of(r.read_f64(), [](double v) { return json_float_text(v); });
    EXPECT_EQ(got, c.result) << c.text << " as " << c.type;
  }
}

}  // namespace
}  // namespace norva::serialize
