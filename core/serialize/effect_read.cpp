// Readers of the pieces of an effect: feature sets, axis lists, tensors and
// factored effects. Values are taken as stored; only the TensorData index,
// option tags and bool bytes are judged.

#include <utility>

#include "core/serialize/table_record_read.hpp"

namespace norva::serialize {
namespace {

// Index 0 is dense values and 1 is sparse entries; any other index fails in read_variant.
constexpr std::uint32_t kTensorDataVariants = 2;

// Adapters that take the Decoder, because read_list calls read_one(*this).
Decoded<float> read_one_f32(Decoder& d) { return d.read_f32(); }
Decoded<double> read_one_f64(Decoder& d) { return d.read_f64(); }
Decoded<std::uint32_t> read_one_u32(Decoder& d) { return d.read_u32(); }
Decoded<bool> read_one_flag(Decoder& d) { return d.read_bool(); }

Decoded<std::vector<double>> read_f64s(Decoder& d) { return d.read_list<double>(read_one_f64); }

// A feature id is a u32 varint wrapped as read, with no range check.
Decoded<FeatureId> read_feature_id(Decoder& d) {
  NR_ASSIGN_OR_RETURN(const std::uint32_t v, d.read_u32());
  return FeatureId{v};
}

// A channel id is one plain byte: 251..=255 are ids, not varint markers.
Decoded<TsEncodingId> read_channel(Decoder& d) {
  NR_ASSIGN_OR_RETURN(const std::uint8_t v, d.read_u8());
  return TsEncodingId{v};
}

// Fields come in wire order: raw, borders, cells, then two optional lists. An absent option leaves
// the field at its default.
Decoded<explain::AxisId> read_axis_id(Decoder& d) {
  explain::AxisId a;
  NR_ASSIGN_OR_RETURN(a.raw, d.read_u32());
  NR_ASSIGN_OR_RETURN(a.borders, d.read_list<float>(read_one_f32));
  NR_ASSIGN_OR_RETURN(a.cells, d.read_u32());
  // Any tag byte other than 0 or 1 stops the read with the option fault.
  NR_ASSIGN_OR_RETURN(const bool has_channels, d.read_option_tag());
  if (has_channels) {
    NR_ASSIGN_OR_RETURN(a.joint_channels, d.read_list<TsEncodingId>(read_channel));
  }
  NR_ASSIGN_OR_RETURN(const bool has_bands, d.read_option_tag());
  if (has_bands) {
    NR_ASSIGN_OR_RETURN(a.band_of, d.read_list<std::uint32_t>(read_one_u32));
  }
  return a;
}

Decoded<explain::SparseEntry> read_sparse_entry(Decoder& d) {
  explain::SparseEntry e;
  NR_ASSIGN_OR_RETURN(e.index, d.read_u64());
  NR_ASSIGN_OR_RETURN(e.value, d.read_f64());
  return e;
}

Decoded<std::vector<bool>> read_mask(Decoder& d) { return d.read_list<bool>(read_one_flag); }

// The probabilities come first, then one bool mask list per entry of low.
Decoded<explain::FactoredBox> read_factored_box(Decoder& d) {
  explain::FactoredBox b;
  NR_ASSIGN_OR_RETURN(b.p, read_f64s(d));
  NR_ASSIGN_OR_RETURN(b.low, d.read_list<std::vector<bool>>(read_mask));
  return b;
}

// Field order is u, axes, per_axis_w, boxes, then variance; a writer must emit the same order.
Decoded<explain::FactoredEffect> read_factored_effect(Decoder& d) {
  explain::FactoredEffect f;
  NR_ASSIGN_OR_RETURN(f.u, read_feature_set(d));
  NR_ASSIGN_OR_RETURN(f.axes, read_axis_ids(d));
  NR_ASSIGN_OR_RETURN(f.per_axis_w, d.read_list<std::vector<double>>(read_f64s));
  NR_ASSIGN_OR_RETURN(f.boxes, d.read_list<explain::FactoredBox>(read_factored_box));
  NR_ASSIGN_OR_RETURN(f.variance, d.read_f64());
  return f;
}

}  // namespace

// The ids are read into a temporary list and then given to FeatureSet as a span.
Decoded<explain::FeatureSet> read_feature_set(Decoder& d) {
  NR_ASSIGN_OR_RETURN(const std::vector<FeatureId> ids, d.read_list<FeatureId>(read_feature_id));
  return explain::FeatureSet(std::span<const FeatureId>(ids));
}

Decoded<std::vector<explain::AxisId>> read_axis_ids(Decoder& d) {
  return d.read_list<explain::AxisId>(read_axis_id);
}

Decoded<explain::Tensor> read_tensor(Decoder& d) {
  // The shape is read before the variant index, so a bad index is reported only after the whole
  // shape has been taken.
  NR_ASSIGN_OR_RETURN(std::vector<std::uint32_t> shape, d.read_list<std::uint32_t>(read_one_u32));
  NR_ASSIGN_OR_RETURN(const std::uint32_t variant, d.read_variant(kTensorDataVariants));
  // read_variant lets only 0 or 1 through, so anything but 0 takes the sparse branch.
  if (variant == 0) {
    NR_ASSIGN_OR_RETURN(explain::Tensor::Dense values, read_f64s(d));
    return explain::Tensor::from_parts(std::move(shape), std::move(values));
  }
  NR_ASSIGN_OR_RETURN(explain::Tensor::Sparse entries, d.read_list<explain::SparseEntry>(read_sparse_entry));
  return explain::Tensor::from_parts(std::move(shape), std::move(entries));
}

Decoded<std::vector<explain::FactoredEffect>> read_factored_effects(Decoder& d) {
  return d.read_list<explain::FactoredEffect>(read_factored_effect);
}

}  // namespace norva::serialize
