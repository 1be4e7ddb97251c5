/*
 * Appends the boosted-model records to an Encoder, one field after another, with no checks along
 * the way. write_model is the entry point: its weighted trees, grids, provenance, link, mode,
 * schema, schema_version and correction bank go in that fixed order, and the matching reader must
 * take them back in the same order. write_multiclass_model repeats write_model for each class.
 * Lists are written as a count and then their items. Optional and tagged values are written as a
 * tag, followed by a payload only for the tags that carry one.
 */
#include "core/serialize/record_write.hpp"

namespace norva::serialize {

void write_border_grids(Encoder& e, std::span<const data::BorderGrid> grids) {
  // The grid count comes first so a reader knows how many grid records follow. Each grid then
  // repeats the same pattern for its own border list.
  e.count(grids.size());
  for (const data::BorderGrid& g : grids) {
    e.count(g.borders.size());
    for (const float b : g.borders) e.f32(b);
    e.varint(g.n_bins);
    e.u8(g.missing_bin);
  }
}

void write_axis_kind(Encoder& e, const AxisKind& kind) {
  e.variant(static_cast<std::uint32_t>(kind.tag));
  // Only CategoricalTS carries an encoding byte after its index; every other kind is its index
  // alone.
  if (kind.tag == AxisKind::Tag::CategoricalTS) e.u8(kind.encoding.value);
}

void write_axis_provenance(Encoder& e, std::span<const AxisProvenance> provenance) {
  e.count(provenance.size());
  for (const AxisProvenance& p : provenance) {
    e.varint(p.raw.value);
    write_axis_kind(e, p.kind);
  }
}

void write_link(Encoder& e, loss::Link link) { e.variant(static_cast<std::uint32_t>(link)); }

void write_exactness_mode(Encoder& e, const engine::ExactnessMode& mode) {
  e.variant(static_cast<std::uint32_t>(mode.tag));
  // Only Approximate carries a reason string; the other mode is its index alone.
  if (mode.tag == engine::ExactnessMode::Tag::Approximate) e.string(mode.reason);
}

void write_correction_bank(Encoder& e, const std::optional<engine::CorrectionBank>& bank) {
  // The option tag is written even when the bank is absent, so an absent bank costs only that tag.
  e.option_tag(bank.has_value());
  if (!bank) return;
  e.count(bank->tables.size());
  for (const engine::CorrectionTable& t : bank->tables) {
    e.count(t.axes.size());
    for (const std::uint32_t a : t.axes) e.varint(a);
    e.count(t.shape.size());
    for (const std::uint32_t s : t.shape) e.varint(s);
    // bin_to_cell holds one map per entry, and each map has its own count ahead of its varints.
    e.count(t.bin_to_cell.size());
    for (const std::vector<std::uint32_t>& map : t.bin_to_cell) {
      e.count(map.size());
      for (const std::uint32_t c : map) e.varint(c);
    }
    e.count(t.values.size());
    for (const double v : t.values) e.f64(v);
  }
}

void write_oblivious_tree(Encoder& e, const engine::ObliviousTree& tree) {
  e.count(tree.splits.size());
  for (const engine::Split& s : tree.splits) {
    e.varint(s.axis);
    e.u8(s.bin_le);
    e.boolean(s.missing_left);
  }
  // No count: a reader derives the slot count from the split count.
  for (const float v : tree.leaves) e.f32(v);
  // The depth comes after the leaves, so a reader must already know how many leaves to skip before
  // it reaches this byte.
  e.u8(tree.depth);
}

void write_model(Encoder& e, const engine::Model& m) {
  e.f32(m.f0);
  e.count(m.trees.size());
  // Each pair is its weight followed by its tree.
  for (const engine::WeightedTree& wt : m.trees) {
    e.f32(wt.weight);
    write_oblivious_tree(e, wt.tree);
  }
  write_border_grids(e, m.grids);
  write_axis_provenance(e, m.provenance);
  write_link(e, m.link);
  write_exactness_mode(e, m.mode);
  // The schema sits between the mode and schema_version, and the correction option is the last
  // field of a Model.
  write_model_schema(e, m.schema);
  e.varint(m.schema_version);
  write_correction_bank(e, m.correction);
}

void write_multiclass_model(Encoder& e, const engine::MultiClassModel& m) {
  e.count(m.classes.size());
  for (const engine::Model& c : m.classes) write_model(e, c);
  e.count(m.class_labels.size());
  for (const std::string& label : m.class_labels) e.string(label);
  // Each class already carried its own schema_version inside write_model; this outer one closes
  // the multiclass record.
  e.varint(m.schema_version);
}

}  // namespace norva::serialize
