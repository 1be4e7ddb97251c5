#pragma once
// The shapes every JSON record reader shares, on top of the pull reader:
// records (object or positional array form), lists, optional values and
// enumerations, with their fixed failure texts.
//
//   record   {"axis": 0, "bin_le": 3, "missing_left": true}   keys in any order,
//            [0, 3, true]                                     or by position
//   unit     "Exact"  or  {"Exact": null}
//   variant  {"Approximate": {"reason": "r"}}  or  {"Approximate": ["r"]}
//
// A record description names the type text ("struct Split"); the length text
// of the array form is derived from it ("struct Split with 3 elements").

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error/error.hpp"
#include "core/serialize/json_reader.hpp"

namespace norva::serialize::json {

/// How a field may be left out.
enum class Presence : std::uint8_t {
  Required,   // present in both forms
  Optional,   // object form: may be left out (absent); array form: position filled, null for absent
  Defaulted,  // may be left out in both forms (array: only with every later field defaulted too)
};

struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
};

template <std::size_t N>
struct Record {
  std::string_view type_text;  // "struct Split", "struct variant ExactnessMode::Approximate"
  std::array<Field, N> fields;
};

/// "{type text} with {n} elements" ("element" for one).
std::string length_text(std::string_view type_text, std::size_t n);

/// Names in backquotes: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::string_view* names, std::size_t n);

/// Reads one record; `read_field(i)` reads the value of field i where it
/// stands and returns a Status. Fields left out keep the values the caller
/// put there (absent for optional fields, the default for defaulted ones).
template <std::size_t N, class ReadField>
Status read_record(JsonReader& r, const Record<N>& rec, ReadField&& read_field) {
  static_assert(N <= 32);
  const JsonReader::Next next = r.peek();
  if (next == JsonReader::Next::Object) {
    std::uint32_t seen = 0;
    NR_ASSIGN_OR_RETURN(bool more, r.enter_object());
    while (more) {
      NR_ASSIGN_OR_RETURN(std::string_view key, r.object_key());
      std::size_t i = 0;
      while (i < N && rec.fields[i].key != key) ++i;
      if (i == N) {
        NR_TRY(r.skip_value());
      } else {
        if (seen & (std::uint32_t{1} << i)) return r.fail("duplicate field `" + std::string(key) + "`");
        seen |= std::uint32_t{1} << i;
        NR_TRY(read_field(i));
      }
      NR_ASSIGN_OR_RETURN(more, r.object_next());
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!(seen & (std::uint32_t{1} << i)) && rec.fields[i].presence == Presence::Required) {
        return r.fail("missing field `" + std::string(rec.fields[i].key) + "`");
      }
    }
    return {};
  }
  if (next == JsonReader::Next::Array) {
    NR_ASSIGN_OR_RETURN(bool more, r.enter_array());
    for (std::size_t i = 0; i < N; ++i) {
      if (!more) {
        // The count named is the position of the first field that may not be
        // left out: past a defaulted field it exceeds the elements present.
        for (std::size_t j = i; j < N; ++j) {
          if (rec.fields[j].presence != Presence::Defaulted) {
            return r.fail("invalid length " + std::to_string(j) + ", expected " + length_text(rec.type_text, N));
          }
        }
        return {};
      }
      NR_TRY(read_field(i));
      NR_ASSIGN_OR_RETURN(more, r.array_next());
    }
    if (more) return r.fail_next("trailing characters");
    return {};
  }
  return r.invalid_type(rec.type_text);
}

/// Stores a read value in `dst`, or passes its failure on: lets a field
/// reader be one `return store(field, read_x(r));`.
template <class T, class U>
Status store(T& dst, Result<U>&& read) {
  if (!read.ok()) return std::move(read).error();
  dst = std::move(read).value();
  return {};
}

