/*
 * Applies the JSON readers' version rules after parsing and before the envelope checks.
 * json_tables_version derives a table model's need from its bank, and check_table_label judges one
 * label against that need, range first. The table-document functions judge the envelope labels,
 * then migrate each table model to 7. apply_model_doc_json_rules handles the single boosted model,
 * whose only migration relabels 1 as 2. Only version labels are ever rewritten.
 */
#include "core/serialize/json_migrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

namespace norva::serialize {
namespace {

// The only registered migration relabels schema_version 1 as 2.
constexpr std::uint32_t kMigratesFrom = 1;
constexpr std::uint32_t kMigratesTo = 2;

// For example, from 3 to 5 reads "no migration path registered from schema_version 3 to 5; "
// followed by the advice.
NrError no_migration_path(std::uint32_t from, std::uint32_t to) {
  return NrError::serialization(
      fmt::format("no migration path registered from schema_version {} to {}; {}", from, to, kVersionAdvice));
}

// Labels of the table documents' version refusals.
constexpr std::string_view kTablesLabel = "tables JSON";
constexpr std::string_view kTablesModelLabel = "tables JSON model";
constexpr std::string_view kMultiClassTablesLabel = "multiclass tables JSON";
constexpr std::string_view kMultiClassTablesModelLabel = "multiclass tables JSON model";

// Version needs of table-model contents.
constexpr std::uint32_t kBandedVersion = 7;
constexpr std::uint32_t kExposureVersion = 6;
constexpr std::uint32_t kOrderAbove4Version = 5;
constexpr std::uint32_t kOrder4Version = 4;

// True when any axis is a band of another axis.
bool any_banded(std::span<const explain::AxisId> axes) {
  return std::any_of(axes.begin(), axes.end(), [](const explain::AxisId& a) { return a.band_of.has_value(); });
}

// A label of a table document judged against the contents' need `n`.
Status check_table_label(std::string_view label, std::uint32_t version, std::uint32_t n) {
  // Range is judged first, so label 8 against a need of 7 reports unsupported rather than below.
  if (version < kMinSchemaVersion || version > kCurrentSchemaVersion) {
    return NrError::serialization(unsupported_schema_message(label, version));
  }
  if (version < n) return NrError::serialization(below_required_message(label, version, n));
  return {};
}

}  // namespace

// The first matching rule wins. A banded axis in any plain or factored table gives 7 whatever the
// orders, else exposure marginals give 6. For example, with no band and not exposure marginals,
// one order-3 table plus one factored effect gives 4, and an order-6 table gives 5.
std::uint32_t json_tables_version(const table_model::TableModel& model) {
  const explain::TableBank& bank = model.bank;
  const bool banded =
      std::any_of(bank.tables.begin(), bank.tables.end(), [](const auto& t) { return any_banded(t.axes); }) ||
      std::any_of(bank.factored.begin(), bank.factored.end(), [](const auto& f) { return any_banded(f.axes); });
  if (banded) return kBandedVersion;
  if (bank.w.tag == explain::RefMeasure::Tag::ExposureMarginals) return kExposureVersion;
  // Stays 0 when the bank has no tables or factored effects, which falls through to 2.
  std::size_t order = 0;
  for (const explain::EffectTable& t : bank.tables) order = std::max(order, t.u.order());
  for (const explain::FactoredEffect& f : bank.factored) order = std::max(order, f.u.order());
  if (order > 4) return kOrderAbove4Version;
  // Any factored effect forces 4 even when every order is below 4.
  if (order == 4 || !bank.factored.empty()) return kOrder4Version;
  return kMinSchemaVersion;
}

// The label must be within 2..=7 and at least the need; it then becomes 7 whatever it was, so a
// model labelled 4 with need 2 comes out 7.
Status migrate_json_table_model(table_model::TableModel& model) {
  NR_TRY(check_table_label(kTablesModelLabel, model.schema_version, json_tables_version(model)));
  model.schema_version = kCurrentSchemaVersion;
  return {};
}

// The envelope is judged against the contents' need, not against the model's label; the model's
// label is judged separately inside the migration.
Status apply_tables_doc_json_rules(TablesDoc& doc) {
  NR_TRY(check_table_label(kTablesLabel, doc.schema_version, json_tables_version(doc.model)));
  NR_TRY(migrate_json_table_model(doc.model));
  doc.schema_version = kCurrentSchemaVersion;
  return {};
}

Status apply_multiclass_tables_doc_json_rules(MultiClassTablesDoc& doc) {
  std::vector<table_model::TableModel>& classes = doc.model.classes;
  // Starts at 2, so a container without classes needs 2.
  std::uint32_t need = kMinSchemaVersion;
  for (const table_model::TableModel& c : classes) need = std::max(need, json_tables_version(c));
  NR_TRY(check_table_label(kMultiClassTablesLabel, doc.schema_version, need));
  NR_TRY(check_table_label(kMultiClassTablesModelLabel, doc.model.schema_version, need));
  // A failing class stops the loop, and classes before it keep their relabelled 7.
  for (table_model::TableModel& c : classes) NR_TRY(migrate_json_table_model(c));
  // Each migrated class now holds 7, so both labels become 7; with no classes the loop leaves 2.
  std::uint32_t label = kMinSchemaVersion;
  for (const table_model::TableModel& c : classes) label = std::max(label, c.schema_version);
  doc.schema_version = label;
  doc.model.schema_version = label;
  return {};
}

// Traces: e=1, m=1, n=2 relabels both to 2 and passes; e=1, n=5 relabels to 2 and is then refused
// "from 2 to 5"; e=3, n=5 is refused "from 3 to 5".
Status apply_model_doc_json_rules(ModelDoc& doc) {
  const std::uint32_t e = doc.schema_version;
  if (e > kCurrentSchemaVersion) {
    return NrError::serialization(fmt::format("unsupported schema_version {} (this build supports exactly {}); {}", e,
                                              kCurrentSchemaVersion, kVersionAdvice));
  }
  const std::uint32_t n = doc.model.required_schema_version();
  // Here the labels are left untouched, and range and agreement are left to validate_doc.
  if (e >= n) return {};
  if (doc.model.schema_version != e) {
    return NrError::serialization(
        fmt::format("envelope schema_version {} disagrees with model schema_version {}", e, doc.model.schema_version));
  }
  if (e != kMigratesFrom) return no_migration_path(e, n);
  // Both labels are rewritten before the last check, so a "from 2 to n" refusal leaves the
  // document labelled 2.
  doc.schema_version = kMigratesTo;
  doc.model.schema_version = kMigratesTo;
  if (n != kMigratesTo) return no_migration_path(kMigratesTo, n);
  return {};
}

}  // namespace norva::serialize
