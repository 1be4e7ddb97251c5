/*
 * Writes the boosted-model records as nested JSON through the shared writer. The model object
 * walks, in a fixed key order, its weighted trees, axis records, link, mode, schema and optional
 * correction bank. The K-class container writes each class model in turn, followed by the labels
 * and the version. Each writer only emits begin, key, value and end calls, so the caller must have
 * the writer positioned where a value is expected.
 */
#include "core/serialize/json_write_model.hpp"

#include "core/serialize/json_write_axes.hpp"
#include "core/serialize/json_write_schema.hpp"

namespace norva::serialize::json {
namespace {

void write_tree(JsonWriter& w, const engine::ObliviousTree& t) {
  w.begin_object();
  w.key("splits");
  w.begin_array();
  // Each split becomes an object of axis, bin threshold and missing direction, in vector order.
  for (const engine::Split& s : t.splits) {
    w.begin_object();
    w.key("axis");
    w.value_uint(s.axis);
    w.key("bin_le");
    w.value_uint(s.bin_le);
    w.key("missing_left");
    w.value_bool(s.missing_left);
    w.end_object();
  }
  w.end_array();
  w.key("leaves");
  w.begin_array();
  for (const float v : t.leaves) w.value_f32(v);
  w.end_array();
  w.key("depth");
  w.value_uint(t.depth);
  w.end_object();
}

void write_uint_list(JsonWriter& w, const std::vector<std::uint32_t>& v) {
  w.begin_array();
  for (const std::uint32_t x : v) w.value_uint(x);
  w.end_array();
}

void write_correction_bank(JsonWriter& w, const engine::CorrectionBank& bank) {
  w.begin_object();
  w.key("tables");
  w.begin_array();
  for (const engine::CorrectionTable& t : bank.tables) {
    w.begin_object();
    w.key("axes");
    write_uint_list(w, t.axes);
    w.key("shape");
    write_uint_list(w, t.shape);
    w.key("bin_to_cell");
    w.begin_array();
    // bin_to_cell is a list of lists: each inner vector becomes its own uint array, written by the
    // same helper used for axes and shape.
    for (const auto& cells : t.bin_to_cell) write_uint_list(w, cells);
    w.end_array();
    w.key("values");
    w.begin_array();
    // Correction values are doubles and keep f64 width, unlike the f32 leaves and weights.
    for (const double v : t.values) w.value_f64(v);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

void write_exactness_mode(JsonWriter& w, const engine::ExactnessMode& mode) {
  // An exact mode is a unit variant written as a bare string; any other mode becomes the
  // Approximate struct variant carrying its reason.
  if (mode.is_exact()) {
    w.value_string("Exact");
    return;
  }
  w.begin_object();
  w.key("Approximate");
  w.begin_object();
  w.key("reason");
  w.value_string(mode.reason);
  w.end_object();
  w.end_object();
}

void write_model(JsonWriter& w, const engine::Model& m) {
  w.begin_object();
  w.key("f0");
  w.value_f32(m.f0);
  w.key("trees");
  w.begin_array();
  for (const engine::WeightedTree& wt : m.trees) {
    // Each weighted tree is a two-element array with the weight first and then the tree, not an
    // object with keys.
    w.begin_array();
    w.value_f32(wt.weight);
    write_tree(w, wt.tree);
    w.end_array();
  }
  w.end_array();
  w.key("grids");
  write_grid_list(w, m.grids);
  w.key("provenance");
  write_provenance_list(w, m.provenance);
  w.key("link");
  write_link(w, m.link);
  w.key("mode");
  write_exactness_mode(w, m.mode);
  w.key("schema");
  write_model_schema(w, m.schema);
  w.key("schema_version");
  w.value_uint(m.schema_version);
  w.key("correction");
  // The correction key is always written, so an absent bank appears as null rather than as a
  // missing key.
  if (m.correction) {
    write_correction_bank(w, *m.correction);
  } else {
    w.value_null();
  }
  w.end_object();
}

void write_multiclass_model(JsonWriter& w, const engine::MultiClassModel& m) {
  w.begin_object();
  w.key("classes");
  w.begin_array();
  // Classes and class_labels are both written in vector order, so the i-th label sits at the same
  // position as the i-th class model.
  for (const engine::Model& c : m.classes) write_model(w, c);
  w.end_array();
  w.key("class_labels");
  w.begin_array();
  for (const std::string& l : m.class_labels) w.value_string(l);
  w.end_array();
  w.key("schema_version");
  w.value_uint(m.schema_version);
  w.end_object();
}

}  // namespace norva::serialize::json
