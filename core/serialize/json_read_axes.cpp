/*
 * Reads the axis records from JSON through a JsonReader. Each reader pairs a constant Record or
 * Variant table with a callback that read_record or read_enum calls with the index of the field or
 * variant it meets, so the switch cases follow the table's key order. Each field is put into a
 * local object through store, and that object is returned once the whole record has been read. The
 * list readers wrap the element readers in read_vector, and read_axis_id uses read_channel_ids for
 * one of its fields.
 */
#include "core/serialize/json_read_axes.hpp"

#include <array>

#include "core/serialize/json_record.hpp"

namespace norva::serialize::json {
namespace {

constexpr Record<3> kBorderGrid{"struct BorderGrid", {{{"borders"}, {"n_bins"}, {"missing_bin"}}}};
constexpr Record<2> kAxisProvenance{"struct AxisProvenance", {{{"raw"}, {"kind"}}}};
constexpr Record<1> kCategoricalTS{"struct variant AxisKind::CategoricalTS", {{{"encoding"}}}};
// Only joint_channels and band_of are marked Defaulted; they are indices 3 and 4 in read_axis_id.
constexpr Record<5> kAxisId{"struct AxisId",
                            {{{"raw"},
                              {"borders"},
                              {"cells"},
                              {"joint_channels", Presence::Defaulted},
                              {"band_of", Presence::Defaulted}}}};
// read_axis_kind casts the variant index straight to AxisKind::Tag, so this order must match the
// tag order: 0 Numeric, 1 CategoricalTS, 2 Missing.
constexpr std::array<Variant, 3> kAxisKindVariants{
    {{"Numeric"}, {"CategoricalTS", VariantShape::Struct}, {"Missing"}}};

}  // namespace

Result<data::BorderGrid> read_border_grid(JsonReader& r) {
  data::BorderGrid g;
  // Case 2 is the default branch. n_bins is read as a 16-bit unsigned and missing_bin as an 8-bit
  // one, so only the width of each number is checked here.
  NR_TRY(read_record(r, kBorderGrid, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return store(g.borders, read_vector<float>(r, read_f32));
      case 1: return store(g.n_bins, read_unsigned<std::uint16_t>(r));
      default: return store(g.missing_bin, read_unsigned<std::uint8_t>(r));
    }
  }));
  return g;
}

Result<std::vector<data::BorderGrid>> read_grid_list(JsonReader& r) {
  return read_vector<data::BorderGrid>(r, read_border_grid);
}

Result<AxisKind> read_axis_kind(JsonReader& r) {
  AxisKind kind;
  // CategoricalTS is the only Struct-shaped variant in the table, and the callback ignores the
  // index it is given and always reads the one-key encoding record.
  NR_ASSIGN_OR_RETURN(std::size_t v, read_enum(r, kAxisKindVariants, [&](std::size_t) -> Status {
    return read_record(r, kCategoricalTS,
                       [&](std::size_t) { return store(kind.encoding.value, read_unsigned<std::uint8_t>(r)); });
  }));
  // For Numeric and Missing, kind.encoding keeps its default value and only the tag is set from
  // the index.
  kind.tag = static_cast<AxisKind::Tag>(v);
  return kind;
}

Result<std::vector<AxisKind>> read_axis_kind_list(JsonReader& r) { return read_vector<AxisKind>(r, read_axis_kind); }

Result<AxisProvenance> read_axis_provenance(JsonReader& r) {
  AxisProvenance p;
  NR_TRY(read_record(r, kAxisProvenance, [&](std::size_t i) -> Status {
    // Index 0 is raw; any other index is kind, the record's second key.
    if (i == 0) return store(p.raw.value, read_unsigned<std::uint32_t>(r));
    return store(p.kind, read_axis_kind(r));
  }));
  return p;
}

Result<std::vector<AxisProvenance>> read_provenance_list(JsonReader& r) {
  return read_vector<AxisProvenance>(r, read_axis_provenance);
}

Result<explain::FeatureSet> read_feature_set(JsonReader& r) {
  // Each element is read as a uint32 and wrapped in FeatureId, and the FeatureSet is built from
  // the whole vector in one step.
  NR_ASSIGN_OR_RETURN(std::vector<FeatureId> ids, read_vector<FeatureId>(r, [](JsonReader& r) -> Result<FeatureId> {
                        NR_ASSIGN_OR_RETURN(std::uint32_t id, read_unsigned<std::uint32_t>(r));
                        return FeatureId{id};
                      }));
  return explain::FeatureSet(ids);
}

Result<std::optional<std::vector<TsEncodingId>>> read_channel_ids(JsonReader& r) {
  std::optional<std::vector<TsEncodingId>> out;
  // out is filled only through read_optional, so it stays empty when that helper meets null.
  NR_TRY(read_optional(r, out, [&] {
    return read_vector<TsEncodingId>(r, [](JsonReader& r) -> Result<TsEncodingId> {
      NR_ASSIGN_OR_RETURN(std::uint8_t id, read_unsigned<std::uint8_t>(r));
      return TsEncodingId{id};
    });
  }));
  return out;
}

Result<explain::AxisId> read_axis_id(JsonReader& r) {
  explain::AxisId a;
  NR_TRY(read_record(r, kAxisId, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return store(a.raw, read_unsigned<std::uint32_t>(r));
      case 1: return store(a.borders, read_vector<float>(r, read_f32));
      case 2: return store(a.cells, read_unsigned<std::uint32_t>(r));
      // Channel ids are 8-bit, read by read_channel_ids.
      case 3: return store(a.joint_channels, read_channel_ids(r));
      default:
        // band_of is given to read_optional directly rather than through store, so the status of
        // that read is the callback's result.
        return read_optional(r, a.band_of, [&] { return read_vector<std::uint32_t>(r, read_unsigned<std::uint32_t>); });
    }
  }));
  return a;
}

Result<std::vector<explain::AxisId>> read_axis_list(JsonReader& r) {
  return read_vector<explain::AxisId>(r, read_axis_id);
}

}  // namespace norva::serialize::json
