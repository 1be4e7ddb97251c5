#include "core/serialize/json_migrate.hpp"

#include <fmt/format.h>

namespace norva::serialize {
namespace {

// The only registered migration relabels schema_version 1 as 2.
constexpr std::uint32_t kMigratesFrom = 1;
constexpr std::uint32_t kMigratesTo = 2;

NrError no_migration_path(std::uint32_t from, std::uint32_t to) {
  return NrError::serialization(
      fmt::format("no migration path registered from schema_version {} to {}; {}", from, to, kVersionAdvice));
}

}  // namespace

Status apply_model_doc_json_rules(ModelDoc& doc) {
  const std::uint32_t e = doc.schema_version;
  if (e > kCurrentSchemaVersion) {
    return NrError::serialization(fmt::format("unsupported schema_version {} (this build supports exactly {}); {}", e,
                                              kCurrentSchemaVersion, kVersionAdvice));
  }
  const std::uint32_t n = doc.model.required_schema_version();
  if (e >= n) return {};
  if (doc.model.schema_version != e) {
    return NrError::serialization(
        fmt::format("envelope schema_version {} disagrees with model schema_version {}", e, doc.model.schema_version));
  }
  if (e != kMigratesFrom) return no_migration_path(e, n);
  doc.schema_version = kMigratesTo;
  doc.model.schema_version = kMigratesTo;
  if (n != kMigratesTo) return no_migration_path(kMigratesTo, n);
  return {};
}

}  // namespace norva::serialize
