/*
 * Writes the table-model records (bank, effect tables, factored effects, tensors, axes, reference
 * measure, and the per-class model list) as JSON through a JsonWriter. write_table_model nests
 * write_table_bank, which walks each effect table and factored effect and calls the tensor, axis
 * and feature-set writers, while grids, provenance, link, mode and schema go to writers from other
 * headers. Every record writes its keys in one fixed order, and an empty optional is written as
 * null instead of being left out. encode_bank_json_compact is the one entry that owns a writer: it
 * runs the bank walk under an allocation guard and hands back the finished text.
 */
#include "core/serialize/json_write_tables.hpp"

#include "core/serialize/json_write_axes.hpp"
#include "core/serialize/json_write_model.hpp"
#include "core/serialize/json_write_schema.hpp"
#include "core/util/checked.hpp"

namespace norva::serialize::json {
namespace {

// Every element goes through value_f64, so a non-finite entry becomes null; an empty span writes
// [].
void write_f64_list(JsonWriter& w, std::span<const double> values) {
  w.begin_array();
  for (const double v : values) w.value_f64(v);
  w.end_array();
}

// The se_band key is always written, as null when the table has none, so the set of keys never
// depends on the table; per_cell keeps its own dense or sparse storage.
void write_effect_table(JsonWriter& w, const explain::EffectTable& t) {
  w.begin_object();
  w.key("u");
  write_feature_set(w, t.u);
  w.key("axes");
  write_axis_ids(w, t.axes);
  w.key("values");
  write_tensor(w, t.values);
  w.key("support");
  write_tensor(w, t.support);
  w.key("se_band");
  if (t.se_band) {
    w.begin_object();
    w.key("per_cell");
    write_tensor(w, t.se_band->per_cell);
    w.end_object();
  } else {
    w.value_null();
  }
  w.key("variance");
  w.value_f64(t.variance);
  w.end_object();
}

// per_axis_w becomes an array of arrays, one inner list per stored weight vector; each box writes
// p as numbers and low as nested booleans, so two masks {true,false} and {false} give
// "low":[[true,false],[false]].
void write_factored_effect(JsonWriter& w, const explain::FactoredEffect& f) {
  w.begin_object();
  w.key("u");
  write_feature_set(w, f.u);
  w.key("axes");
  write_axis_ids(w, f.axes);
  w.key("per_axis_w");
  w.begin_array();
  for (const std::vector<double>& weights : f.per_axis_w) write_f64_list(w, weights);
  w.end_array();
  w.key("boxes");
  w.begin_array();
  for (const explain::FactoredBox& b : f.boxes) {
    w.begin_object();
    w.key("p");
    write_f64_list(w, b.p);
    w.key("low");
    w.begin_array();
    for (const std::vector<bool>& mask : b.low) {
      w.begin_array();
      for (const bool flag : mask) w.value_bool(flag);
      w.end_array();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("variance");
  w.value_f64(f.variance);
  w.end_object();
}

/// {"<name>": {"<field>": value}} for the variants with an f32 parameter.
void write_parameter_variant(JsonWriter& w, std::string_view name, std::string_view field, float value) {
  w.begin_object();
  w.key(name);
  w.begin_object();
  w.key(field);
  // The parameter goes out at f32 width, so a non-finite value becomes null inside the one-key
  // object.
  w.value_f32(value);
  w.end_object();
  w.end_object();
}

}  // namespace

void write_feature_set(JsonWriter& w, const explain::FeatureSet& u) {
  w.begin_array();
  // Ids go out in the order ids() yields them, each as its plain unsigned value.
  for (const FeatureId id : u.ids()) w.value_uint(id.value);
  w.end_array();
}

// The joint_channels and band_of keys are always present; an empty option writes null, while a
// present but empty list writes [], so the two stay distinguishable.
void write_axis_ids(JsonWriter& w, std::span<const explain::AxisId> axes) {
  w.begin_array();
  for (const explain::AxisId& a : axes) {
    w.begin_object();
    w.key("raw");
    w.value_uint(a.raw);
    w.key("borders");
    w.begin_array();
    for (const float b : a.borders) w.value_f32(b);
    w.end_array();
    w.key("cells");
    w.value_uint(a.cells);
    w.key("joint_channels");
    if (a.joint_channels) {
      w.begin_array();
      for (const TsEncodingId c : *a.joint_channels) w.value_uint(c.value);
      w.end_array();
    } else {
      w.value_null();
    }
    w.key("band_of");
    if (a.band_of) {
      w.begin_array();
      for (const std::uint32_t b : *a.band_of) w.value_uint(b);
      w.end_array();
    } else {
      w.value_null();
    }
    w.end_object();
  }
  w.end_array();
}

void write_tensor(JsonWriter& w, const explain::Tensor& t) {
  w.begin_object();
  w.key("shape");
  w.begin_array();
  // The shape comes from the tensor's extents, one unsigned number per axis.
  for (const std::uint32_t x : t.extents()) w.value_uint(x);
  w.end_array();
  w.key("data");
  w.begin_object();
  // A tensor that has no dense view is taken as sparse, so the else branch dereferences sparse()
  // directly.
  if (const explain::Tensor::Dense* dense = t.dense()) {
    w.key("Dense");
    write_f64_list(w, *dense);
  } else {
    w.key("Sparse");
    w.begin_array();
    // Entries go out in stored order with their flat index, so index 5 with value 0.25 becomes
    // {"index":5,"value":0.25}.
    for (const explain::SparseEntry& e : *t.sparse()) {
      w.begin_object();
      w.key("index");
      w.value_uint(e.index);
      w.key("value");
      w.value_f64(e.value);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  w.end_object();
}

void write_ref_measure(JsonWriter& w, const explain::RefMeasure& m) {
  // The two variants with an f32 parameter become one-key objects, and Uniform and Joint become
  // bare strings.
  switch (m.tag) {
    case explain::RefMeasure::Tag::ProductMarginals:
      write_parameter_variant(w, "ProductMarginals", "laplace", m.laplace);
      return;
    case explain::RefMeasure::Tag::Uniform: w.value_string("Uniform"); return;
    case explain::RefMeasure::Tag::Joint: w.value_string("Joint"); return;
    case explain::RefMeasure::Tag::ExposureMarginals:
      write_parameter_variant(w, "ExposureMarginals", "floor", m.floor);
      return;
  }
}

// The reference measure sits under key "w", between merged_grids and factored, following the fixed
// key order.
void write_table_bank(JsonWriter& w, const explain::TableBank& bank) {
  w.begin_object();
  w.key("f0");
  w.value_f64(bank.f0);
  w.key("tables");
  w.begin_array();
  for (const explain::EffectTable& t : bank.tables) write_effect_table(w, t);
  w.end_array();
  w.key("merged_grids");
  write_grid_list(w, bank.merged_grids);
  w.key("w");
  write_ref_measure(w, bank.w);
  w.key("factored");
  w.begin_array();
  for (const explain::FactoredEffect& f : bank.factored) write_factored_effect(w, f);
  w.end_array();
  w.end_object();
}

void write_table_model(JsonWriter& w, const table_model::TableModel& m) {
  w.begin_object();
  w.key("bank");
  // The bank is nested whole first, then come the model-level fields that the bank itself does not
  // carry.
  write_table_bank(w, m.bank);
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
  w.end_object();
}

// Classes and labels are written as two separate arrays; their lengths are not compared here.
void write_multiclass_table_model(JsonWriter& w, const table_model::MultiClassTableModel& m) {
  w.begin_object();
  w.key("classes");
  w.begin_array();
  for (const table_model::TableModel& c : m.classes) write_table_model(w, c);
  w.end_array();
  w.key("class_labels");
  w.begin_array();
  for (const std::string& label : m.class_labels) w.value_string(label);
  w.end_array();
  w.key("schema_version");
  w.value_uint(m.schema_version);
  w.end_object();
}

}  // namespace norva::serialize::json

namespace norva::serialize {

// The compact layout writes no whitespace at all. try_grow runs the walk so a failed allocation
// comes back as an error tagged "bank JSON", and NR_TRY returns it at once; take then moves the
// buffer out of the writer.
Result<std::string> encode_bank_json_compact(const explain::TableBank& bank) {
  JsonWriter w(JsonWriter::Layout::Compact);
  NR_TRY(util::try_grow("bank JSON", [&] { json::write_table_bank(w, bank); }));
  return w.take();
}

}  // namespace norva::serialize
