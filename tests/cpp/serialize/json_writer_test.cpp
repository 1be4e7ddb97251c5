/*
 * Checks JsonWriter, which turns a sequence of begin/end, key and value calls into text. The same
 * sequence gives an indented layout by default and a single-line one with Layout::Compact. String
 * escaping and non-finite numbers follow fixed rules.
 */
#include "core/serialize/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace norva::serialize {
namespace {

// Covers a scalar, empty containers, and an array holding a float, an object and a bool, so
// separators and indentation are checked at each nesting level.
void write_sample(JsonWriter& w) {
  w.begin_object();
  w.key("a");
  w.value_uint(1);
  w.key("empty_list");
  w.begin_array();
  w.end_array();
  w.key("empty_map");
  w.begin_object();
  w.end_object();
  w.key("list");
  w.begin_array();
  w.value_f32(1.0f);
  w.begin_object();
  w.key("x");
  w.value_null();
  w.end_object();
  w.value_bool(false);
  w.end_array();
  w.key("z");
  w.value_string("s");
  w.end_object();
}

TEST(JsonWriterTest, PrettyAndCompactLayouts) {
  JsonWriter pretty;
  write_sample(pretty);
  EXPECT_EQ(pretty.text(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n"
            "    1.0,\n"
            "    {\n"
            "      \"x\": null\n"
            "    },\n"
            "    false\n"
            "  ],\n"
            "  \"z\": \"s\"\n"
            "}");
  JsonWriter compact(JsonWriter::Layout::Compact);
  write_sample(compact);
  EXPECT_EQ(compact.text(), R"({"a":1,"empty_list":[],"empty_map":{},"list":[1.0,{"x":null},false],"z":"s"})");
}

TEST(JsonWriterTest, StringEscapesAndNonFiniteNumbers) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.begin_array();
  w.value_string(std::string("\t\"\x01", 3));
  w.value_string("\\/\x7f\b\f\n\r\x1f\xc3\xa9");
  // NaN and both infinities, in either float width, write as null; negative zero keeps its sign as
  // -0.0.
  w.value_f32(std::numeric_limits<float>::quiet_NaN());
  w.value_f32(-std::numeric_limits<float>::infinity());
  w.value_f64(std::numeric_limits<double>::infinity());
  w.value_f64(-0.0);
  w.value_uint(18446744073709551615u);
  w.end_array();
  EXPECT_EQ(w.text(), "[\"\\t\\\"\\u0001\",\"\\\\/\x7f\\b\\f\\n\\r\\u001f\xc3\xa9\",null,null,null,-0.0,18446744073709551615]");
}

}  // namespace
}  // namespace norva::serialize
