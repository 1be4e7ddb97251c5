/*
 * Turns a RatingExport into JSON by two routes that visit the same members in the same nesting.
 * The write_* functions stream keys and values straight into a JsonWriter in declaration order.
 * The *_value functions build a JsonValue tree that is written only once it is complete. Both
 * routes descend from the export into its tables, each table's axes and their levels, and into its
 * factored entries with their boxes. The encode functions pick the writer's layout and run one
 * route inside json_text; only the labelled form uses the tree.
 */
#include "core/serialize/json_write_rating.hpp"

#include "core/serialize/json_text.hpp"
#include "core/serialize/json_write_model.hpp"
#include "core/serialize/json_write_schema.hpp"
#include "core/serialize/json_write_tables.hpp"

namespace norva::serialize::json {
namespace {

// Every element goes through value_f64 in span order, so these arrays keep f64 width in the text
// form; an empty span gives [].
void write_f64s(JsonWriter& w, std::span<const double> v) {
  w.begin_array();
  for (const double x : v) w.value_f64(x);
  w.end_array();
}

// Same as write_f64s but through value_f32, which is how borders and thresholds keep their f32
// width in the text form.
void write_f32s(JsonWriter& w, std::span<const float> v) {
  w.begin_array();
  for (const float x : v) w.value_f32(x);
  w.end_array();
}

void write_strings(JsonWriter& w, std::span<const std::string> v) {
  w.begin_array();
  for (const std::string& s : v) w.value_string(s);
  w.end_array();
}

// An absent vector is written as null rather than skipped, so the key is always present; a present
// but empty vector gives [], which stays distinct from null.
void write_optional_f64s(JsonWriter& w, const std::optional<std::vector<double>>& v) {
  if (v) {
    write_f64s(w, *v);
  } else {
    w.value_null();
  }
}

void write_level(JsonWriter& w, const CatLevelExport& l) {
  w.begin_object();
  w.key("label");
  w.value_string(l.label);
  w.key("cell");
  w.value_uint(l.cell);
  w.key("members");
  write_strings(w, l.members);
  w.key("synthetic");
  w.value_bool(l.synthetic);
  w.end_object();
}

// Each entry of categorical_low_cells becomes null when absent and an array of cell numbers when
// present, so a present but empty list is [] and not null.
void write_box(JsonWriter& w, const explain::FactoredBoxExport& b) {
  w.begin_object();
  w.key("thresholds");
  write_f32s(w, b.thresholds);
  w.key("missing_left");
  w.begin_array();
  for (const bool m : b.missing_left) w.value_bool(m);
  w.end_array();
  w.key("categorical_low_cells");
  w.begin_array();
  for (const auto& cells : b.categorical_low_cells) {
    // continue leaves exactly one null in this slot and moves on without opening an array.
    if (!cells) {
      w.value_null();
      continue;
    }
    w.begin_array();
    for (const std::uint32_t c : *cells) w.value_uint(c);
    w.end_array();
  }
  w.end_array();
  w.key("octants");
  write_f64s(w, b.octants);
  w.end_object();
}

// The key order here fixes the text form of a table; relativities and se_band go through
// write_optional_f64s, so either one is null when absent.
void write_table(JsonWriter& w, const RatingTable& t) {
  w.begin_object();
  w.key("feature_set");
  write_feature_set(w, t.feature_set);
  w.key("feature_names");
  write_strings(w, t.feature_names);
  w.key("axes");
  w.begin_array();
  for (const AxisExport& a : t.axes) write_axis_export(w, a);
  w.end_array();
  w.key("shape");
  w.begin_array();
  for (const std::uint32_t e : t.shape) w.value_uint(e);
  w.end_array();
  w.key("values");
  write_f64s(w, t.values);
  w.key("relativities");
  write_optional_f64s(w, t.relativities);
  w.key("support");
  write_f64s(w, t.support);
  w.key("se_band");
  write_optional_f64s(w, t.se_band);
  w.key("variance");
  w.value_f64(t.variance);
  w.key("sobol");
  w.value_f64(t.sobol);
  w.end_object();
}

// Writes no axes or values; the entry's content is its list of boxes, each written by write_box.
void write_factored(JsonWriter& w, const RatingFactored& f) {
  w.begin_object();
  w.key("feature_set");
  write_feature_set(w, f.feature_set);
  w.key("feature_names");
  write_strings(w, f.feature_names);
  w.key("boxes");
  w.begin_array();
  for (const explain::FactoredBoxExport& b : f.boxes) write_box(w, b);
  w.end_array();
  w.key("variance");
  w.value_f64(f.variance);
  w.key("sobol");
  w.value_f64(f.sobol);
  w.end_object();
}

// ---------------------------------------------------------------------------
// Value form

JsonValue f32_value(float v) { return JsonValue::number(static_cast<double>(v)); }

// Calls f on each item in order and pushes the result; an empty span gives an empty array. T is
// deduced from the span itself, so callers holding a vector must build the std::span<const T>
// themselves, because deduction does not consider the conversion.
template <class T, class F>
JsonValue array_of(std::span<const T> items, F&& f) {
  JsonValue a = JsonValue::array();
  for (const T& x : items) a.push(f(x));
  return a;
}

JsonValue f64s_value(std::span<const double> v) { return array_of(v, [](double x) { return JsonValue::number(x); }); }

JsonValue strings_value(std::span<const std::string> v) {
  return array_of(v, [](const std::string& s) { return JsonValue::string(s); });
}

JsonValue optional_f64s_value(const std::optional<std::vector<double>>& v) {
  return v ? f64s_value(*v) : JsonValue::null();
}

// {"Name": {"field": value}}
JsonValue variant_value(std::string_view name, std::string_view field, JsonValue v) {
  // For example, name Approximate, field reason and a string s give {"Approximate": {"reason":
  // s}}; v is moved into the inner object.
  JsonValue inner = JsonValue::object();
  inner.set(field, std::move(v));
  JsonValue outer = JsonValue::object();
  outer.set(name, std::move(inner));
  return outer;
}

// Exact is a unit variant and becomes the bare string "Exact"; the other case carries its reason
// string under the Approximate variant.
JsonValue mode_value(const engine::ExactnessMode& mode) {
  if (mode.is_exact()) return JsonValue::string("Exact");
  return variant_value("Approximate", "reason", JsonValue::string(mode.reason));
}

// The link and loss names come from the same tables that write_link and write_loss_id use, so both
// routes name them alike; tweedie_rho is widened from f32, or is null when absent.
JsonValue objective_value(const loss::ObjectiveTag& t) {
  JsonValue v = JsonValue::object();
  v.set("link", JsonValue::string(std::string(link_name(t.link))));
  v.set("loss", JsonValue::string(std::string(loss_name(t.loss))));
  v.set("tweedie_rho", t.tweedie_rho ? f32_value(*t.tweedie_rho) : JsonValue::null());
  return v;
}

// ProductMarginals and ExposureMarginals carry a parameter and become one-key objects, reading
// only laplace or floor respectively; Uniform and Joint are bare strings.
JsonValue measure_value(const explain::RefMeasure& m) {
  switch (m.tag) {
    case explain::RefMeasure::Tag::ProductMarginals: return variant_value("ProductMarginals", "laplace", f32_value(m.laplace));
    case explain::RefMeasure::Tag::Uniform: return JsonValue::string("Uniform");
    case explain::RefMeasure::Tag::Joint: return JsonValue::string("Joint");
    case explain::RefMeasure::Tag::ExposureMarginals: return variant_value("ExposureMarginals", "floor", f32_value(m.floor));
  }
  // Reached only when the tag holds none of the four enumerators handled above; the measure then
  // appears as null.
  return JsonValue::null();
}

JsonValue level_value(const CatLevelExport& l) {
  JsonValue v = JsonValue::object();
  v.set("label", JsonValue::string(l.label));
  v.set("cell", JsonValue::uint(l.cell));
  v.set("members", strings_value(l.members));
  v.set("synthetic", JsonValue::boolean(l.synthetic));
  return v;
}

JsonValue axis_value(const AxisExport& a) {
  JsonValue v = JsonValue::object();
  v.set("raw", JsonValue::uint(a.raw));
  v.set("name", JsonValue::string(a.name));
  v.set("borders", array_of(std::span<const float>(a.borders), f32_value));
  v.set("cells", JsonValue::uint(a.cells));
  // levels and default_cell follow the text form: null when absent, otherwise an array of level
  // objects or a number.
  v.set("levels", a.levels ? array_of(std::span<const CatLevelExport>(*a.levels), level_value) : JsonValue::null());
  v.set("default_cell", a.default_cell ? JsonValue::uint(*a.default_cell) : JsonValue::null());
  return v;
}

JsonValue box_value(const explain::FactoredBoxExport& b) {
  JsonValue v = JsonValue::object();
  v.set("thresholds", array_of(std::span<const float>(b.thresholds), f32_value));
  JsonValue missing = JsonValue::array();
  for (const bool m : b.missing_left) missing.push(JsonValue::boolean(m));
  v.set("missing_left", std::move(missing));
  JsonValue low = JsonValue::array();
  for (const auto& cells : b.categorical_low_cells) {
    // Mirrors write_box: an absent entry is null, and a present one is an array, including [] for
    // an empty list.
    low.push(cells ? array_of(std::span<const std::uint32_t>(*cells), [](std::uint32_t c) { return JsonValue::uint(c); })
                   : JsonValue::null());
  }
  v.set("categorical_low_cells", std::move(low));
  v.set("octants", f64s_value(b.octants));
  return v;
}

JsonValue table_value(const RatingTable& t) {
  JsonValue v = JsonValue::object();
  v.set("feature_set", feature_set_value(t.feature_set));
  v.set("feature_names", strings_value(t.feature_names));
  v.set("axes", array_of(std::span<const AxisExport>(t.axes), axis_value));
  v.set("shape", array_of(std::span<const std::uint32_t>(t.shape), [](std::uint32_t e) { return JsonValue::uint(e); }));
  v.set("values", f64s_value(t.values));
  v.set("relativities", optional_f64s_value(t.relativities));
  v.set("support", f64s_value(t.support));
  v.set("se_band", optional_f64s_value(t.se_band));
  v.set("variance", JsonValue::number(t.variance));
  v.set("sobol", JsonValue::number(t.sobol));
  return v;
}

JsonValue factored_value(const RatingFactored& f) {
  JsonValue v = JsonValue::object();
  v.set("feature_set", feature_set_value(f.feature_set));
  v.set("feature_names", strings_value(f.feature_names));
  v.set("boxes", array_of(std::span<const explain::FactoredBoxExport>(f.boxes), box_value));
  v.set("variance", JsonValue::number(f.variance));
  v.set("sobol", JsonValue::number(f.sobol));
  return v;
}

}  // namespace

// Shared by write_table for each axis and by encode_axis_exports_json for bare axes, so both use
// one axis format.
void write_axis_export(JsonWriter& w, const AxisExport& a) {
  w.begin_object();
  w.key("raw");
  w.value_uint(a.raw);
  w.key("name");
  w.value_string(a.name);
  w.key("borders");
  write_f32s(w, a.borders);
  w.key("cells");
  w.value_uint(a.cells);
  w.key("levels");
  if (a.levels) {
    w.begin_array();
    for (const CatLevelExport& l : *a.levels) write_level(w, l);
    w.end_array();
  } else {
    w.value_null();
  }
  w.key("default_cell");
  if (a.default_cell) {
    w.value_uint(*a.default_cell);
  } else {
    w.value_null();
  }
  w.end_object();
}

// Mode, link, objective and reference measure are written by the helpers of the model and schema
// writers; f0 goes through value_f64, so it is written at f64 width.
void write_rating_export(JsonWriter& w, const RatingExport& e) {
  w.begin_object();
  w.key("format_version");
  w.value_uint(e.format_version);
  w.key("schema_version");
  w.value_uint(e.schema_version);
  w.key("mode");
  write_exactness_mode(w, e.mode);
  w.key("link");
  write_link(w, e.link);
  w.key("objective");
  write_objective_tag(w, e.objective);
  w.key("f0");
  w.value_f64(e.f0);
  w.key("reference_measure");
  write_ref_measure(w, e.reference_measure);
  w.key("tables");
  w.begin_array();
  for (const RatingTable& t : e.tables) write_table(w, t);
  w.end_array();
  w.key("factored");
  w.begin_array();
  for (const RatingFactored& f : e.factored) write_factored(w, f);
  w.end_array();
  w.end_object();
}

// Writes each id's value in the order ids() yields them; an empty set gives []. The pruning report
// values also use this for their feature sets.
JsonValue feature_set_value(const explain::FeatureSet& u) {
  JsonValue a = JsonValue::array();
  for (const FeatureId id : u.ids()) a.push(JsonValue::uint(id.value));
  return a;
}

JsonValue rating_export_value(const RatingExport& e) {
  JsonValue v = JsonValue::object();
  v.set("format_version", JsonValue::uint(e.format_version));
  v.set("schema_version", JsonValue::uint(e.schema_version));
  v.set("mode", mode_value(e.mode));
  v.set("link", JsonValue::string(std::string(link_name(e.link))));
  v.set("objective", objective_value(e.objective));
  v.set("f0", JsonValue::number(e.f0));
  v.set("reference_measure", measure_value(e.reference_measure));
  v.set("tables", array_of(std::span<const RatingTable>(e.tables), table_value));
  v.set("factored", array_of(std::span<const RatingFactored>(e.factored), factored_value));
  return v;
}

}  // namespace norva::serialize::json

