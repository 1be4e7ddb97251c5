#pragma once
// JSON forms of the rating export.
//
// Text form: the writer's layout, keys in declaration order, every key
// written (null for an absent option), borders, thresholds and the f32
// parameters at f32 width, every other number at f64 width, non-finite
// numbers as null:
//
//   RatingExport   {"format_version", "schema_version", "mode", "link", "objective",
//                   "f0", "reference_measure", "tables", "factored"}
//   RatingTable    {"feature_set", "feature_names", "axes", "shape", "values",
//                   "relativities", "support", "se_band", "variance", "sobol"}
//   AxisExport     {"raw", "name", "borders", "cells", "levels", "default_cell"}
//   CatLevelExport {"label", "cell", "members", "synthetic"}
//   RatingFactored {"feature_set", "feature_names", "boxes", "variance", "sobol"}
//   box            {"thresholds", "missing_left", "categorical_low_cells", "octants"}
//
// Value form: the same members as a value tree, whose objects list their
// keys sorted; an f32 becomes the f64 holding its exact value.

#include <span>
#include <string>

#include "core/error/error.hpp"
#include "core/serialize/axis_export.hpp"
#include "core/serialize/json_value.hpp"
#include "core/serialize/json_writer.hpp"
#include "core/serialize/rating_export.hpp"

namespace norva::serialize::json {

void write_axis_export(JsonWriter& w, const AxisExport& a);
void write_rating_export(JsonWriter& w, const RatingExport& e);

/// The value form of the export.
JsonValue rating_export_value(const RatingExport& e);
/// An ascending id list as an array of numbers.
JsonValue feature_set_value(const explain::FeatureSet& u);

}  // namespace norva::serialize::json

namespace norva::serialize {

/// The export as pretty JSON text; a failed allocation is the serialization
/// error "could not serialize RatingExport JSON: {}".
Result<std::string> encode_rating_export_json(const RatingExport& e);
/// The axes as one compact JSON array; a failed allocation is the
/// serialization error "could not serialize merged axes: {}".
Result<std::string> encode_axis_exports_json(std::span<const AxisExport> axes);
/// The exports as one pretty JSON object, export k under labels[k] (keys
/// sorted); a failed allocation is the writer's error "report JSON
/// allocation failed".
Result<std::string> encode_labelled_rating_exports_json(std::span<const std::string> labels,
                                                        std::span<const RatingExport> exports);

}  // namespace norva::serialize
