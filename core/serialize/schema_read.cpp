// Reader of ModelSchema with its categorical encoders. Nothing is judged but
// the wire form: lengths of names and kinds, encoder options, level bins and
// finiteness are for the model's validation after the whole document.

#include "core/serialize/record_read.hpp"

namespace norva::serialize {
namespace {

// Each constant is the number of indexes a tagged choice allows, and each is handed to
// read_variant as that choice's bound.
constexpr std::uint32_t kLeakageVariants = 3;
constexpr std::uint32_t kSmoothVariants = 2;
constexpr std::uint32_t kTargetVariants = 4;

// Wraps read_string so it can be passed to read_list as the element reader.
Decoded<std::string> read_one_string(Decoder& d) { return d.read_string(); }

Decoded<std::vector<std::string>> read_strings(Decoder& d) { return d.read_list<std::string>(read_one_string); }

// Fields are read in the writer's order: label, member list, encoding, bin and then weight.
Decoded<cat::CatLevel> read_cat_level(Decoder& d) {
  cat::CatLevel l;
  NR_ASSIGN_OR_RETURN(l.label, d.read_string());
  NR_ASSIGN_OR_RETURN(l.members, read_strings(d));
  NR_ASSIGN_OR_RETURN(l.encoding, d.read_f32());
  NR_ASSIGN_OR_RETURN(l.bin, d.read_u8());
  NR_ASSIGN_OR_RETURN(l.weight, d.read_f32());
  return l;
}

Decoded<cat::TsConfig> read_ts_config(Decoder& d) {
  cat::TsConfig c;
  NR_ASSIGN_OR_RETURN(const std::uint32_t leakage, d.read_variant(kLeakageVariants));
  switch (leakage) {
    case 0: {
      NR_ASSIGN_OR_RETURN(const std::uint32_t n_perms, d.read_u32());
      c.leakage = cat::LeakageScheme::ordered(n_perms);
      break;
    }
    case 1: {
      NR_ASSIGN_OR_RETURN(const std::uint32_t k, d.read_u32());
      c.leakage = cat::LeakageScheme::kfold(k);
      break;
    }
    // Under the bound of 3, index 2 is the only value left, and it means leave-one-out, which has
    // no payload.
    default: c.leakage = cat::LeakageScheme::leave_one_out();
  }
  NR_ASSIGN_OR_RETURN(const std::uint32_t smooth, d.read_variant(kSmoothVariants));
  // Index 0 is a fixed smoothing that carries m; index 1 is automatic and carries nothing.
  if (smooth == 0) {
    NR_ASSIGN_OR_RETURN(const float m, d.read_f32());
    c.smooth = cat::Smooth::fixed(m);
  } else {
    c.smooth = cat::Smooth::automatic();
  }
  NR_ASSIGN_OR_RETURN(const std::uint32_t target, d.read_variant(kTargetVariants));
  // Only index 3 carries a class id. Any other index becomes that tag with class id 0, so index 1
  // reads as tag 1 with class 0.
  if (target == 3) {
    NR_ASSIGN_OR_RETURN(const std::uint32_t class_id, d.read_u32());
    c.target = cat::CatTarget::class_freq(class_id);
  } else {
    c.target = cat::CatTarget{static_cast<cat::CatTarget::Tag>(target), 0};
  }
  NR_ASSIGN_OR_RETURN(c.target_borders, d.read_u32());
  NR_ASSIGN_OR_RETURN(c.one_hot_max_size, d.read_u32());
  NR_ASSIGN_OR_RETURN(c.min_data_per_group, d.read_f32());
  return c;
}

Decoded<cat::CatEncoder> read_cat_encoder(Decoder& d) {
  cat::CatEncoder e;
  NR_ASSIGN_OR_RETURN(e.raw.value, d.read_u32());
  NR_ASSIGN_OR_RETURN(e.id.value, d.read_u8());
  NR_ASSIGN_OR_RETURN(e.levels, d.read_list<cat::CatLevel>(read_cat_level));
  NR_ASSIGN_OR_RETURN(e.base, d.read_f32());
  // The config comes after the level list and the base value, matching the writer's CatEncoder
  // layout.
  NR_ASSIGN_OR_RETURN(e.config, read_ts_config(d));
  return e;
}

}  // namespace

Decoded<engine::ModelSchema> read_model_schema(Decoder& d) {
  engine::ModelSchema s;
  NR_ASSIGN_OR_RETURN(s.feature_names, read_strings(d));
  NR_ASSIGN_OR_RETURN(s.feature_kinds, d.read_list<AxisKind>(read_axis_kind));
  NR_ASSIGN_OR_RETURN(s.cat_encoders.encoders, d.read_list<cat::CatEncoder>(read_cat_encoder));
  // When the tag is false, class_labels is left as the default the schema was constructed with.
  NR_ASSIGN_OR_RETURN(const bool has_labels, d.read_option_tag());
  if (has_labels) {
    NR_ASSIGN_OR_RETURN(s.class_labels, read_strings(d));
  }
  // The objective is the last field of the schema record.
  NR_ASSIGN_OR_RETURN(s.objective, read_objective_tag(d));
  return s;
}

}  // namespace norva::serialize
