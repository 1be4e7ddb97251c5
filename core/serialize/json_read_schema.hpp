#pragma once
// JSON readers of the schema records: the model schema with its categorical
// encoders and their options, the objective tag, the loss and the link. They
// decode and nothing more: encoder options, level order and the objective's
// power are stored as read and judged, where at all, by model validation.

#include "core/cat/types.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/loss/types.hpp"
#include "core/serialize/json_reader.hpp"

namespace norva::serialize::json {

Result<engine::ModelSchema> read_model_schema(JsonReader& r);
Result<cat::CatEncoderStore> read_cat_encoder_store(JsonReader& r);
Result<cat::CatEncoder> read_cat_encoder(JsonReader& r);
Result<cat::CatLevel> read_cat_level(JsonReader& r);
Result<cat::TsConfig> read_ts_config(JsonReader& r);
Result<cat::LeakageScheme> read_leakage_scheme(JsonReader& r);
Result<cat::Smooth> read_smooth(JsonReader& r);
Result<cat::CatTarget> read_cat_target(JsonReader& r);
Result<loss::ObjectiveTag> read_objective_tag(JsonReader& r);
Result<loss::LossId> read_loss_id(JsonReader& r);
Result<loss::Link> read_link(JsonReader& r);

}  // namespace norva::serialize::json
