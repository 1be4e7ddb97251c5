#pragma once
// The JSON documents of boosted models: the single-model document and the
// K-class document, written as pretty JSON text and read back into validated
// models.
//
// Writing validates the caller's model, stamps a copy at the lowest schema
// version its trees need (envelope, model and, for K classes, every class)
// and writes the envelope around the model record; the caller's model is
// never changed.
//
// Reading parses the text strictly (every failure with its line and column),
// applies the document kind's version rules (the single model may migrate
// from label 1), then the envelope checks, which end with the model's own
// validation. A model read back has no runtime-only fit products.
//
// Numbers that are not finite are written as null. Validation keeps them out
// of every field it checks, so only the encoders' statistics and options and
// the Tweedie power can hold one. Such a document is written but does not
// read back (null is no number), except a non-finite Tweedie power, which is
// written like an absent one and reads back absent.

#include <string>
#include <string_view>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/serialize/envelope.hpp"

namespace norva::serialize {

/// Validates, stamps a copy at its content minimum and writes its ModelDoc.
Result<std::string> encode_model_json(const engine::Model& model);
/// Writes a ModelDoc as it stands.
Result<std::string> encode_doc_json(const ModelDoc& doc);
/// Validates, stamps a copy at its content minimum and writes its MultiClassDoc.
Result<std::string> encode_multiclass_json(const engine::MultiClassModel& model);

/// Reads, migrates and checks a single-model document.
Result<ModelDoc> decode_doc_json(std::string_view text);
/// Reads and checks a K-class document.
Result<engine::MultiClassModel> decode_multiclass_json(std::string_view text);

}  // namespace norva::serialize
