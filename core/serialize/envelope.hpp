#pragma once
// Document envelopes: what every persisted model document says about itself
// (kind, format version, schema version) around the model record, the
// stamps the writers put on a copy of the caller's model, and the checks the
// readers run last, which end with the model's own validation.
//
//   document              binary magic  kind                       envelope fields
//   ModelDoc              none          none                       format_version, schema_version, model
//   TablesDoc             "NVTM"        "norva-tables"             kind, format_version, schema_version, model
//   MultiClassDoc         "NVMC"        "norva-multiclass"         kind, format_version, schema_version, model
//   MultiClassTablesDoc   "NVMT"        "norva-multiclass-tables"  kind, format_version, schema_version, model
//
// The binary and JSON codecs share these records and checks; only the
// encodings differ. The table documents hold a table model: their header
// checks live here, and `validate_tables_doc` / `validate_multiclass_tables_doc`
// are those checks followed by the table model's own validation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::serialize {

/// The only layout version written and accepted.
inline constexpr std::uint32_t kFormatVersion = 1;
/// Schema versions this build reads and writes; the highest is the current one.
inline constexpr std::uint32_t kMinSchemaVersion = 2;
inline constexpr std::uint32_t kCurrentSchemaVersion = engine::kMaxSchemaVersion;
static_assert(kCurrentSchemaVersion == 7);

/// Document kinds (ModelDoc has none).
inline constexpr std::string_view kTablesKind = "norva-tables";
inline constexpr std::string_view kMultiClassKind = "norva-multiclass";
inline constexpr std::string_view kMultiClassTablesKind = "norva-multiclass-tables";

/// Four-byte magics in front of the binary documents that have one.
inline constexpr std::string_view kTablesMagic = "NVTM";
inline constexpr std::string_view kMultiClassMagic = "NVMC";
inline constexpr std::string_view kMultiClassTablesMagic = "NVMT";

/// Advice that ends the version refusals.
inline constexpr std::string_view kVersionAdvice =
    "pin the norva version that produced this artifact, or re-export it (refit or re-save) under this build";

/// A single boosted model with its two versions; no kind, no magic.
struct ModelDoc {
  std::uint32_t format_version = kFormatVersion;
  std::uint32_t schema_version = kMinSchemaVersion;
  engine::Model model;
};

/// A K-class boosted model.
struct MultiClassDoc {
  std::string kind{kMultiClassKind};
  std::uint32_t format_version = kFormatVersion;
  std::uint32_t schema_version = kMinSchemaVersion;
  engine::MultiClassModel model;
};

/// The persisted fields of `m` (runtime-only fit products left absent).
engine::Model persisted_copy(const engine::Model& m);

/// Writer side: validates `m`, then returns a document holding a persisted
/// copy stamped at the content minimum (envelope and model alike). `m` is
/// not changed; a validation fault is returned unchanged.
Result<ModelDoc> stamp_model_doc(const engine::Model& m);

/// Writer side for K classes: validates, then stamps the multiclass content
/// minimum into the envelope, the container and every class copy.
Result<MultiClassDoc> stamp_multiclass_doc(const engine::MultiClassModel& m);

/// Reader side: format, envelope/model agreement, range, content minimum,
/// then `Model::validate`; the first fault.
Status validate_doc(const ModelDoc& doc);

/// Reader side: kind, format, envelope/container agreement, range, content
/// minimum, then `MultiClassModel::validate`; the first fault.
Status validate_multiclass_doc(const MultiClassDoc& doc);

/// Schema version a multiclass table model requires: 7, or 2 without classes.
std::uint32_t multiclass_tables_required_version(std::size_t n_classes);

/// The envelope steps of the single tables document (kind, format, range,
/// below 7), before the table model's own validation.
Status check_tables_envelope(std::string_view kind, std::uint32_t format_version, std::uint32_t schema_version);

/// The envelope steps of the multiclass tables document (kind, format, range,
/// below the required version of a model with `n_classes` classes).
Status check_multiclass_tables_envelope(std::string_view kind, std::uint32_t format_version,
                                        std::uint32_t schema_version, std::size_t n_classes);

/// The kind as a string literal: in double quotes, with quote, backslash and
/// control characters escaped.
std::string quoted_form(std::string_view text);

/// "unsupported {label} schema_version {version} (this build supports 2..=7); {advice}".
std::string unsupported_schema_message(std::string_view label, std::uint32_t version);

/// "{label} schema_version {version} is below the {required} its contents
/// require (a tree deeper than the legacy cap needs schema_version 7)".
std::string below_required_message(std::string_view label, std::uint32_t version, std::uint32_t required);

}  // namespace norva::serialize
