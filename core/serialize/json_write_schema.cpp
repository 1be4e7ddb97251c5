/*
 * Streams the schema records into a JsonWriter, writing each enum through a name table indexed by
 * its underlying value. Variants that carry a field become a one-key object wrapping another
 * one-key object, while field-less variants become bare strings. write_model_schema descends into
 * the categorical encoders, each with its levels and options, and into the objective tag.
 * link_name and loss_name also feed the rating export's value form.
 */
#include "core/serialize/json_write_schema.hpp"

#include <string_view>

#include "core/serialize/json_write_axes.hpp"

namespace norva::serialize::json {
namespace {

// Each table is indexed by casting the enum to size_t, so its entries must stay in the enum's
// enumerator order; reordering either side would write the wrong name.
constexpr std::string_view kLinkNames[] = {"Identity", "Log", "Logit"};
constexpr std::string_view kLossNames[] = {"SquaredError", "Logistic", "Poisson", "Gamma", "Tweedie", "Softmax"};
constexpr std::string_view kLeakageNames[] = {"Ordered", "KFold", "LeaveOneOut"};
constexpr std::string_view kSmoothNames[] = {"Fixed", "Auto"};
constexpr std::string_view kCatTargetNames[] = {"Mean", "LogMean", "Count", "ClassFreq"};

void write_strings(JsonWriter& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const std::string& s : v) w.value_string(s);
  w.end_array();
}

// {"Name": {"field": n}}
void write_uint_variant(JsonWriter& w, std::string_view name, std::string_view field, std::uint64_t v) {
  // For example, name KFold, field k and 5 give {"KFold":{"k":5}} in compact layout.
  w.begin_object();
  w.key(name);
  w.begin_object();
  w.key(field);
  w.value_uint(v);
  w.end_object();
  w.end_object();
}

void write_leakage(JsonWriter& w, const cat::LeakageScheme& l) {
  // The name is looked up before the switch; Ordered and KFold wrap their count, and LeaveOneOut
  // is written as the bare name.
  const std::string_view name = kLeakageNames[static_cast<std::size_t>(l.tag)];
  switch (l.tag) {
    case cat::LeakageScheme::Tag::Ordered: write_uint_variant(w, name, "n_perms", l.n_perms); break;
    case cat::LeakageScheme::Tag::KFold: write_uint_variant(w, name, "k", l.k); break;
    case cat::LeakageScheme::Tag::LeaveOneOut: w.value_string(name); break;
  }
}

void write_smooth(JsonWriter& w, const cat::Smooth& s) {
  const std::string_view name = kSmoothNames[static_cast<std::size_t>(s.tag)];
  // Only Fixed carries a parameter; any other tag, such as Auto, is written as its bare name and
  // returns before an object is opened.
  if (s.tag != cat::Smooth::Tag::Fixed) {
    w.value_string(name);
    return;
  }
  w.begin_object();
  w.key(name);
  w.begin_object();
  w.key("m");
  w.value_f32(s.m);
  w.end_object();
  w.end_object();
}

void write_cat_target(JsonWriter& w, const cat::CatTarget& t) {
  const std::string_view name = kCatTargetNames[static_cast<std::size_t>(t.tag)];
  // Only ClassFreq carries a field, its class id under the key class; the other targets are bare
  // names.
  if (t.tag == cat::CatTarget::Tag::ClassFreq) {
    write_uint_variant(w, name, "class", t.class_id);
  } else {
    w.value_string(name);
  }
}

void write_cat_level(JsonWriter& w, const cat::CatLevel& l) {
  w.begin_object();
  w.key("label");
  w.value_string(l.label);
  w.key("members");
  write_strings(w, l.members);
  w.key("encoding");
  w.value_f32(l.encoding);
  w.key("bin");
  w.value_uint(l.bin);
  w.key("weight");
  w.value_f32(l.weight);
  w.end_object();
}

}  // namespace

std::string_view link_name(loss::Link link) { return kLinkNames[static_cast<std::size_t>(link)]; }

std::string_view loss_name(loss::LossId loss) { return kLossNames[static_cast<std::size_t>(loss)]; }

void write_link(JsonWriter& w, loss::Link link) { w.value_string(link_name(link)); }

void write_loss_id(JsonWriter& w, loss::LossId loss) { w.value_string(loss_name(loss)); }

void write_ts_config(JsonWriter& w, const cat::TsConfig& c) {
  w.begin_object();
  w.key("leakage");
  write_leakage(w, c.leakage);
  w.key("smooth");
  write_smooth(w, c.smooth);
  w.key("target");
  write_cat_target(w, c.target);
  w.key("target_borders");
  w.value_uint(c.target_borders);
  w.key("one_hot_max_size");
  w.value_uint(c.one_hot_max_size);
  w.key("min_data_per_group");
  w.value_f32(c.min_data_per_group);
  w.end_object();
}

void write_cat_encoder(JsonWriter& w, const cat::CatEncoder& e) {
  w.begin_object();
  w.key("raw");
  // raw and id are wrappers, so their value members are written as plain numbers.
  w.value_uint(e.raw.value);
  w.key("id");
  w.value_uint(e.id.value);
  w.key("levels");
  w.begin_array();
  for (const cat::CatLevel& l : e.levels) write_cat_level(w, l);
  w.end_array();
  w.key("base");
  w.value_f32(e.base);
  w.key("config");
  write_ts_config(w, e.config);
  w.end_object();
}

void write_objective_tag(JsonWriter& w, const loss::ObjectiveTag& t) {
  w.begin_object();
  w.key("link");
  write_link(w, t.link);
  w.key("loss");
  write_loss_id(w, t.loss);
  w.key("tweedie_rho");
  if (t.tweedie_rho) {
    w.value_f32(*t.tweedie_rho);
  } else {
    w.value_null();
  }
  w.end_object();
}

void write_model_schema(JsonWriter& w, const engine::ModelSchema& s) {
  w.begin_object();
  w.key("feature_names");
  write_strings(w, s.feature_names);
  w.key("feature_kinds");
  w.begin_array();
  for (const AxisKind& k : s.feature_kinds) write_axis_kind(w, k);
  w.end_array();
  w.key("cat_encoders");
  // cat_encoders is written as an object with the single key encoders holding the encoder array,
  // not as the array itself.
  w.begin_object();
  w.key("encoders");
  w.begin_array();
  for (const cat::CatEncoder& e : s.cat_encoders.encoders) write_cat_encoder(w, e);
  w.end_array();
  w.end_object();
  w.key("class_labels");
  // class_labels is null when absent and an array of strings when present.
  if (s.class_labels) {
    write_strings(w, *s.class_labels);
  } else {
    w.value_null();
  }
  w.key("objective");
  write_objective_tag(w, s.objective);
  w.end_object();
}

}  // namespace norva::serialize::json
