// Readers of the small shared fields: border grids, axis provenance, axis
// kinds, links, exactness modes and objective tags. Values are taken as
// stored; only variant indexes and option tags are judged.

#include "core/serialize/record_read.hpp"

namespace norva::serialize {
namespace {

// Each count bounds the index read_variant accepts for that field, and the static_casts below
// depend on it matching the number of enum variants.
constexpr std::uint32_t kAxisKindVariants = 3;
constexpr std::uint32_t kLinkVariants = 3;
constexpr std::uint32_t kModeVariants = 2;
constexpr std::uint32_t kLossVariants = 6;

// Fields are read in stored order: the borders list, then n_bins as u16, then missing_bin as u8;
// this order must match the writer's.
Decoded<data::BorderGrid> read_border_grid(Decoder& d) {
  data::BorderGrid g;
  NR_ASSIGN_OR_RETURN(g.borders, d.read_list<float>([](Decoder& x) { return x.read_f32(); }));
  NR_ASSIGN_OR_RETURN(g.n_bins, d.read_u16());
  NR_ASSIGN_OR_RETURN(g.missing_bin, d.read_u8());
  return g;
}

// An entry is the raw axis index as u32 followed by its axis kind.
Decoded<AxisProvenance> read_provenance_entry(Decoder& d) {
  AxisProvenance p;
  NR_ASSIGN_OR_RETURN(p.raw.value, d.read_u32());
  NR_ASSIGN_OR_RETURN(p.kind, read_axis_kind(d));
  return p;
}

}  // namespace

Decoded<std::vector<data::BorderGrid>> read_border_grids(Decoder& d) {
  return d.read_list<data::BorderGrid>(read_border_grid);
}

Decoded<std::vector<AxisProvenance>> read_axis_provenance(Decoder& d) {
  return d.read_list<AxisProvenance>(read_provenance_entry);
}

Decoded<AxisKind> read_axis_kind(Decoder& d) {
  NR_ASSIGN_OR_RETURN(const std::uint32_t index, d.read_variant(kAxisKindVariants));
  AxisKind kind;
  kind.tag = static_cast<AxisKind::Tag>(index);
  // Only the CategoricalTS variant carries a payload byte, its encoding; the other kinds end at
  // the index.
  if (kind.tag == AxisKind::Tag::CategoricalTS) {
    NR_ASSIGN_OR_RETURN(kind.encoding.value, d.read_u8());
  }
  return kind;
}

Decoded<loss::Link> read_link(Decoder& d) {
  NR_ASSIGN_OR_RETURN(const std::uint32_t index, d.read_variant(kLinkVariants));
  return static_cast<loss::Link>(index);
}

Decoded<engine::ExactnessMode> read_exactness_mode(Decoder& d) {
  NR_ASSIGN_OR_RETURN(const std::uint32_t index, d.read_variant(kModeVariants));
  // Index 0 is exact with no payload; index 1 is followed by the reason string.
  if (index == 0) return engine::ExactnessMode::exact();
  NR_ASSIGN_OR_RETURN(std::string reason, d.read_string());
  return engine::ExactnessMode::approximate(std::move(reason));
}

// Read order is link, loss index, then an optional Tweedie power; when the option tag says absent,
// tweedie_rho keeps its default.
Decoded<loss::ObjectiveTag> read_objective_tag(Decoder& d) {
  loss::ObjectiveTag tag;
  NR_ASSIGN_OR_RETURN(tag.link, read_link(d));
  NR_ASSIGN_OR_RETURN(const std::uint32_t loss_index, d.read_variant(kLossVariants));
  tag.loss = static_cast<loss::LossId>(loss_index);
  NR_ASSIGN_OR_RETURN(const bool has_rho, d.read_option_tag());
  if (has_rho) {
    NR_ASSIGN_OR_RETURN(tag.tweedie_rho, d.read_f32());
  }
  return tag;
}

}  // namespace norva::serialize
