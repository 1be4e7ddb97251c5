#pragma once
// JSON writers of the table-model records, one walk for both layouts (the
// writer's layout decides): keys in declaration order, every key written
// (null for an absent option), borders and the reference measure's parameter
// at f32 width, every other number of the bank at f64 width, non-finite
// numbers as null. A sparse tensor stays sparse and a dense one dense.
//
//   TableModel   {"bank", "grids", "provenance", "link", "mode", "schema", "schema_version"}
//   TableBank    {"f0", "tables", "merged_grids", "w", "factored"}
//   EffectTable  {"u", "axes", "values", "support", "se_band": null | {"per_cell"}, "variance"}
//   AxisId       {"raw", "borders", "cells", "joint_channels": null | [..], "band_of": null | [..]}
//   Tensor       {"shape", "data": {"Dense": [..]} | {"Sparse": [{"index", "value"}, ..]}}
//   FactoredEffect {"u", "axes", "per_axis_w", "boxes": [{"p", "low"}, ..], "variance"}
//   RefMeasure   {"ProductMarginals": {"laplace"}} | "Uniform" | "Joint" | {"ExposureMarginals": {"floor"}}

#include <span>
#include <string>

#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"
#include "core/serialize/json_writer.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::serialize::json {

/// An ascending id list as an array of numbers.
void write_feature_set(JsonWriter& w, const explain::FeatureSet& u);
void write_axis_ids(JsonWriter& w, std::span<const explain::AxisId> axes);
void write_tensor(JsonWriter& w, const explain::Tensor& t);
void write_ref_measure(JsonWriter& w, const explain::RefMeasure& m);
void write_table_bank(JsonWriter& w, const explain::TableBank& bank);
void write_table_model(JsonWriter& w, const table_model::TableModel& m);
void write_multiclass_table_model(JsonWriter& w, const table_model::MultiClassTableModel& m);

}  // namespace norva::serialize::json

namespace norva::serialize {

/// One bank as a complete compact JSON text (no envelope, no whitespace), as
/// the per-bag bank export hands it out; a failed allocation is the error.
Result<std::string> encode_bank_json_compact(const explain::TableBank& bank);

}  // namespace norva::serialize
