#pragma once
// JSON writers of the boosted-model records: the model with its weighted
// trees ([alpha, tree] pairs), the exactness mode, the optional correction
// bank and the K-class container. Keys in declaration order, every key
// written (null for an absent value), f0, alphas and leaves at f32 width,
// correction values at f64 width, non-finite numbers as null.

#include "core/engine/mod/model.hpp"
#include "core/serialize/json_writer.hpp"

namespace norva::serialize::json {

void write_model(JsonWriter& w, const engine::Model& m);
void write_multiclass_model(JsonWriter& w, const engine::MultiClassModel& m);
void write_exactness_mode(JsonWriter& w, const engine::ExactnessMode& mode);

}  // namespace norva::serialize::json
