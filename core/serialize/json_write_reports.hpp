#pragma once
// Value forms of the pruning, budget and rebalance reports (their compact
// texts are in json_write_prune), the ranked-path report in both forms,
// and the compact text of the smoothing reports.
//
// Value form: the record's members in a value tree, whose objects list their
// keys sorted; non-finite numbers and absent options become null.
//
//   PruneReport        {delta_vs_full, dropped, effective_order, kept, path, table_scores}
//   PrunePoint         {dropped, mean_deviance, n_boxes, n_tables, n_tables_by_arity, se}
//   PruneTableScore    {mean_gain, order, se_gain, selected, sticky, u, variance}
//   TableBudgetReport  {arity_after, arity_before, cascade_dropped, dropped, engaged,
//                       max_tables, min_arity, tables_after, tables_before}
//   BoxBudgetReport    {boxes_after, boxes_before, cascade_dropped, dropped, effects_after,
//                       effects_before, engaged, max_boxes}
//   RebalanceReport    {adopted, excluded, holdout_deviance_after, holdout_deviance_before,
//                       holdout_rows, step, supports}
//   RankedPathReport   compact {sizes, oob_deviance, best, oob_rows}; value sorted
//   HighOrderSmoothingReport  compact {features, factored_idx, alpha, boxes_before,
//                       boxes_after, applied, skipped}
//
// The ranked-path record belongs to the out-of-bag stage; its writers are
// templates over any record with these members. A size that does not fit 32
// bits is written as 4294967295.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/high_order_smoothing.hpp"
#include "core/prune/box_budget.hpp"
#include "core/prune/rebalance.hpp"
#include "core/prune/records.hpp"
#include "core/prune/table_budget.hpp"
#include "core/serialize/json_value.hpp"
#include "core/serialize/json_writer.hpp"
#include "core/serialize/json_write_rating.hpp"

namespace norva::serialize::json {

inline std::uint64_t u32_or_max(std::uint64_t v) {
  return std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max());
}

// ---------------------------------------------------------------------------
// Compact text

template <class Report>
void write_ranked_path_report(JsonWriter& w, const Report& r) {
  w.begin_object();
  w.key("sizes");
  w.begin_array();
  for (const auto s : r.sizes) w.value_uint(u32_or_max(static_cast<std::uint64_t>(s)));
  w.end_array();
  w.key("oob_deviance");
  w.begin_array();
  for (const auto d : r.oob_deviance) w.value_f64(d);
  w.end_array();
  w.key("best");
  w.value_uint(r.best);
  w.key("oob_rows");
  w.value_uint(r.oob_rows);
  w.end_object();
}

void write_smoothing_report(JsonWriter& w, const explain::HighOrderSmoothingReport& r);
void write_smoothing_reports(JsonWriter& w, std::span<const explain::HighOrderSmoothingReport> reports);

/// A record as one compact text: `encode_compact(r, write_ranked_path_report<R>)`.
template <class Record, class Write>
std::string encode_compact(const Record& r, Write&& write) {
  JsonWriter w(JsonWriter::Layout::Compact);
  write(w, r);
  return w.take();
}

// ---------------------------------------------------------------------------
// Value form

JsonValue prune_report_value(const prune::PruneReport& r);
JsonValue table_budget_report_value(const prune::TableBudgetReport& r);
JsonValue box_budget_report_value(const prune::BoxBudgetReport& r);
JsonValue rebalance_report_value(const prune::RebalanceReport& r);
/// A list of feature sets as an array of id arrays.
JsonValue feature_set_list_value(std::span<const explain::FeatureSet> sets);

template <class Report>
JsonValue ranked_path_report_value(const Report& r) {
  JsonValue v = JsonValue::object();
  JsonValue sizes = JsonValue::array();
  for (const auto s : r.sizes) sizes.push(JsonValue::uint(u32_or_max(static_cast<std::uint64_t>(s))));
  v.set("sizes", std::move(sizes));
  JsonValue dev = JsonValue::array();
  for (const auto d : r.oob_deviance) dev.push(JsonValue::number(d));
  v.set("oob_deviance", std::move(dev));
  v.set("best", JsonValue::uint(r.best));
  v.set("oob_rows", JsonValue::uint(r.oob_rows));
  return v;
}

}  // namespace norva::serialize::json

namespace norva::serialize {

/// The reports of one smoothing call as one compact array ([] for none). A
/// failed allocation is the writer's error "report JSON allocation failed".
Result<std::string> encode_smoothing_reports_json(std::span<const explain::HighOrderSmoothingReport> reports);
/// One array per class, in class order ([] for no class); failures as above.
Result<std::string> encode_smoothing_reports_per_class_json(
    std::span<const std::vector<explain::HighOrderSmoothingReport>> per_class);

}  // namespace norva::serialize
