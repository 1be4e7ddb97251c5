// Binary writer of ModelSchema: names, kinds, the categorical encoders with
// their levels and options, the optional class labels and the objective.
//
//   ModelSchema   names (count, strings) | kinds (count, AxisKind) | encoders (count, CatEncoder)
//                 | class_labels option of strings | objective
//   CatEncoder    raw varint | id u8 | levels (count, CatLevel) | base f32 | TsConfig
//   CatLevel      label string | members (count, strings) | encoding f32 | bin u8 | weight f32
//   TsConfig      leakage variant (+ n_perms | k) | smooth variant (+ m f32) | target variant
//                 (+ class) | target_borders varint | one_hot_max_size varint | min_data_per_group f32
//   ObjectiveTag  link variant | loss variant | tweedie_rho option of f32

#include "core/serialize/record_write.hpp"

namespace norva::serialize {
namespace {

void write_strings(Encoder& e, const std::vector<std::string>& items) {
  e.count(items.size());
  for (const std::string& s : items) e.string(s);
}

void write_ts_config(Encoder& e, const cat::TsConfig& c) {
  e.variant(static_cast<std::uint32_t>(c.leakage.tag));
  if (c.leakage.tag == cat::LeakageScheme::Tag::Ordered) e.varint(c.leakage.n_perms);
  if (c.leakage.tag == cat::LeakageScheme::Tag::KFold) e.varint(c.leakage.k);
  e.variant(static_cast<std::uint32_t>(c.smooth.tag));
  if (c.smooth.tag == cat::Smooth::Tag::Fixed) e.f32(c.smooth.m);
  e.variant(static_cast<std::uint32_t>(c.target.tag));
  if (c.target.tag == cat::CatTarget::Tag::ClassFreq) e.varint(c.target.class_id);
  e.varint(c.target_borders);
  e.varint(c.one_hot_max_size);
  e.f32(c.min_data_per_group);
}

void write_cat_encoder(Encoder& e, const cat::CatEncoder& enc) {
  e.varint(enc.raw.value);
  e.u8(enc.id.value);
  e.count(enc.levels.size());
  for (const cat::CatLevel& l : enc.levels) {
    e.string(l.label);
    write_strings(e, l.members);
    e.f32(l.encoding);
    e.u8(l.bin);
    e.f32(l.weight);
  }
  e.f32(enc.base);
  write_ts_config(e, enc.config);
}

}  // namespace

void write_objective_tag(Encoder& e, const loss::ObjectiveTag& tag) {
  write_link(e, tag.link);
  e.variant(static_cast<std::uint32_t>(tag.loss));
  e.option_tag(tag.tweedie_rho.has_value());
  if (tag.tweedie_rho) e.f32(*tag.tweedie_rho);
}

void write_model_schema(Encoder& e, const engine::ModelSchema& s) {
  write_strings(e, s.feature_names);
  e.count(s.feature_kinds.size());
  for (const AxisKind& k : s.feature_kinds) write_axis_kind(e, k);
  e.count(s.cat_encoders.encoders.size());
  for (const cat::CatEncoder& enc : s.cat_encoders.encoders) write_cat_encoder(e, enc);
  e.option_tag(s.class_labels.has_value());
  if (s.class_labels) write_strings(e, *s.class_labels);
  write_objective_tag(e, s.objective);
}

}  // namespace norva::serialize
