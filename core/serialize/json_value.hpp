#pragma once
// An in-memory JSON value: null, bool, unsigned integer, number, string,
// array or object. Objects keep their members ordered by key (ascending byte
// order) whatever the insertion order, so a tree written out lists every
// object's keys sorted. Used where several records are combined into one
// document before writing.
//
//   JsonValue v = JsonValue::object();
//   v.set("tables", JsonValue::array());
//   v.set("f0", JsonValue::number(0.5));
//   v.write(w);                      // {"f0": 0.5, "tables": []}

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/serialize/json_writer.hpp"

namespace norva::serialize {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;  // ascending keys, no repeats

  JsonValue() = default;  // null
  static JsonValue null() { return {}; }
  static JsonValue boolean(bool v) { return JsonValue(Data(v)); }
  static JsonValue uint(std::uint64_t v) { return JsonValue(Data(v)); }
  /// A number written in its shortest f64 form; null when not finite.
  static JsonValue number(double v);
  static JsonValue string(std::string v) { return JsonValue(Data(std::move(v))); }
  static JsonValue array() { return JsonValue(Data(Array{})); }
  static JsonValue object() { return JsonValue(Data(Object{})); }

  bool is_null() const { return std::holds_alternative<std::monostate>(data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }

  /// Appends to an array (no effect on any other kind).
  void push(JsonValue v);
  /// Inserts or replaces a member of an object (no effect on any other kind).
  void set(std::string_view key, JsonValue v);
  /// The member's value, or nullptr.
  const JsonValue* get(std::string_view key) const;

  /// Writes the tree in the writer's layout, objects in key order.
  void write(JsonWriter& w) const;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  using Data = std::variant<std::monostate, bool, std::uint64_t, double, std::string, Array, Object>;
  explicit JsonValue(Data d) : data_(std::move(d)) {}
  Data data_;
};

/// The tree as one text in the given layout.
std::string json_value_text(const JsonValue& v, JsonWriter::Layout layout);

}  // namespace norva::serialize
