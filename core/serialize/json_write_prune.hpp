#pragma once
// Compact JSON texts of the pruning reports: keys in field order, no
// whitespace, feature sets as arrays of raw ids, non-finite numbers as null,
// absent options as null.
//
//   PruneReport        {"kept", "dropped", "effective_order", "path", "table_scores", "delta_vs_full"}
//   PrunePoint         {"n_tables", "n_boxes", "n_tables_by_arity", "dropped", "mean_deviance", "se"}
//   PruneTableScore    {"u", "order", "mean_gain", "se_gain", "variance", "sticky", "selected"}
//   TableBudgetReport  {"max_tables", "min_arity", "tables_before", "tables_after", "arity_before",
//                       "arity_after", "engaged", "dropped", "cascade_dropped"}
//   BoxBudgetReport    {"max_boxes", "boxes_before", "boxes_after", "effects_before", "effects_after",
//                       "engaged", "dropped", "cascade_dropped"}
//   RebalanceReport    {"adopted", "step", "supports", "excluded", "holdout_rows",
//                       "holdout_deviance_before", "holdout_deviance_after"}
//
// A failed allocation is the only failure: "{} allocation failed".

#include <string>

#include "core/error/error.hpp"
#include "core/prune/box_budget.hpp"
#include "core/prune/rebalance.hpp"
#include "core/prune/records.hpp"
#include "core/prune/table_budget.hpp"
#include "core/serialize/json_writer.hpp"

namespace norva::serialize::json {

void write_prune_report(JsonWriter& w, const prune::PruneReport& r);
void write_table_budget_report(JsonWriter& w, const prune::TableBudgetReport& r);
void write_box_budget_report(JsonWriter& w, const prune::BoxBudgetReport& r);
void write_rebalance_report(JsonWriter& w, const prune::RebalanceReport& r);

}  // namespace norva::serialize::json

namespace norva::serialize {

Result<std::string> encode_prune_report_json(const prune::PruneReport& r);
Result<std::string> encode_table_budget_report_json(const prune::TableBudgetReport& r);
Result<std::string> encode_box_budget_report_json(const prune::BoxBudgetReport& r);
Result<std::string> encode_rebalance_report_json(const prune::RebalanceReport& r);

/// encode_prune_report_json with its failure as the serialization error
/// "could not serialize PruneReport: {}", as the pruning methods hand it on.
Result<std::string> prune_report_text(const prune::PruneReport& r);

}  // namespace norva::serialize
