/*
 * Writes the axis records in their JSON shapes. Each border grid becomes an object of borders, bin
 * count and missing bin. Each provenance entry becomes its raw id plus its kind, and an axis kind
 * becomes either a bare string or a tagged object.
 */
#include "core/serialize/json_write_axes.hpp"

namespace norva::serialize::json {

void write_grid_list(JsonWriter& w, std::span<const data::BorderGrid> grids) {
  w.begin_array();
  for (const data::BorderGrid& g : grids) {
    w.begin_object();
    w.key("borders");
    w.begin_array();
    for (const float b : g.borders) w.value_f32(b);
    w.end_array();
    w.key("n_bins");
    w.value_uint(g.n_bins);
    w.key("missing_bin");
    w.value_uint(g.missing_bin);
    w.end_object();
  }
  w.end_array();
}

void write_provenance_list(JsonWriter& w, std::span<const AxisProvenance> provenance) {
  w.begin_array();
  for (const AxisProvenance& p : provenance) {
    w.begin_object();
    w.key("raw");
    w.value_uint(p.raw.value);
    w.key("kind");
    // The kind is nested inside the provenance object through write_axis_kind, so both writers
    // share one encoding of kinds.
    write_axis_kind(w, p.kind);
    w.end_object();
  }
  w.end_array();
}

void write_axis_kind(JsonWriter& w, const AxisKind& kind) {
  // Numeric and Missing carry no data, so they are written as bare strings; CategoricalTS nests
  // its encoding under its own name, which is the single-member object form that read_enum
  // accepts.
  switch (kind.tag) {
    case AxisKind::Tag::Numeric: w.value_string("Numeric"); return;
    case AxisKind::Tag::Missing: w.value_string("Missing"); return;
    case AxisKind::Tag::CategoricalTS:
      w.begin_object();
      w.key("CategoricalTS");
      w.begin_object();
      w.key("encoding");
      w.value_uint(kind.encoding.value);
      w.end_object();
      w.end_object();
      return;
  }
}

}  // namespace norva::serialize::json
