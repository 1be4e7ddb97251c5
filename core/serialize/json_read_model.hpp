#pragma once
// JSON readers of the boosted-model records: the model, its weighted trees,
// oblivious trees and splits, the optional correction bank, the exactness
// mode and the K-class container. They check nothing across fields (axes
// against grids, shapes against values, labels against classes): the
// document readers validate the finished model.
//
// The oblivious tree departs from the common record rules:
//   array form  [splits, leaves, depth]: the split count is checked (1..=8)
//               before the leaves, which must be exactly max(8, 2^n) values;
//   object form keys other than splits/leaves/depth are refused, and a key
//               given again replaces the earlier value.
// Both forms end in finish_oblivious_tree.

#include <optional>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/serialize/json_reader.hpp"

namespace norva::serialize::json {

Result<engine::Model> read_model(JsonReader& r);
Result<engine::MultiClassModel> read_multiclass_model(JsonReader& r);
Result<engine::WeightedTree> read_weighted_tree(JsonReader& r);
Result<engine::ObliviousTree> read_oblivious_tree(JsonReader& r);
Result<engine::Split> read_split(JsonReader& r);
/// null gives absent; anything else is a CorrectionBank record.
Result<std::optional<engine::CorrectionBank>> read_correction(JsonReader& r);
Result<engine::CorrectionTable> read_correction_table(JsonReader& r);
Result<engine::ExactnessMode> read_exactness_mode(JsonReader& r);

}  // namespace norva::serialize::json