/// Reads a JSON array, calling `read_item()` (a Status) once per element.
template <class ReadItem>
Status read_list(JsonReader& r, ReadItem&& read_item) {
  if (r.peek() != JsonReader::Next::Array) return r.invalid_type("a sequence");
  NR_ASSIGN_OR_RETURN(bool more, r.enter_array());
  while (more) {
    NR_TRY(read_item());
    NR_ASSIGN_OR_RETURN(more, r.array_next());
  }
  return {};
}

/// Reads a JSON array into a vector, one `read_item(r)` (a Result<T>) per
/// element; the vector grows as the elements arrive.
template <class T, class ReadItem>
Result<std::vector<T>> read_vector(JsonReader& r, ReadItem&& read_item) {
  std::vector<T> out;
  NR_TRY(read_list(r, [&]() -> Status {
    NR_ASSIGN_OR_RETURN(T v, read_item(r));
    out.push_back(std::move(v));
    return {};
  }));
  return out;
}

inline Result<float> read_f32(JsonReader& r) { return r.read_f32(); }
inline Result<double> read_f64(JsonReader& r) { return r.read_f64(); }
inline Result<std::string> read_string(JsonReader& r) { return r.read_string(); }

/// Reads an optional value: null gives absent, anything else `read_value()`.
template <class T, class ReadValue>
Status read_optional(JsonReader& r, std::optional<T>& out, ReadValue&& read_value) {
  if (r.peek() == JsonReader::Next::Null) {
    NR_TRY(r.read_null());
    out.reset();
    return {};
  }
  NR_ASSIGN_OR_RETURN(out, read_value());
  return {};
}

enum class VariantShape : std::uint8_t { Unit, Struct, Newtype };

struct Variant {
  std::string_view name;
  VariantShape shape = VariantShape::Unit;
};

/// Reads an enumeration value and returns its variant index; for a variant
/// with data, `read_payload(i)` (a Status) reads the value under its name.
template <std::size_t N, class ReadPayload>
Result<std::size_t> read_enum(JsonReader& r, const std::array<Variant, N>& variants, ReadPayload&& read_payload) {
  auto find = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < N; ++i) {
      if (variants[i].name == name) return i;
    }
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i) names[i] = variants[i].name;
    return r.fail("unknown variant `" + std::string(name) + "`, expected " + name_list(names.data(), N));
  };
  const JsonReader::Next next = r.peek();
  if (next == JsonReader::Next::String) {
    NR_ASSIGN_OR_RETURN(std::string name, r.read_string());
    NR_ASSIGN_OR_RETURN(std::size_t i, find(name));
    switch (variants[i].shape) {
      case VariantShape::Unit: return i;
      case VariantShape::Struct: return r.fail("invalid type: unit variant, expected struct variant");
      case VariantShape::Newtype: return r.fail("invalid type: unit variant, expected newtype variant");
    }
  }
  if (next != JsonReader::Next::Object) return r.fail_next("expected value");
  NR_ASSIGN_OR_RETURN(bool more, r.enter_object());
  if (!more) return r.fail("expected value");
  NR_ASSIGN_OR_RETURN(std::string_view key, r.object_key());
  NR_ASSIGN_OR_RETURN(std::size_t i, find(key));
  if (variants[i].shape == VariantShape::Unit) {
    NR_TRY(r.read_null());
  } else {
    NR_TRY(read_payload(i));
  }
  NR_TRY(r.close_single_member_object());
  return i;
}

/// Reads an unsigned integer of type U, named "u8", "u16", "u32" or "u64" in failures.
template <class U>
Result<U> read_unsigned(JsonReader& r) {
  static_assert(std::is_unsigned_v<U> && sizeof(U) <= 8);
  constexpr std::string_view kName = sizeof(U) == 1 ? "u8" : sizeof(U) == 2 ? "u16" : sizeof(U) == 4 ? "u32" : "u64";
  NR_ASSIGN_OR_RETURN(std::uint64_t v, r.read_uint(std::numeric_limits<U>::max(), kName));
  return static_cast<U>(v);
}

}  // namespace norva::serialize::json
