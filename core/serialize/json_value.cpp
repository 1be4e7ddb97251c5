/*
 * Implements the JSON value tree's number construction, array append, sorted object insert, member
 * lookup and recursive writing. Objects stay sorted because set inserts at the lower_bound
 * position, so write emits keys in order without sorting at write time.
 */
#include "core/serialize/json_value.hpp"

#include <algorithm>
#include <cmath>

namespace norva::serialize {

// NaN and infinities become null, so a non-finite number never reaches the writer as a number.
JsonValue JsonValue::number(double v) { return std::isfinite(v) ? JsonValue(Data(v)) : JsonValue(); }

void JsonValue::push(JsonValue v) {
  if (Array* a = std::get_if<Array>(&data_)) a->push_back(std::move(v));
}

void JsonValue::set(std::string_view key, JsonValue v) {
  Object* o = std::get_if<Object>(&data_);
  if (o == nullptr) return;
  // The binary search relies on every insert going through here and keeping ascending keys; for
  // example, setting "f0" on an object holding only "tables" inserts it before "tables".
  const auto it = std::lower_bound(o->begin(), o->end(), key,
                                   [](const auto& member, std::string_view k) { return member.first < k; });
  if (it != o->end() && it->first == key) {
    it->second = std::move(v);
  } else {
    o->emplace(it, std::string(key), std::move(v));
  }
}

const JsonValue* JsonValue::get(std::string_view key) const {
  const Object* o = as_object();
  if (o == nullptr) return nullptr;
  // The lookup is a linear scan; because keys are unique, it finds the same member a binary search
  // would.
  for (const auto& [k, v] : *o) {
    if (k == key) return &v;
  }
  return nullptr;
}

void JsonValue::write(JsonWriter& w) const {
  struct Visit {
    JsonWriter& w;
    void operator()(std::monostate) const { w.value_null(); }
    void operator()(bool v) const { w.value_bool(v); }
    void operator()(std::uint64_t v) const { w.value_uint(v); }
    void operator()(double v) const { w.value_f64(v); }
    void operator()(const std::string& v) const { w.value_string(v); }
    void operator()(const Array& a) const {
      w.begin_array();
      for (const JsonValue& e : a) e.write(w);
      w.end_array();
    }
    void operator()(const Object& o) const {
      w.begin_object();
      for (const auto& [k, v] : o) {
        w.key(k);
        v.write(w);
      }
      w.end_object();
    }
  };
  // Arrays and objects recurse through JsonValue::write, so nesting depth is bounded only by the
  // tree itself.
  std::visit(Visit{w}, data_);
}

std::string json_value_text(const JsonValue& v, JsonWriter::Layout layout) {
  JsonWriter w(layout);
  v.write(w);
  return w.take();
}

}  // namespace norva::serialize
