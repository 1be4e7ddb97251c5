/*
 * Connects the JSON document helpers to the boosted-model records. Encoders stamp through the
 * envelope functions and pass the model writer to write_document. Decoders read the envelope and
 * model in one pass, copy the envelope fields into the document, and then run the version rules
 * and checks. The single-model path applies the migration rules before validate_doc; the K-class
 * path goes straight to validate_multiclass_doc.
 */
#include "core/serialize/json_model.hpp"

#include <utility>

#include "core/serialize/json_document.hpp"
#include "core/serialize/json_migrate.hpp"
#include "core/serialize/json_read_model.hpp"
#include "core/serialize/json_write_model.hpp"

namespace norva::serialize {

Result<std::string> encode_doc_json(const ModelDoc& doc) {
  // The empty kind leaves the key out, as ModelDoc has none; nothing is validated here, so a
  // document is written as it stands.
  return json::write_document({}, doc.format_version, doc.schema_version,
                              [&](JsonWriter& w) { json::write_model(w, doc.model); });
}

Result<std::string> encode_model_json(const engine::Model& model) {
  NR_ASSIGN_OR_RETURN(ModelDoc doc, stamp_model_doc(model));
  return encode_doc_json(doc);
}

Result<std::string> encode_multiclass_json(const engine::MultiClassModel& model) {
  NR_ASSIGN_OR_RETURN(MultiClassDoc doc, stamp_multiclass_doc(model));
  return json::write_document(doc.kind, doc.format_version, doc.schema_version,
                              [&](JsonWriter& w) { json::write_multiclass_model(w, doc.model); });
}

Result<ModelDoc> decode_doc_json(std::string_view text) {
  ModelDoc doc;
  NR_ASSIGN_OR_RETURN(json::EnvelopeFields env,
                      json::read_document(text, "struct ModelDoc", false, [&](JsonReader& r) {
                        return json::store(doc.model, json::read_model(r));
                      }));
  doc.format_version = env.format_version;
  doc.schema_version = env.schema_version;
  // Must come before validate_doc, because an unmigrated label of 1 would fail its range check.
  NR_TRY(apply_model_doc_json_rules(doc));
  NR_TRY(validate_doc(doc));
  return doc;
}

Result<engine::MultiClassModel> decode_multiclass_json(std::string_view text) {
  MultiClassDoc doc;
  NR_ASSIGN_OR_RETURN(json::EnvelopeFields env,
                      json::read_document(text, "struct MultiClassDoc", true, [&](JsonReader& r) {
                        return json::store(doc.model, json::read_multiclass_model(r));
                      }));
  doc.kind = std::move(env.kind);
  doc.format_version = env.format_version;
  doc.schema_version = env.schema_version;
  NR_TRY(validate_multiclass_doc(doc));
  return std::move(doc.model);
}

}  // namespace norva::serialize