namespace norva::serialize {

// The pretty layout is chosen here; serialized attaches the label RatingExport JSON to any failure
// that json_text reports.
Result<std::string> encode_rating_export_json(const RatingExport& e) {
  return serialized("RatingExport JSON",
                    json_text(JsonWriter::Layout::Pretty, [&](JsonWriter& w) { json::write_rating_export(w, e); }));
}

// Writes a compact top-level array with one object per axis, in span order; an empty span gives
// [].
Result<std::string> encode_axis_exports_json(std::span<const AxisExport> axes) {
  return serialized("merged axes", json_text(JsonWriter::Layout::Compact, [&](JsonWriter& w) {
                      w.begin_array();
                      for (const AxisExport& a : axes) json::write_axis_export(w, a);
                      w.end_array();
                    }));
}

Result<std::string> encode_labelled_rating_exports_json(std::span<const std::string> labels,
                                                        std::span<const RatingExport> exports) {
  return json_text(JsonWriter::Layout::Pretty, [&](JsonWriter& w) {
    JsonValue root = JsonValue::object();
    // The loop stops at the shorter span, so with three labels and two exports only the first two
    // labels appear.
    for (std::size_t k = 0; k < labels.size() && k < exports.size(); ++k) {
      // What a repeated label does depends on JsonValue::set; each call sets the key to the next
      // export's tree.
      root.set(labels[k], json::rating_export_value(exports[k]));
    }
    // The whole tree is built before anything reaches the writer. This result is returned without
    // serialized, so a failure keeps json_text's own error.
    root.write(w);
  });
}

}  // namespace norva::serialize
