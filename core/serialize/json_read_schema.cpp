/*
 * Reads the model schema and its categorical-encoder settings from JSON. read_model_schema
 * descends into read_cat_encoder_store, read_cat_encoder, read_cat_level and read_ts_config. The
 * TsConfig fields in turn go to small variant readers for the leakage scheme, smoothing and
 * categorical target. Each of these readers collects the single value of its Struct-shaped
 * variants into a local, then picks a factory by the variant index. Loss and link ids are cast
 * straight from the index, so those variant tables follow the order of the enums.
 */
#include "core/serialize/json_read_schema.hpp"

#include <array>

#include "core/serialize/json_read_axes.hpp"
#include "core/serialize/json_record.hpp"

namespace norva::serialize::json {
namespace {

// class_labels is the only Optional key; read_model_schema reads it through read_optional at index
// 3.
constexpr Record<5> kModelSchema{"struct ModelSchema",
                                 {{{"feature_names"},
                                   {"feature_kinds"},
                                   {"cat_encoders"},
                                   {"class_labels", Presence::Optional},
                                   {"objective"}}}};
constexpr Record<1> kCatEncoderStore{"struct CatEncoderStore", {{{"encoders"}}}};
constexpr Record<5> kCatEncoder{"struct CatEncoder", {{{"raw"}, {"id"}, {"levels"}, {"base"}, {"config"}}}};
constexpr Record<5> kCatLevel{"struct CatLevel", {{{"label"}, {"members"}, {"encoding"}, {"bin"}, {"weight"}}}};
constexpr Record<6> kTsConfig{"struct TsConfig",
                              {{{"leakage"},
                                {"smooth"},
                                {"target"},
                                {"target_borders"},
                                {"one_hot_max_size"},
                                {"min_data_per_group"}}}};
// tweedie_rho is Optional and read through read_optional at index 2.
constexpr Record<3> kObjectiveTag{"struct ObjectiveTag",
                                  {{{"link"}, {"loss"}, {"tweedie_rho", Presence::Optional}}}};

// Ordered and KFold both fill the same uint32 n in read_leakage_scheme: n_perms for one, k for the
// other.
constexpr Record<1> kOrdered{"struct variant LeakageScheme::Ordered", {{{"n_perms"}}}};
constexpr Record<1> kKFold{"struct variant LeakageScheme::KFold", {{{"k"}}}};
constexpr Record<1> kFixed{"struct variant Smooth::Fixed", {{{"m"}}}};
constexpr Record<1> kClassFreq{"struct variant CatTarget::ClassFreq", {{{"class"}}}};

// Indices map to the factories in read_leakage_scheme: 0 ordered, 1 kfold, 2 leave_one_out.
constexpr std::array<Variant, 3> kLeakageVariants{
    {{"Ordered", VariantShape::Struct}, {"KFold", VariantShape::Struct}, {"LeaveOneOut"}}};
constexpr std::array<Variant, 2> kSmoothVariants{{{"Fixed", VariantShape::Struct}, {"Auto"}}};
constexpr std::array<Variant, 4> kCatTargetVariants{
    {{"Mean"}, {"LogMean"}, {"Count"}, {"ClassFreq", VariantShape::Struct}}};
// read_loss_id casts the index to loss::LossId, so reordering these names changes which loss a
// text reads as.
constexpr std::array<Variant, 6> kLossVariants{
    {{"SquaredError"}, {"Logistic"}, {"Poisson"}, {"Gamma"}, {"Tweedie"}, {"Softmax"}}};
// Cast to loss::Link by index in read_link: 0 Identity, 1 Log, 2 Logit.
constexpr std::array<Variant, 3> kLinkVariants{{{"Identity"}, {"Log"}, {"Logit"}}};

}  // namespace

Result<engine::ModelSchema> read_model_schema(JsonReader& r) {
  engine::ModelSchema s;
  NR_TRY(read_record(r, kModelSchema, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return store(s.feature_names, read_vector<std::string>(r, read_string));
      case 1: return store(s.feature_kinds, read_axis_kind_list(r));
      case 2: return store(s.cat_encoders, read_cat_encoder_store(r));
      case 3: return read_optional(r, s.class_labels, [&] { return read_vector<std::string>(r, read_string); });
      default: return store(s.objective, read_objective_tag(r));
    }
  }));
  return s;
}

Result<cat::CatEncoderStore> read_cat_encoder_store(JsonReader& r) {
  // Named store_ because a local called store would hide the store helper called inside the
  // lambda.
  cat::CatEncoderStore store_;
  NR_TRY(read_record(r, kCatEncoderStore,
                     [&](std::size_t) { return store(store_.encoders, read_vector<cat::CatEncoder>(r, read_cat_encoder)); }));
  return store_;
}

