/*
 * Decodes the table-model records by pairing each reader with a Record that lists its JSON field
 * names, and filling the fields through a switch on the field index that read_record hands to the
 * callback. Readers nest one way: the multi-class container reads each class as a table model, a
 * table model reads its bank, the bank reads its effect tables, and each table reads its optional
 * band. Each field's sub-reader result goes through store, and NR_TRY stops at the first failure.
 * The case numbers follow the field order in each Record, so the two must change together.
 */
#include "core/serialize/json_read_tables.hpp"

#include <string>
#include <utility>

#include "core/serialize/json_read_axes.hpp"
#include "core/serialize/json_read_effects.hpp"
#include "core/serialize/json_read_model.hpp"
#include "core/serialize/json_read_schema.hpp"
#include "core/serialize/json_record.hpp"

namespace norva::serialize::json {
namespace {

// One field, so read_se_band's callback ignores the index it is given.
constexpr Record<1> kSeBand{"struct SeBand", {{{"per_cell"}}}};
// Field order fixes the case numbers in read_effect_table: variance, index 5, is taken by the
// default arm. Only se_band is Defaulted.
constexpr Record<6> kEffectTable{
    "struct EffectTable",
    {{{"u"}, {"axes"}, {"values"}, {"support"}, {"se_band", Presence::Defaulted}, {"variance"}}}};
// factored is the only Defaulted field; when it is left out, the bank keeps its
// default-constructed value.
constexpr Record<5> kTableBank{
    "struct TableBank", {{{"f0"}, {"tables"}, {"merged_grids"}, {"w"}, {"factored", Presence::Defaulted}}}};
constexpr Record<7> kTableModel{
    "struct TableModel",
    {{{"bank"}, {"grids"}, {"provenance"}, {"link"}, {"mode"}, {"schema"}, {"schema_version"}}}};
constexpr Record<3> kMultiClassTableModel{"struct MultiClassTableModel",
                                          {{{"classes"}, {"class_labels"}, {"schema_version"}}}};

}  // namespace

// read_optional decides between null and a record; the lambda runs only in the record case and
// fills a fresh band that becomes the optional's value.
Result<std::optional<explain::SeBand>> read_se_band(JsonReader& r) {
  std::optional<explain::SeBand> out;
  NR_TRY(read_optional(r, out, [&]() -> Result<explain::SeBand> {
    explain::SeBand band;
    NR_TRY(read_record(r, kSeBand, [&](std::size_t) { return store(band.per_cell, read_tensor(r)); }));
    return band;
  }));
  return out;
}

Result<explain::EffectTable> read_effect_table(JsonReader& r) {
  explain::EffectTable t;
  // The default arm stands for the last index, so a new field needs its own case placed before it,
  // or it would be read as variance.
  NR_TRY(read_record(r, kEffectTable, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return store(t.u, read_feature_set(r));
      case 1: return store(t.axes, read_axis_list(r));
      case 2: return store(t.values, read_tensor(r));
      case 3: return store(t.support, read_tensor(r));
      case 4: return store(t.se_band, read_se_band(r));
      default: return store(t.variance, r.read_f64());
    }
  }));
  return t;
}

Result<explain::TableBank> read_table_bank(JsonReader& r) {
  explain::TableBank bank;  // factored starts empty, its default; no measured total is ever read
  NR_TRY(read_record(r, kTableBank, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return store(bank.f0, r.read_f64());
      case 1: return store(bank.tables, read_vector<explain::EffectTable>(r, read_effect_table));
      case 2: return store(bank.merged_grids, read_grid_list(r));
      case 3: return store(bank.w, read_ref_measure(r));
      default: return store(bank.factored, read_factored_effects(r));
    }
  }));
  return bank;
}

Result<table_model::TableModel> read_table_model(JsonReader& r) {
  table_model::TableModel m;
  // The schema and link readers come from the schema header; grids and provenance are read
  // independently of the bank's merged_grids, with no cross-check here.
  NR_TRY(read_record(r, kTableModel, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return store(m.bank, read_table_bank(r));
      case 1: return store(m.grids, read_grid_list(r));
      case 2: return store(m.provenance, read_provenance_list(r));
      case 3: return store(m.link, read_link(r));
      case 4: return store(m.mode, read_exactness_mode(r));
      case 5: return store(m.schema, read_model_schema(r));
      default: return store(m.schema_version, read_unsigned<std::uint32_t>(r));
    }
  }));
  return m;
}

Result<table_model::MultiClassTableModel> read_multiclass_table_model(JsonReader& r) {
  table_model::MultiClassTableModel mc;
  NR_TRY(read_record(r, kMultiClassTableModel, [&](std::size_t i) -> Status {
    switch (i) {
      // Each class is a complete TableModel record, including its own schema and schema_version,
      // separate from the container's schema_version at index 2.
      case 0: return store(mc.classes, read_vector<table_model::TableModel>(r, read_table_model));
      case 1: return store(mc.class_labels, read_vector<std::string>(r, read_string));
      default: return store(mc.schema_version, read_unsigned<std::uint32_t>(r));
    }
  }));
  return mc;
}

}  // namespace norva::serialize::json
