/*
 * Encodes and decodes the tables and multiclass-tables JSON documents. Encoding validates the
 * model and then writes the envelope and model under an allocation guard. Decoding reads the
 * envelope and model into a document record, applies the JSON version rules, and then runs the
 * document checks before it hands the model out. The fixed format version comes from
 * kFormatVersion, while each caller supplies its kind, its schema version and its model writer.
 */
#include "core/serialize/json_tables.hpp"

#include <utility>

#include "core/serialize/envelope.hpp"
#include "core/serialize/json_document.hpp"
#include "core/serialize/json_error.hpp"
#include "core/serialize/json_migrate.hpp"
#include "core/serialize/json_read_tables.hpp"
#include "core/serialize/json_write_tables.hpp"
#include "core/serialize/tables_doc.hpp"
#include "core/util/checked.hpp"

namespace norva::serialize {
namespace {

// Writes one document; a failed allocation of the text is the writer's failure.
template <class WriteModel>
Result<std::string> write_tables_document(std::string_view kind, std::uint32_t schema_version,
                                          WriteModel&& write_model) {
  std::string text;
  // The text is assigned inside try_grow, so if writing fails to allocate, text is never returned
  // and the caller gets the JsonError instead.
  NR_TRY(util::try_grow(serialization_error(JsonError{"JSON document allocation failed"}), [&] {
    text = json::write_document(kind, kFormatVersion, schema_version, write_model);
  }));
  return text;
}

}  // namespace

Result<std::string> encode_tables_json(const table_model::TableModel& model) {
  // Validation runs before any text is built, so an invalid model yields its validation error and
  // no document at all.
  NR_TRY(model.validate());
  return write_tables_document(kTablesKind, kCurrentSchemaVersion,
                               [&](JsonWriter& w) { json::write_table_model(w, model); });
}

Result<std::string> encode_multiclass_tables_json(const table_model::MultiClassTableModel& model) {
  NR_TRY(model.validate());
  // The envelope's schema version depends on the number of classes, not on a constant as in the
  // single-model encoder.
  return write_tables_document(kMultiClassTablesKind, multiclass_tables_required_version(model.classes.size()),
                               [&](JsonWriter& w) { json::write_multiclass_table_model(w, model); });
}

Result<table_model::TableModel> decode_tables_json(std::string_view text) {
  TablesDoc doc;
  NR_ASSIGN_OR_RETURN(json::EnvelopeFields env,
                      json::read_document(text, "struct TablesDoc", true, [&](JsonReader& r) {
                        return json::store(doc.model, json::read_table_model(r));
                      }));
  doc.kind = std::move(env.kind);
  doc.format_version = env.format_version;
  doc.schema_version = env.schema_version;
  // The rules run before validation because they may migrate doc.model according to the versions
  // just copied; validating first would check an unmigrated model.
  NR_TRY(apply_tables_doc_json_rules(doc));
  NR_TRY(validate_tables_doc(doc));
  return std::move(doc.model);
}

Result<table_model::MultiClassTableModel> decode_multiclass_tables_json(std::string_view text) {
  MultiClassTablesDoc doc;
  NR_ASSIGN_OR_RETURN(json::EnvelopeFields env,
                      json::read_document(text, "struct MultiClassTablesDoc", true, [&](JsonReader& r) {
                        return json::store(doc.model, json::read_multiclass_table_model(r));
                      }));
  doc.kind = std::move(env.kind);
  doc.format_version = env.format_version;
  doc.schema_version = env.schema_version;
  NR_TRY(apply_multiclass_tables_doc_json_rules(doc));
  NR_TRY(validate_multiclass_tables_doc(doc));
  return std::move(doc.model);
}

}  // namespace norva::serialize
