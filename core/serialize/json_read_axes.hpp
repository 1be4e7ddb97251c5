#pragma once
// JSON readers of the axis records: border grids, axis provenance and kinds,
// feature sets and table axes. They check the JSON shape and the width of
// each number only; how the fields relate (bin counts against borders, cells
// against borders) is left to the validation of the finished model.

#include <optional>
#include <vector>

#include "core/data/grid.hpp"
#include "core/data/ids.hpp"
#include "core/error/error.hpp"
#include "core/explain/axis_id.hpp"
#include "core/explain/feature_set.hpp"
#include "core/serialize/json_reader.hpp"

namespace norva::serialize::json {

Result<data::BorderGrid> read_border_grid(JsonReader& r);
Result<std::vector<data::BorderGrid>> read_grid_list(JsonReader& r);

/// "Numeric", "Missing" (or {"Numeric": null}), {"CategoricalTS": {"encoding": n}} or {"CategoricalTS": [n]}.
Result<AxisKind> read_axis_kind(JsonReader& r);
Result<std::vector<AxisKind>> read_axis_kind_list(JsonReader& r);

Result<AxisProvenance> read_axis_provenance(JsonReader& r);
Result<std::vector<AxisProvenance>> read_provenance_list(JsonReader& r);

/// An array of ids, kept as written (order, repeats and count).
Result<explain::FeatureSet> read_feature_set(JsonReader& r);

/// An axis; `joint_channels` and `band_of` may be left out or null.
Result<explain::AxisId> read_axis_id(JsonReader& r);
Result<std::vector<explain::AxisId>> read_axis_list(JsonReader& r);

/// null (none) or an array of channel ids, kept as written.
Result<std::optional<std::vector<TsEncodingId>>> read_channel_ids(JsonReader& r);

}  // namespace norva::serialize::json
