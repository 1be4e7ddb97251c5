/*
 * Encodes and decodes the two table-model documents. Encoding validates the model first. It then
 * writes the envelope (kind, format version, schema version) and the model record into an Encoder,
 * turning a failed allocation into an error, and prepends the document's magic. Decoding strips
 * the magic, reads the whole body through the document reader, and then validates the envelope
 * followed by the model. For the multiclass document, the schema version comes from
 * multiclass_tables_required_version applied to the class count. make and encode_multiclass_tables
 * both use that function, so a document encoded here satisfies the decoder's version check.
 */
#include "core/serialize/tables_doc.hpp"

#include <utility>

#include "core/serialize/binary_codec.hpp"
#include "core/serialize/encoder.hpp"
#include "core/serialize/table_record_read.hpp"
#include "core/serialize/table_record_write.hpp"
#include "core/util/checked.hpp"

namespace norva::serialize {
namespace {

/// The body written by `write`, a failed allocation becoming an error.
template <class Write>
Result<std::vector<std::uint8_t>> encode_body(Write&& write) {
  Encoder e;
  // try_grow reports an allocation failure during writing as an error instead of letting it
  // escape; the finished bytes are then moved out of the encoder.
  NR_TRY(util::try_grow("document encoding", [&] { write(e); }));
  return std::move(e).bytes();
}

void write_envelope(Encoder& e, std::string_view kind, std::uint32_t schema_version) {
  // The envelope order is kind, format version, schema version, and both document readers read
  // these three fields in that order.
  e.string(kind);
  e.varint(kFormatVersion);
  e.varint(schema_version);
}

}  // namespace

TablesDoc TablesDoc::make(table_model::TableModel model) {
  TablesDoc doc;
  // kind, format_version and schema_version keep the struct's defaults; only the model is set.
  doc.model = std::move(model);
  return doc;
}

MultiClassTablesDoc MultiClassTablesDoc::make(table_model::MultiClassTableModel model) {
  MultiClassTablesDoc doc;
  // The version is computed from the parameter's class count before the move, because after the
  // move that count would be read from a moved-from model.
  doc.schema_version = multiclass_tables_required_version(model.classes.size());
  doc.model = std::move(model);
  return doc;
}

Status validate_tables_doc(const TablesDoc& doc) {
  // The envelope is checked first, so a wrong kind or version is reported before any fault inside
  // the model.
  NR_TRY(check_tables_envelope(doc.kind, doc.format_version, doc.schema_version));
  return doc.model.validate();
}

Status validate_multiclass_tables_doc(const MultiClassTablesDoc& doc) {
  NR_TRY(check_multiclass_tables_envelope(doc.kind, doc.format_version, doc.schema_version,
                                          doc.model.classes.size()));
  return doc.model.validate();
}

Decoded<TablesDoc> read_tables_doc(Decoder& d) {
  TablesDoc doc;
  NR_ASSIGN_OR_RETURN(doc.kind, d.read_string());
  NR_ASSIGN_OR_RETURN(doc.format_version, d.read_u32());
  NR_ASSIGN_OR_RETURN(doc.schema_version, d.read_u32());
  // The model record starts immediately after the three envelope fields.
  NR_ASSIGN_OR_RETURN(doc.model, read_table_model(d));
  return doc;
}

Decoded<MultiClassTablesDoc> read_multiclass_tables_doc(Decoder& d) {
  MultiClassTablesDoc doc;
  NR_ASSIGN_OR_RETURN(doc.kind, d.read_string());
  NR_ASSIGN_OR_RETURN(doc.format_version, d.read_u32());
  NR_ASSIGN_OR_RETURN(doc.schema_version, d.read_u32());
  // The class list reserves at most 1 MiB of models ahead of reading them.
  NR_ASSIGN_OR_RETURN(doc.model.classes, d.read_list<table_model::TableModel>(read_table_model));
  // The labels are read as a plain list of strings, with no check against the class count.
  NR_ASSIGN_OR_RETURN(doc.model.class_labels, d.read_list<std::string>([](Decoder& x) { return x.read_string(); }));
  // The inner schema_version closes the record, after the labels, matching
  // write_multiclass_table_model.
  NR_ASSIGN_OR_RETURN(doc.model.schema_version, d.read_u32());
  return doc;
}

Result<std::vector<std::uint8_t>> encode_tables(const table_model::TableModel& model) {
  // An invalid model fails here and produces no bytes at all.
  NR_TRY(model.validate());
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> body, encode_body([&](Encoder& e) {
                        // The single-model document always carries the current schema version.
                        write_envelope(e, kTablesKind, kCurrentSchemaVersion);
                        write_table_model(e, model);
                      }));
  // The magic is prepended to the finished body.
  return with_magic(kTablesMagic, body);
}

Result<table_model::TableModel> decode_tables(std::span<const std::uint8_t> input) {
  NR_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> body,
                      strip_magic(input, kTablesMagic, "not a norva tables-only model (missing magic prefix)"));
  // The two names are passed to read_whole so its error messages can name the document and its
  // part.
  NR_ASSIGN_OR_RETURN(TablesDoc doc, read_whole<TablesDoc>(body, read_tables_doc, "TablesDoc", "body"));
  // Validation runs only after the whole body has been read.
  NR_TRY(validate_tables_doc(doc));
  return std::move(doc.model);
}

Result<std::vector<std::uint8_t>> encode_multiclass_tables(const table_model::MultiClassTableModel& model) {
  NR_TRY(model.validate());
  // The same function that make uses, so the stamped version matches what decoding expects for
  // this class count.
  const std::uint32_t version = multiclass_tables_required_version(model.classes.size());
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> body, encode_body([&](Encoder& e) {
                        write_envelope(e, kMultiClassTablesKind, version);
                        write_multiclass_table_model(e, model);
                      }));
  return with_magic(kMultiClassTablesMagic, body);
}

Result<table_model::MultiClassTableModel> decode_multiclass_tables(std::span<const std::uint8_t> input) {
  NR_ASSIGN_OR_RETURN(
      const std::span<const std::uint8_t> body,
      strip_magic(input, kMultiClassTablesMagic, "not a norva multiclass-tables model (missing magic prefix)"));
  NR_ASSIGN_OR_RETURN(MultiClassTablesDoc doc, read_whole<MultiClassTablesDoc>(body, read_multiclass_tables_doc,
                                                                              "MultiClassTablesDoc", "body"));
  NR_TRY(validate_multiclass_tables_doc(doc));
  return std::move(doc.model);
}

}  // namespace norva::serialize
