/*
 * Builds and checks the envelopes around persisted model documents. Writers call stamp_model_doc
 * or stamp_multiclass_doc. These validate the caller's model, copy its persisted fields and give
 * the envelope and the copies the version their contents require. Readers call validate_doc or
 * validate_multiclass_doc, which check kind, format, envelope/model agreement, the supported range
 * and the content minimum in that order, stop at the first fault and end with the model's own
 * validation. The table-document header checks follow the same order without the model step, and
 * every refusal text comes from quoted_form and the two message helpers.
 */
#include "core/serialize/envelope.hpp"

#include <fmt/format.h>

#include <utility>

namespace norva::serialize {
namespace {

// Inclusive at both ends: with bounds 2 and 7, labels 2 and 7 pass while 1 and 8 fail.
bool in_supported_range(std::uint32_t v) { return v >= kMinSchemaVersion && v <= kCurrentSchemaVersion; }

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out;
  // Reserves room for the two quotes only; each escape grows the string past this.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    // The unsigned copy keeps the range test below correct where char is signed, so bytes above
    // 0x7f are not read as negative and escaped.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", b);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// For label "model" and version 9 the result reads "unsupported model schema_version 9 (this build
// supports 2..=7); " followed by the advice text.
std::string unsupported_schema_message(std::string_view label, std::uint32_t version) {
  return fmt::format("unsupported {} schema_version {} (this build supports {}..={}); {}", label, version,
                     kMinSchemaVersion, kCurrentSchemaVersion, kVersionAdvice);
}

// The required value comes from the caller; for example, label 4 against a need of 6 reads "tables
// schema_version 4 is below the 6 its contents require ...".
std::string below_required_message(std::string_view label, std::uint32_t version, std::uint32_t required) {
  // The closing number is always the current version, whatever the document holds.
  return fmt::format(
      "{} schema_version {} is below the {} its contents require (a tree deeper than the legacy cap needs "
      "schema_version {})",
      label, version, required, kCurrentSchemaVersion);
}

// Assigns the listed fields one by one, so any Model member not assigned here keeps the value a
// default-constructed Model gives it in the returned copy.
engine::Model persisted_copy(const engine::Model& m) {
  engine::Model out;
  out.f0 = m.f0;
  out.trees = m.trees;
  out.grids = m.grids;
  out.provenance = m.provenance;
  out.link = m.link;
  out.mode = m.mode;
  out.schema = m.schema;
  out.schema_version = m.schema_version;
  out.correction = m.correction;
  return out;
}

// Validation runs on the caller's model first, so a fault returns before any document is built.
Result<ModelDoc> stamp_model_doc(const engine::Model& m) {
  NR_TRY(m.validate());
  ModelDoc doc;
  doc.model = persisted_copy(m);
  // The version is computed from the finished copy and written into both the envelope and the
  // copy's own label, so a freshly stamped document passes validate_doc's agreement check.
  const std::uint32_t version = doc.model.required_schema_version();
  doc.format_version = kFormatVersion;
  doc.schema_version = version;
  doc.model.schema_version = version;
  return doc;
}

Result<MultiClassDoc> stamp_multiclass_doc(const engine::MultiClassModel& m) {
  NR_TRY(m.validate());
  MultiClassDoc doc;
  doc.model.classes.reserve(m.classes.size());
  for (const engine::Model& c : m.classes) doc.model.classes.push_back(persisted_copy(c));
  doc.model.class_labels = m.class_labels;
  // The container's required version is computed only after every class is copied. It is then
  // written into the container, each class copy and the envelope, so all labels in the document
  // are equal.
  const std::uint32_t version = doc.model.required_schema_version();
  doc.model.schema_version = version;
  for (engine::Model& c : doc.model.classes) c.schema_version = version;
  doc.kind = std::string(kMultiClassKind);
  doc.format_version = kFormatVersion;
  doc.schema_version = version;
  return doc;
}

// The checks stop at the first fault. For example, envelope 3 and model 3 with trees needing 7
// pass agreement and range, then fail with "below the 7".
Status validate_doc(const ModelDoc& doc) {
  if (doc.format_version != kFormatVersion) {
    return NrError::serialization(fmt::format("unsupported format_version {} (this build supports exactly {}); {}",
                                              doc.format_version, kFormatVersion, kVersionAdvice));
  }
  // Agreement is checked before range, so envelope 3 over model 9 is reported as a disagreement
  // rather than as unsupported.
  if (doc.schema_version != doc.model.schema_version) {
    return NrError::serialization(fmt::format("envelope schema_version {} disagrees with model schema_version {}",
                                              doc.schema_version, doc.model.schema_version));
  }
  if (!in_supported_range(doc.schema_version)) {
    return NrError::serialization(unsupported_schema_message("model", doc.schema_version));
  }
  const std::uint32_t required = doc.model.required_schema_version();
  if (doc.schema_version < required) {
    return NrError::serialization(below_required_message("model", doc.schema_version, required));
  }
  // Reached only after every envelope check has passed; the model's own fault is returned as it
  // stands.
  return doc.model.validate();
}

// Same order as validate_doc, with the kind check in front; the kind is shown through quoted_form
// so an empty or odd kind appears delimited in the message.
Status validate_multiclass_doc(const MultiClassDoc& doc) {
  if (doc.kind != kMultiClassKind) {
    return NrError::serialization(
        fmt::format("not a multiclass envelope: kind {} != {}", quoted_form(doc.kind), quoted_form(kMultiClassKind)));
  }
  if (doc.format_version != kFormatVersion) {
    return NrError::serialization(fmt::format("unsupported multiclass format_version {} (this build supports exactly {})",
                                              doc.format_version, kFormatVersion));
  }
  if (doc.schema_version != doc.model.schema_version) {
    return NrError::serialization(
        fmt::format("multiclass envelope schema_version {} disagrees with model schema_version {}",
                    doc.schema_version, doc.model.schema_version));
  }
  if (!in_supported_range(doc.schema_version)) {
    return NrError::serialization(unsupported_schema_message("multiclass", doc.schema_version));
  }
  const std::uint32_t required = doc.model.required_schema_version();
  if (doc.schema_version < required) {
    return NrError::serialization(below_required_message("multiclass", doc.schema_version, required));
  }
  return doc.model.validate();
}

// A container without classes needs only the minimum, 2; any class at all requires 7 whatever its
// contents.
std::uint32_t multiclass_tables_required_version(std::size_t n_classes) {
  return n_classes == 0 ? kMinSchemaVersion : kCurrentSchemaVersion;
}

// Only 7 passes here: the range check rejects anything outside 2..=7, and the check below rejects
// 2 through 6.
Status check_tables_envelope(std::string_view kind, std::uint32_t format_version, std::uint32_t schema_version) {
  if (kind != kTablesKind) {
    return NrError::serialization(
        fmt::format("not a tables-only envelope: kind {} != {}", quoted_form(kind), quoted_form(kTablesKind)));
  }
  if (format_version != kFormatVersion) {
    return NrError::serialization(fmt::format("unsupported tables format_version {} (this build supports exactly {})",
                                              format_version, kFormatVersion));
  }
  if (!in_supported_range(schema_version)) {
    return NrError::serialization(unsupported_schema_message("tables", schema_version));
  }
  if (schema_version < kCurrentSchemaVersion) {
    return NrError::serialization(below_required_message("tables", schema_version, kCurrentSchemaVersion));
  }
  return {};
}

Status check_multiclass_tables_envelope(std::string_view kind, std::uint32_t format_version,
                                        std::uint32_t schema_version, std::size_t n_classes) {
  if (kind != kMultiClassTablesKind) {
    return NrError::serialization(fmt::format("not a multiclass-tables envelope: kind {} != {}", quoted_form(kind),
                                              quoted_form(kMultiClassTablesKind)));
  }
  if (format_version != kFormatVersion) {
    return NrError::serialization(fmt::format("unsupported multiclass-tables format_version {} (this build supports {})",
                                              format_version, kFormatVersion));
  }
  // The multiclass tables document shares the label of the single one.
  if (!in_supported_range(schema_version)) {
    return NrError::serialization(unsupported_schema_message("tables", schema_version));
  }
  // With at least one class this admits only 7; with none, any label in 2..=7 passes.
  const std::uint32_t required = multiclass_tables_required_version(n_classes);
  if (schema_version < required) {
    return NrError::serialization(below_required_message("tables", schema_version, required));
  }
  return {};
}

}  // namespace norva::serialize
