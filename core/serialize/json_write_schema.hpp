#pragma once
// JSON writers of the schema records: the model schema, its categorical
// encoders with their options, and the objective tag. Records are objects
// with their keys in declaration order; a unit variant is its name as a
// string, a variant with a field an object {"Name": {"field": value}}; an
// absent optional value and a non-finite number are written as null.

#include <string_view>

#include "core/cat/types.hpp"
#include "core/engine/mod/model.hpp"
#include "core/loss/types.hpp"
#include "core/serialize/json_writer.hpp"

namespace norva::serialize::json {

void write_model_schema(JsonWriter& w, const engine::ModelSchema& s);
void write_cat_encoder(JsonWriter& w, const cat::CatEncoder& e);
void write_ts_config(JsonWriter& w, const cat::TsConfig& c);
void write_objective_tag(JsonWriter& w, const loss::ObjectiveTag& t);
void write_link(JsonWriter& w, loss::Link link);
/// The names written for a link and a loss ("Log", "Poisson").
std::string_view link_name(loss::Link link);
std::string_view loss_name(loss::LossId loss);
void write_loss_id(JsonWriter& w, loss::LossId loss);

}  // namespace norva::serialize::json
