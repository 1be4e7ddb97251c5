#pragma once
// JSON readers of the table-model records: the standard-error band, the
// effect table, the table bank, the table model and its K-class container.
// The table model and the container are what the tables documents hold under
// "model". Only the JSON shape and each number's width are checked here; how
// fields relate (axes against supports, shapes against cells, grids against
// provenance, labels against classes) is left to the document's validation.
//
//   EffectTable  {"u", "axes", "values", "support", "se_band", "variance"}
//                se_band may be left out or null; the array form still needs
//                all six elements, since a required field follows it.
//   TableBank    {"f0", "tables", "merged_grids", "w", "factored"}
//                factored may be left out (empty) but is never null.
//   TableModel   {"bank", "grids", "provenance", "link", "mode", "schema", "schema_version"}
//   MultiClassTableModel {"classes", "class_labels", "schema_version"}

#include <optional>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/effect_table.hpp"
#include "core/explain/table_bank.hpp"
#include "core/serialize/json_reader.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::serialize::json {

/// null gives no band; anything else is an SeBand record.
Result<std::optional<explain::SeBand>> read_se_band(JsonReader& r);
Result<explain::EffectTable> read_effect_table(JsonReader& r);
Result<explain::TableBank> read_table_bank(JsonReader& r);
Result<table_model::TableModel> read_table_model(JsonReader& r);
Result<table_model::MultiClassTableModel> read_multiclass_table_model(JsonReader& r);

}  // namespace norva::serialize::json
