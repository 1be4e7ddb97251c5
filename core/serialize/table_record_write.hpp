#pragma once
// Binary writers of the table-model records. Each appends its record's fields
// in declaration order and checks nothing (the document writers validate the
// model first); nothing is sorted, normalised or densified on the way.
//
//   TableModel     bank | grids | provenance | link | mode | schema | schema_version varint
//   TableBank      f0 f64 | tables: count, each EffectTable | merged_grids | RefMeasure
//                  | factored: count, each FactoredEffect
//   EffectTable    u | axes | values Tensor | support Tensor | se_band option (per_cell Tensor)
//                  | variance f64
//   FeatureSet     count, each id varint
//   AxisId         raw varint | borders (count, f32 each) | cells varint
//                  | joint_channels option (count, one byte each) | band_of option (count, varints)
//   Tensor         shape (count, varints) | index 0 + values (count, f64 each)
//                                         | index 1 + entries (count, per entry index varint, value f64)
//   RefMeasure     0 + laplace f32 | 1 | 2 | 3 + floor f32
//   FactoredEffect u | axes | per_axis_w (count, per axis count + f64s)
//                  | boxes (count, per box p (count, f64s), low (count, per mask count + bool bytes))
//                  | variance f64
//   MultiClassTableModel   class count, each TableModel | label count, labels | schema_version

#include <span>

#include "core/explain/axis_id.hpp"
#include "core/explain/factored.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/explain/table_bank.hpp"
#include "core/explain/tensor.hpp"
#include "core/serialize/encoder.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::serialize {

void write_feature_set(Encoder& e, const explain::FeatureSet& u);
void write_axis_ids(Encoder& e, std::span<const explain::AxisId> axes);
void write_tensor(Encoder& e, const explain::Tensor& t);
void write_ref_measure(Encoder& e, const explain::RefMeasure& w);
void write_factored_effects(Encoder& e, std::span<const explain::FactoredEffect> effects);
void write_table_bank(Encoder& e, const explain::TableBank& bank);
void write_table_model(Encoder& e, const table_model::TableModel& m);
void write_multiclass_table_model(Encoder& e, const table_model::MultiClassTableModel& m);

}  // namespace norva::serialize
