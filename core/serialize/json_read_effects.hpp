#pragma once
// JSON readers of the records inside a table bank: tensors with their dense
// or sparse data, the reference measure, and factored effects with their
// boxes. Values are taken as the text holds them (no default filled, nothing
// sorted or compared): a dense list against its shape, sparse entries in
// order and inside the shape, finite cells and the order of an effect are
// judged by the table-model validation after the whole document is read.
//
//   Tensor          {"shape": [2, 3], "data": {"Dense": [..]}}     or [shape, data]
//                   data: {"Sparse": [{"index": 5, "value": 0.25}, [6, 0.5], ..]}
//   RefMeasure      "Uniform" | "Joint" | {"ProductMarginals": {"laplace": 1.0}}
//                   | {"ExposureMarginals": [0.001]}
//   FactoredEffect  {"u", "axes", "per_axis_w", "boxes": [{"p", "low"}, ..], "variance"}

#include <vector>

#include "core/error/error.hpp"
#include "core/explain/factored.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/explain/tensor.hpp"
#include "core/serialize/json_reader.hpp"

namespace norva::serialize::json {

Result<explain::Tensor> read_tensor(JsonReader& r);
Result<explain::Tensor::Data> read_tensor_data(JsonReader& r);
Result<explain::SparseEntry> read_sparse_entry(JsonReader& r);
Result<explain::RefMeasure> read_ref_measure(JsonReader& r);
Result<explain::FactoredBox> read_factored_box(JsonReader& r);
Result<explain::FactoredEffect> read_factored_effect(JsonReader& r);
Result<std::vector<explain::FactoredEffect>> read_factored_effects(JsonReader& r);

}  // namespace norva::serialize::json
