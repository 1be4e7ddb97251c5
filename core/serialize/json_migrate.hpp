#pragma once
// Version rules of the JSON document readers, applied after a document has
// been read and before its envelope checks. They refuse labels this build
// cannot hold, relabel older labels where the contents allow it, and refuse
// contents newer than their label. A migration rewrites version labels only,
// never content.
//
// Single boosted model (e: envelope label, m: model label, n: what the trees
// need):
//
//   e > 7                      -> "unsupported schema_version ..."
//   e >= n                     -> envelope checks
//   m != e                     -> "envelope schema_version e disagrees ..."
//   e == 1 (the one migration) -> relabel both 2; n == 2: envelope checks,
//                                 else "no migration path ... from 2 to n"
//   otherwise                  -> "no migration path ... from e to n"
//
// The multiclass boosted document has no rule of its own: its envelope
// checks alone judge its labels.
//
// Table documents (a label is judged against n, the lowest version whose
// readers understand the contents, never against the other label):
//
//   label outside 2..=7        -> "unsupported {label} schema_version ..."
//   label < n                  -> "{label} schema_version ... is below the n ..."
//   otherwise                  -> relabelled 7 (a K-class container without
//                                 classes: 2), then the envelope checks
//
// where n is 7 with a banded axis, else 6 under exposure marginals, else 5
// with an effect of order 5 or more, else 4 with an effect of order 4 or any
// factored effect, else 2.

#include <cstdint>

#include "core/error/error.hpp"
#include "core/serialize/envelope.hpp"
#include "core/serialize/tables_doc.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::serialize {

/// The single-model rules above, relabelling `doc` in place when it migrates.
Status apply_model_doc_json_rules(ModelDoc& doc);

/// The lowest schema version whose readers understand the model's bank.
std::uint32_t json_tables_version(const table_model::TableModel& model);

/// Relabels one table model 7 when its own label is in 2..=7 and not below
/// what its contents need; otherwise the refusal, under "tables JSON model".
Status migrate_json_table_model(table_model::TableModel& model);

/// The tables-document rules: the envelope label judged under "tables JSON",
/// then the model's migration; the envelope comes out labelled 7.
Status apply_tables_doc_json_rules(TablesDoc& doc);

/// The multiclass-tables rules: envelope and container labels judged under
/// their labels against the classes' largest need, every class migrated in
/// class order, then both labels set to the classes' largest label.
Status apply_multiclass_tables_doc_json_rules(MultiClassTablesDoc& doc);

}  // namespace norva::serialize
