#pragma once
// Binary writers of the boosted-model records and of the records both model
// forms share. Each appends its record's fields in declaration order; they
// check nothing (the document writers validate the model first).
//
//   Model             f0 f32 | trees: count, per pair alpha f32 + tree | grids | provenance
//                     | link | mode | schema | schema_version varint | correction option
//   ObliviousTree     split count, per split axis varint, bin_le u8, missing_left bool
//                     | max(8, 2^splits) leaves f32 with no count | depth u8
//   BorderGrid        borders (count, f32 each) | n_bins varint | missing_bin u8
//   AxisProvenance    raw varint | AxisKind (index, + encoding u8 for CategoricalTS)
//   ExactnessMode     0, or 1 + reason string
//   CorrectionTable   axes, shape (count, varints) | bin_to_cell (count, per axis count + varints)
//                     | values (count, f64 each)
//   MultiClassModel   class count, each Model | label count, labels | schema_version
//
// The schema writer lays out ModelSchema and the categorical encoders.

#include <optional>
#include <span>

#include "core/engine/mod/model.hpp"
#include "core/serialize/encoder.hpp"

namespace norva::serialize {

void write_border_grids(Encoder& e, std::span<const data::BorderGrid> grids);
void write_axis_provenance(Encoder& e, std::span<const AxisProvenance> provenance);
void write_axis_kind(Encoder& e, const AxisKind& kind);
void write_link(Encoder& e, loss::Link link);
void write_exactness_mode(Encoder& e, const engine::ExactnessMode& mode);
void write_objective_tag(Encoder& e, const loss::ObjectiveTag& tag);
void write_model_schema(Encoder& e, const engine::ModelSchema& schema);
void write_correction_bank(Encoder& e, const std::optional<engine::CorrectionBank>& bank);
/// One tree of a weighted-tree pair (the alpha is written by the caller).
void write_oblivious_tree(Encoder& e, const engine::ObliviousTree& tree);
void write_model(Encoder& e, const engine::Model& model);
void write_multiclass_model(Encoder& e, const engine::MultiClassModel& model);

}  // namespace norva::serialize
