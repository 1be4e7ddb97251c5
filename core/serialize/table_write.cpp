/*
 * Appends the table-model records to an Encoder field by field, in the order the table readers
 * expect. write_table_model is the entry point: it writes the bank (effect tables, merged grids,
 * reference measure and factored effects), then reuses the boosted-model writers for grids,
 * provenance, link, mode and schema. Each tensor is written in the form it currently holds, dense
 * or sparse, and nothing is sorted or converted on the way. Every list is a count followed by its
 * items, and each optional value is an option tag followed by the value only when present.
 */
#include "core/serialize/record_write.hpp"
#include "core/serialize/table_record_write.hpp"

namespace norva::serialize {
namespace {

// Writes a count and then each double; it is shared by dense tensors, per-axis weights and box
// corners.
void write_f64s(Encoder& e, std::span<const double> values) {
  e.count(values.size());
  for (const double v : values) e.f64(v);
}

void write_effect_table(Encoder& e, const explain::EffectTable& t) {
  write_feature_set(e, t.u);
  write_axis_ids(e, t.axes);
  write_tensor(e, t.values);
  write_tensor(e, t.support);
  e.option_tag(t.se_band.has_value());
  // The band tensor follows its option tag only when a band exists.
  if (t.se_band) write_tensor(e, t.se_band->per_cell);
  e.f64(t.variance);
}

}  // namespace

void write_feature_set(Encoder& e, const explain::FeatureSet& u) {
  // The count is the set's order, and the ids follow in the order ids() yields them.
  e.count(u.order());
  for (const FeatureId id : u.ids()) e.varint(id.value);
}

void write_axis_ids(Encoder& e, std::span<const explain::AxisId> axes) {
  e.count(axes.size());
  for (const explain::AxisId& a : axes) {
    e.varint(a.raw);
    e.count(a.borders.size());
    for (const float b : a.borders) e.f32(b);
    e.varint(a.cells);
    // joint_channels and band_of each get their own option tag, so an axis may carry either one,
    // both or neither.
    e.option_tag(a.joint_channels.has_value());
    if (a.joint_channels) {
      e.count(a.joint_channels->size());
      // Each channel id is a single byte with no varint marker.
      for (const TsEncodingId c : *a.joint_channels) e.u8(c.value);
    }
    e.option_tag(a.band_of.has_value());
    if (a.band_of) {
      e.count(a.band_of->size());
      for (const std::uint32_t b : *a.band_of) e.varint(b);
    }
  }
}

void write_tensor(Encoder& e, const explain::Tensor& t) {
  e.count(t.extents().size());
  for (const std::uint32_t x : t.extents()) e.varint(x);
  // A tensor whose dense() is non-null is written as dense, and any other tensor is written from
  // sparse(). For example, a dense [3,4] tensor holding 12 values writes 2, 3, 4, then index 0,
  // then 12 and the twelve values.
  if (const explain::Tensor::Dense* dense = t.dense()) {
    e.variant(0);
    write_f64s(e, *dense);
    return;
  }
  const explain::Tensor::Sparse& entries = *t.sparse();
  e.variant(1);
  e.count(entries.size());
  for (const explain::SparseEntry& s : entries) {
    // Only stored entries are written, each as its flat index and its value, so the cost follows
    // the entry count rather than the shape.
    e.varint(s.index);
    e.f64(s.value);
  }
}

void write_ref_measure(Encoder& e, const explain::RefMeasure& w) {
  // The index is followed by a float only for ProductMarginals (laplace) and ExposureMarginals
  // (floor).
  e.variant(static_cast<std::uint32_t>(w.tag));
  if (w.tag == explain::RefMeasure::Tag::ProductMarginals) e.f32(w.laplace);
  if (w.tag == explain::RefMeasure::Tag::ExposureMarginals) e.f32(w.floor);
}

void write_factored_effects(Encoder& e, std::span<const explain::FactoredEffect> effects) {
  e.count(effects.size());
  for (const explain::FactoredEffect& f : effects) {
    write_feature_set(e, f.u);
    write_axis_ids(e, f.axes);
    e.count(f.per_axis_w.size());
    for (const std::vector<double>& w : f.per_axis_w) write_f64s(e, w);
    e.count(f.boxes.size());
    for (const explain::FactoredBox& b : f.boxes) {
      write_f64s(e, b.p);
      e.count(b.low.size());
      // Each mask has its own count, followed by one bool per flag.
      for (const std::vector<bool>& mask : b.low) {
        e.count(mask.size());
        for (const bool flag : mask) e.boolean(flag);
      }
    }
    e.f64(f.variance);
  }
}

void write_table_bank(Encoder& e, const explain::TableBank& bank) {
  e.f64(bank.f0);
  e.count(bank.tables.size());
  // The tables come before the merged grids, which is the order read_table_bank reads them in.
  for (const explain::EffectTable& t : bank.tables) write_effect_table(e, t);
  write_border_grids(e, bank.merged_grids);
  write_ref_measure(e, bank.w);
  write_factored_effects(e, bank.factored);
}

void write_table_model(Encoder& e, const table_model::TableModel& m) {
  write_table_bank(e, m.bank);
  write_border_grids(e, m.grids);
  write_axis_provenance(e, m.provenance);
  write_link(e, m.link);
  write_exactness_mode(e, m.mode);
  write_model_schema(e, m.schema);
  // schema_version is written last, and no correction record follows it.
  e.varint(m.schema_version);
}

void write_multiclass_table_model(Encoder& e, const table_model::MultiClassTableModel& m) {
  e.count(m.classes.size());
  // Each class is a full table-model record, including its own schema_version.
  for (const table_model::TableModel& c : m.classes) write_table_model(e, c);
  e.count(m.class_labels.size());
  for (const std::string& label : m.class_labels) e.string(label);
  e.varint(m.schema_version);
}

}  // namespace norva::serialize
