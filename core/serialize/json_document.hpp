#pragma once
// Reading and writing the envelope of a JSON model document, shared by the
// four document kinds:
//
//   {                                 [
//     "kind": "norva-multiclass",       "norva-multiclass",   (not in ModelDoc)
//     "format_version": 1,              1,
//     "schema_version": 4,              4,
//     "model": { ... }                  { ... }
//   }                                 ]
//
// Writers produce the object form in this key order, pretty printed, with
// nothing after the closing brace; readers take either form, the keys in any
// order, and then only whitespace up to the end of the text. The model is
// read by the document's own record reader wherever its key stands.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/util/checked.hpp"
#include "core/serialize/json_reader.hpp"
#include "core/serialize/json_record.hpp"
#include "core/serialize/json_writer.hpp"

namespace norva::serialize::json {

/// The envelope fields as read; `kind` stays empty for a document without one.
struct EnvelopeFields {
  std::string kind;
  std::uint32_t format_version = 0;
  std::uint32_t schema_version = 0;
};

/// Reads a whole document text. `type_text` names the envelope record
/// ("struct ModelDoc"); `with_kind` says whether it starts with "kind";
/// `read_model(r)` (a Status) reads the value of "model".
template <class ReadModel>
Result<EnvelopeFields> read_document(std::string_view text, std::string_view type_text, bool with_kind,
                                     ReadModel&& read_model) {
  JsonReader r(text);
  EnvelopeFields env;
  auto read_version = [&](std::uint32_t& v) { return store(v, read_unsigned<std::uint32_t>(r)); };
  auto read_all = [&]() -> Status {
    if (with_kind) {
      const Record<4> rec{type_text, {{{"kind"}, {"format_version"}, {"schema_version"}, {"model"}}}};
      NR_TRY(read_record(r, rec, [&](std::size_t i) -> Status {
        switch (i) {
          case 0: return store(env.kind, r.read_string());
          case 1: return read_version(env.format_version);
          case 2: return read_version(env.schema_version);
          default: return read_model(r);
        }
      }));
    } else {
      const Record<3> rec{type_text, {{{"format_version"}, {"schema_version"}, {"model"}}}};
      NR_TRY(read_record(r, rec, [&](std::size_t i) -> Status {
        switch (i) {
          case 0: return read_version(env.format_version);
          case 1: return read_version(env.schema_version);
          default: return read_model(r);
        }
      }));
    }
    return r.finish();
  };
  // The records grow as their items arrive, in memory proportional to the
  // text; a text too large for memory fails instead of ending the process.
  NR_TRY(util::try_grow(NrError::internal("JSON document allocation failed"), read_all));
  return env;
}

/// Writes a whole document; `write_model(w)` writes the value of "model".
/// An empty `kind` is left out (the single-model document has none).
template <class WriteModel>
std::string write_document(std::string_view kind, std::uint32_t format_version, std::uint32_t schema_version,
                           WriteModel&& write_model) {
  JsonWriter w(JsonWriter::Layout::Pretty);
  w.begin_object();
  if (!kind.empty()) {
    w.key("kind");
    w.value_string(kind);
  }
  w.key("format_version");
  w.value_uint(format_version);
  w.key("schema_version");
  w.value_uint(schema_version);
  w.key("model");
  write_model(w);
  w.end_object();
  return w.take();
}

}  // namespace norva::serialize::json