Result<cat::CatEncoder> read_cat_encoder(JsonReader& r) {
  cat::CatEncoder e;
  NR_TRY(read_record(r, kCatEncoder, [&](std::size_t i) -> Status {
    switch (i) {
      // raw and id are written into the value members of their wrappers, at 32 and 8 bits.
      case 0: return store(e.raw.value, read_unsigned<std::uint32_t>(r));
      case 1: return store(e.id.value, read_unsigned<std::uint8_t>(r));
      case 2: return store(e.levels, read_vector<cat::CatLevel>(r, read_cat_level));
      case 3: return store(e.base, r.read_f32());
      default: return store(e.config, read_ts_config(r));
    }
  }));
  return e;
}

Result<cat::CatLevel> read_cat_level(JsonReader& r) {
  cat::CatLevel l;
  NR_TRY(read_record(r, kCatLevel, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return store(l.label, r.read_string());
      case 1: return store(l.members, read_vector<std::string>(r, read_string));
      case 2: return store(l.encoding, r.read_f32());
      // bin must fit 8 bits; encoding and weight are f32.
      case 3: return store(l.bin, read_unsigned<std::uint8_t>(r));
      default: return store(l.weight, r.read_f32());
    }
  }));
  return l;
}

Result<cat::TsConfig> read_ts_config(JsonReader& r) {
  cat::TsConfig c;
  NR_TRY(read_record(r, kTsConfig, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return store(c.leakage, read_leakage_scheme(r));
      case 1: return store(c.smooth, read_smooth(r));
      case 2: return store(c.target, read_cat_target(r));
      // target_borders and one_hot_max_size are 32-bit unsigned; min_data_per_group is an f32.
      case 3: return store(c.target_borders, read_unsigned<std::uint32_t>(r));
      case 4: return store(c.one_hot_max_size, read_unsigned<std::uint32_t>(r));
      default: return store(c.min_data_per_group, r.read_f32());
    }
  }));
  return c;
}

Result<cat::LeakageScheme> read_leakage_scheme(JsonReader& r) {
  std::uint32_t n = 0;
  NR_ASSIGN_OR_RETURN(std::size_t v, read_enum(r, kLeakageVariants, [&](std::size_t i) -> Status {
    // Index 0 selects kOrdered; KFold is the only other Struct-shaped variant, so any other index
    // reads kKFold.
    return read_record(r, i == 0 ? kOrdered : kKFold,
                       [&](std::size_t) { return store(n, read_unsigned<std::uint32_t>(r)); });
  }));
  switch (v) {
    case 0: return cat::LeakageScheme::ordered(n);
    case 1: return cat::LeakageScheme::kfold(n);
    // LeaveOneOut, index 2, takes no value and ignores n.
    default: return cat::LeakageScheme::leave_one_out();
  }
}

Result<cat::Smooth> read_smooth(JsonReader& r) {
  float m = 0.0f;
  NR_ASSIGN_OR_RETURN(std::size_t v, read_enum(r, kSmoothVariants, [&](std::size_t) -> Status {
    // Only Fixed has a body; for Auto, m stays 0 and is not used.
    return read_record(r, kFixed, [&](std::size_t) { return store(m, r.read_f32()); });
  }));
  // e.g. {"Fixed": {"m": 2.0}} gives fixed(2.0), while "Auto" gives automatic().
  return v == 0 ? cat::Smooth::fixed(m) : cat::Smooth::automatic();
}

Result<cat::CatTarget> read_cat_target(JsonReader& r) {
  std::uint32_t c = 0;
  NR_ASSIGN_OR_RETURN(std::size_t v, read_enum(r, kCatTargetVariants, [&](std::size_t) -> Status {
    // Only ClassFreq is Struct-shaped; its class index is kept in c and used only by the default
    // branch.
    return read_record(r, kClassFreq, [&](std::size_t) { return store(c, read_unsigned<std::uint32_t>(r)); });
  }));
  switch (v) {
    case 0: return cat::CatTarget::mean();
    case 1: return cat::CatTarget::log_mean();
    case 2: return cat::CatTarget::count();
    default: return cat::CatTarget::class_freq(c);
  }
}

Result<loss::ObjectiveTag> read_objective_tag(JsonReader& r) {
  loss::ObjectiveTag t;
  NR_TRY(read_record(r, kObjectiveTag, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return store(t.link, read_link(r));
      case 1: return store(t.loss, read_loss_id(r));
      // Leaves t.tweedie_rho empty when read_optional meets null.
      default: return read_optional(r, t.tweedie_rho, [&] { return r.read_f32(); });
    }
  }));
  return t;
}

Result<loss::LossId> read_loss_id(JsonReader& r) {
  // Every loss variant is a plain name, so the callback has nothing to read and returns an empty
  // Status.
  NR_ASSIGN_OR_RETURN(std::size_t v, read_enum(r, kLossVariants, [](std::size_t) { return Status{}; }));
  return static_cast<loss::LossId>(v);
}

Result<loss::Link> read_link(JsonReader& r) {
  // Every link variant is a plain name as well, so the same empty callback serves.
  NR_ASSIGN_OR_RETURN(std::size_t v, read_enum(r, kLinkVariants, [](std::size_t) { return Status{}; }));
  return static_cast<loss::Link>(v);
}

}  // namespace norva::serialize::json
