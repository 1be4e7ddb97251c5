#pragma once
// The two binary table-model documents: one table model ("NVTM") and a K-class
// table model ("NVMT").
//
//   "NVTM" | kind "norva-tables" | format_version 1 | schema_version 7 | TableModel
//   "NVMT" | kind "norva-multiclass-tables" | format_version 1 | schema_version 7
//          (2 without classes) | class count, each TableModel | labels | schema_version
//
// Writing validates the model and writes it as it stands: nothing is stamped
// into a table model, so no copy is made. Reading strips the magic, picks the
// size limit from the body length alone, reads the whole body with the
// document reader, refuses trailing bytes, then runs the envelope check,
// which ends with the table model's own validation. Nothing is kept between
// calls; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/serialize/decoder.hpp"
#include "core/serialize/envelope.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::serialize {

/// The envelope of one table model.
struct TablesDoc {
  std::string kind{kTablesKind};
  std::uint32_t format_version = kFormatVersion;
  std::uint32_t schema_version = kCurrentSchemaVersion;
  table_model::TableModel model;

  /// Kind "norva-tables", format 1, schema 7, the model moved in unchanged.
  static TablesDoc make(table_model::TableModel model);
};

/// The envelope of a K-class table model.
struct MultiClassTablesDoc {
  std::string kind{kMultiClassTablesKind};
  std::uint32_t format_version = kFormatVersion;
  std::uint32_t schema_version = kCurrentSchemaVersion;
  table_model::MultiClassTableModel model;

  /// Kind "norva-multiclass-tables", format 1, schema 7 (2 without classes),
  /// the model moved in unchanged.
  static MultiClassTablesDoc make(table_model::MultiClassTableModel model);
};

/// Kind, format, schema range, below 7, then `TableModel::validate`; the first fault.
Status validate_tables_doc(const TablesDoc& doc);
/// Kind, format, schema range, below the required version, then
/// `MultiClassTableModel::validate`; the first fault.
Status validate_multiclass_tables_doc(const MultiClassTablesDoc& doc);

/// Document readers: the envelope fields and the model record as stored, no
/// checks; the consumed count is the decoder's.
Decoded<TablesDoc> read_tables_doc(Decoder& d);
Decoded<MultiClassTablesDoc> read_multiclass_tables_doc(Decoder& d);

/// The single table-model document.
Result<std::vector<std::uint8_t>> encode_tables(const table_model::TableModel& model);
Result<table_model::TableModel> decode_tables(std::span<const std::uint8_t> input);

/// The K-class table-model document.
Result<std::vector<std::uint8_t>> encode_multiclass_tables(const table_model::MultiClassTableModel& model);
Result<table_model::MultiClassTableModel> decode_multiclass_tables(std::span<const std::uint8_t> input);

}  // namespace norva::serialize
