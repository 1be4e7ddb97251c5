#pragma once
// JSON writers of the axis records shared by both model forms: border grids,
// axis provenance and axis kinds.

#include <span>

#include "core/data/grid.hpp"
#include "core/data/ids.hpp"
#include "core/serialize/json_writer.hpp"

namespace norva::serialize::json {

/// [{"borders": [...], "n_bins": n, "missing_bin": 0}, ...]; borders at f32 width.
void write_grid_list(JsonWriter& w, std::span<const data::BorderGrid> grids);
/// [{"raw": r, "kind": ...}, ...]
void write_provenance_list(JsonWriter& w, std::span<const AxisProvenance> provenance);
/// "Numeric", "Missing" or {"CategoricalTS": {"encoding": n}}.
void write_axis_kind(JsonWriter& w, const AxisKind& kind);

}  // namespace norva::serialize::json
