#pragma once
// The JSON documents of table models: one table model ("norva-tables") and
// a K-class table model ("norva-multiclass-tables"), written as pretty JSON
// text and read back into validated models.
//
// Writing validates the model and writes it as it stands: nothing is stamped
// into a table model (its validation already holds its label to 7), so the
// caller's model is neither copied nor changed. The envelope says 7, or 2
// for a K-class container without classes.
//
// Reading parses the text strictly (every failure with its line and column),
// applies the table documents' version rules and migrations (json_migrate),
// then the envelope checks, which end with the model's own validation. A
// model read back is labelled 7, as is every class of a K-class model.
//
// Non-finite numbers are written as null, which no number field reads back;
// validation keeps them out of every table-model field it checks.

#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::serialize {

/// Validates and writes the model's tables document.
Result<std::string> encode_tables_json(const table_model::TableModel& model);
/// Validates and writes the container's multiclass-tables document.
Result<std::string> encode_multiclass_tables_json(const table_model::MultiClassTableModel& model);

/// Reads, migrates and checks a tables document.
Result<table_model::TableModel> decode_tables_json(std::string_view text);
/// Reads, migrates and checks a multiclass-tables document.
Result<table_model::MultiClassTableModel> decode_multiclass_tables_json(std::string_view text);

}  // namespace norva::serialize
