// Reader of the TableModel record: the bank with its effect tables and
// reference measure, then the fields shared with the boosted model.

#include <utility>

#include "core/serialize/record_read.hpp"
#include "core/serialize/table_record_read.hpp"

namespace norva::serialize {
namespace {

constexpr std::uint32_t kRefMeasureVariants = 4;

// Fields are read in the writer's order: feature set, axes, values, support, the optional band,
// then variance.
Decoded<explain::EffectTable> read_effect_table(Decoder& d) {
  explain::EffectTable t;
  NR_ASSIGN_OR_RETURN(t.u, read_feature_set(d));
  NR_ASSIGN_OR_RETURN(t.axes, read_axis_ids(d));
  NR_ASSIGN_OR_RETURN(t.values, read_tensor(d));
  NR_ASSIGN_OR_RETURN(t.support, read_tensor(d));
  NR_ASSIGN_OR_RETURN(const bool has_band, d.read_option_tag());
  if (has_band) {
    NR_ASSIGN_OR_RETURN(explain::Tensor per_cell, read_tensor(d));
    // The band's tensor is moved into the SeBand rather than copied.
    t.se_band = explain::SeBand{std::move(per_cell)};
  }
  NR_ASSIGN_OR_RETURN(t.variance, d.read_f64());
  return t;
}

Decoded<explain::RefMeasure> read_ref_measure(Decoder& d) {
  // The index is bounded by 4, which covers the four RefMeasure tags.
  NR_ASSIGN_OR_RETURN(const std::uint32_t index, d.read_variant(kRefMeasureVariants));
  switch (static_cast<explain::RefMeasure::Tag>(index)) {
    case explain::RefMeasure::Tag::ProductMarginals: {
      NR_ASSIGN_OR_RETURN(const float laplace, d.read_f32());
      return explain::RefMeasure::product_marginals(laplace);
    }
    case explain::RefMeasure::Tag::Uniform: return explain::RefMeasure::uniform();
    case explain::RefMeasure::Tag::Joint: return explain::RefMeasure::joint();
    // ExposureMarginals leaves the switch and reads its floor just below it; ProductMarginals is
    // the only other tag with a payload.
    case explain::RefMeasure::Tag::ExposureMarginals: break;
  }
  NR_ASSIGN_OR_RETURN(const float floor, d.read_f32());
  return explain::RefMeasure::exposure_marginals(floor);
}

Decoded<explain::TableBank> read_table_bank(Decoder& d) {
  explain::TableBank bank;
  // f0 is the first field of the bank, ahead of its table list.
  NR_ASSIGN_OR_RETURN(bank.f0, d.read_f64());
  NR_ASSIGN_OR_RETURN(bank.tables, d.read_list<explain::EffectTable>(read_effect_table));
  NR_ASSIGN_OR_RETURN(bank.merged_grids, read_border_grids(d));
  NR_ASSIGN_OR_RETURN(bank.w, read_ref_measure(d));
  NR_ASSIGN_OR_RETURN(bank.factored, read_factored_effects(d));
  // Never persisted: a bank read back is measured again before its total is used.
  bank.joint_total.reset();
  return bank;
}

}  // namespace

// Reads the bank first, then the fields shared with the boosted model in write_table_model's
// order. Unlike the boosted Model record, no correction option follows.
Decoded<table_model::TableModel> read_table_model(Decoder& d) {
  table_model::TableModel m;
  NR_ASSIGN_OR_RETURN(m.bank, read_table_bank(d));
  NR_ASSIGN_OR_RETURN(m.grids, read_border_grids(d));
  NR_ASSIGN_OR_RETURN(m.provenance, read_axis_provenance(d));
  NR_ASSIGN_OR_RETURN(m.link, read_link(d));
  NR_ASSIGN_OR_RETURN(m.mode, read_exactness_mode(d));
  NR_ASSIGN_OR_RETURN(m.schema, read_model_schema(d));
  // schema_version is the last field of the table-model record.
  NR_ASSIGN_OR_RETURN(m.schema_version, d.read_u32());
  return m;
}

}  // namespace norva::serialize
