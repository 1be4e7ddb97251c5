#pragma once
// JSON forms of the pruning, budget, rebalance, ranked-path and smoothing
// reports.
//
// Compact text: members in declaration order, no whitespace, every member
// written (null for an absent option), non-finite numbers as null, lists in
// the order the producer hands them over. Value form: the same members in a
// value tree, whose objects list their keys sorted.
//
//   PruneReport        {kept, dropped, effective_order, path, table_scores, delta_vs_full}
//   PrunePoint         {n_tables, n_boxes, n_tables_by_arity, dropped, mean_deviance, se}
//   PruneTableScore    {u, order, mean_gain, se_gain, variance, sticky, selected}
//   TableBudgetReport  {max_tables, min_arity, tables_before, tables_after, arity_before,
//                       arity_after, engaged, dropped, cascade_dropped}
//   BoxBudgetReport    {max_boxes, boxes_before, boxes_after, effects_before, effects_after,
//                       engaged, dropped, cascade_dropped}
//   RebalanceReport    {adopted, step, supports, excluded, holdout_rows,
//                       holdout_deviance_before, holdout_deviance_after}
//   RankedPathReport   {sizes, oob_deviance, best, oob_rows}
//   HighOrderSmoothingReport {features, factored_idx, alpha, boxes_before, boxes_after,
//                       applied, skipped}      (compact text only)
//
// The pruning records belong to the pruning stage; the writers are templates
// over any record with these members, so this file names none of its types.
// Feature sets are `explain::FeatureSet`; a count per order holds eight
// numbers, for orders 1 to 8.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/explain/feature_set.hpp"
#include "core/explain/high_order_smoothing.hpp"
#include "core/serialize/json_value.hpp"
#include "core/serialize/json_writer.hpp"
#include "core/serialize/json_write_rating.hpp"
#include "core/serialize/json_write_tables.hpp"

namespace norva::serialize::json {

namespace report_detail {

template <class Sets>
void write_feature_sets(JsonWriter& w, const Sets& sets) {
  w.begin_array();
  for (const explain::FeatureSet& u : sets) write_feature_set(w, u);
  w.end_array();
}

template <class Counts>
void write_counts(JsonWriter& w, const Counts& counts) {
  w.begin_array();
  for (const auto c : counts) w.value_uint(static_cast<std::uint64_t>(c));
  w.end_array();
}

template <class Opt>
void write_optional_f64(JsonWriter& w, const Opt& v) {
  if (v) {
    w.value_f64(static_cast<double>(*v));
  } else {
    w.value_null();
  }
}

inline std::uint64_t clamp_arity(std::uint64_t a) { return std::clamp<std::uint64_t>(a, 1, 8); }

inline std::uint64_t u32_or_max(std::uint64_t v) {
  return std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max());
}

template <class Sets>
JsonValue feature_sets_value(const Sets& sets) {
  JsonValue a = JsonValue::array();
  for (const explain::FeatureSet& u : sets) a.push(feature_set_value(u));
  return a;
}

template <class Counts>
JsonValue counts_value(const Counts& counts) {
  JsonValue a = JsonValue::array();
  for (const auto c : counts) a.push(JsonValue::uint(static_cast<std::uint64_t>(c)));
  return a;
}

template <class Opt>
JsonValue optional_f64_value(const Opt& v) {
  return v ? JsonValue::number(static_cast<double>(*v)) : JsonValue::null();
}

}  // namespace report_detail

// ---------------------------------------------------------------------------
// Compact text

template <class Point>
void write_prune_point(JsonWriter& w, const Point& p) {
  using namespace report_detail;
  w.begin_object();
  w.key("n_tables");
  w.value_uint(p.n_tables);
  w.key("n_boxes");
  w.value_uint(p.n_boxes);
  w.key("n_tables_by_arity");
  write_counts(w, p.n_tables_by_arity);
  w.key("dropped");
  if (p.dropped) {
    write_feature_set(w, *p.dropped);
  } else {
    w.value_null();
  }
  w.key("mean_deviance");
  w.value_f64(p.mean_deviance);
  w.key("se");
  w.value_f64(p.se);
  w.end_object();
}

template <class Score>
void write_prune_table_score(JsonWriter& w, const Score& s) {
  w.begin_object();
  w.key("u");
  write_feature_set(w, s.u);
  w.key("order");
  w.value_uint(s.order);
  w.key("mean_gain");
  w.value_f64(s.mean_gain);
  w.key("se_gain");
  w.value_f64(s.se_gain);
  w.key("variance");
  w.value_f64(s.variance);
  w.key("sticky");
  w.value_bool(s.sticky);
  w.key("selected");
  w.value_bool(s.selected);
  w.end_object();
}

template <class Report>
void write_prune_report(JsonWriter& w, const Report& r) {
  using namespace report_detail;
  w.begin_object();
  w.key("kept");
  write_feature_sets(w, r.kept);
  w.key("dropped");
  write_feature_sets(w, r.dropped);
  w.key("effective_order");
  w.value_uint(r.effective_order);
  w.key("path");
  w.begin_array();
  for (const auto& p : r.path) write_prune_point(w, p);
  w.end_array();
  w.key("table_scores");
  w.begin_array();
  for (const auto& s : r.table_scores) write_prune_table_score(w, s);
  w.end_array();
  w.key("delta_vs_full");
  w.value_f64(r.delta_vs_full);
  w.end_object();
}

template <class Report>
void write_table_budget_report(JsonWriter& w, const Report& r) {
  using namespace report_detail;
  w.begin_object();
  w.key("max_tables");
  w.value_uint(r.max_tables);
  w.key("min_arity");
  w.value_uint(clamp_arity(r.min_arity));
  w.key("tables_before");
  w.value_uint(r.tables_before);
  w.key("tables_after");
  w.value_uint(r.tables_after);
  w.key("arity_before");
  write_counts(w, r.arity_before);
  w.key("arity_after");
  write_counts(w, r.arity_after);
  w.key("engaged");
  w.value_bool(r.engaged);
  w.key("dropped");
  write_feature_sets(w, r.dropped);
  w.key("cascade_dropped");
  write_feature_sets(w, r.cascade_dropped);
  w.end_object();
}

template <class Report>
void write_box_budget_report(JsonWriter& w, const Report& r) {
  using namespace report_detail;
  w.begin_object();
  w.key("max_boxes");
  w.value_uint(r.max_boxes);
  w.key("boxes_before");
  w.value_uint(r.boxes_before);
  w.key("boxes_after");
  w.value_uint(r.boxes_after);
  w.key("effects_before");
  w.value_uint(r.effects_before);
  w.key("effects_after");
  w.value_uint(r.effects_after);
  w.key("engaged");
  w.value_bool(r.engaged);
  w.key("dropped");
  write_feature_sets(w, r.dropped);
  w.key("cascade_dropped");
  write_feature_sets(w, r.cascade_dropped);
  w.end_object();
}

template <class Report>
void write_rebalance_report(JsonWriter& w, const Report& r) {
  using namespace report_detail;
  w.begin_object();
  w.key("adopted");
  w.value_bool(r.adopted);
  w.key("step");
  w.value_f64(r.step);
  w.key("supports");
  w.value_uint(r.supports);
  w.key("excluded");
  write_feature_sets(w, r.excluded);
  w.key("holdout_rows");
  w.value_uint(r.holdout_rows);
  w.key("holdout_deviance_before");
  write_optional_f64(w, r.holdout_deviance_before);
  w.key("holdout_deviance_after");
  write_optional_f64(w, r.holdout_deviance_after);
  w.end_object();
}

template <class Report>
void write_ranked_path_report(JsonWriter& w, const Report& r) {
  using namespace report_detail;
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

/// A list of feature sets as one array of id arrays.
template <class Sets>
void write_feature_set_list(JsonWriter& w, const Sets& sets) {
  report_detail::write_feature_sets(w, sets);
}

void write_smoothing_report(JsonWriter& w, const explain::HighOrderSmoothingReport& r);
void write_smoothing_reports(JsonWriter& w, std::span<const explain::HighOrderSmoothingReport> reports);

/// A record as one compact text: `encode_compact(r, write_prune_report<R>)`.
template <class Record, class Write>
std::string encode_compact(const Record& r, Write&& write) {
  JsonWriter w(JsonWriter::Layout::Compact);
  write(w, r);
  return w.take();
}

// ---------------------------------------------------------------------------
// Value form

template <class Point>
JsonValue prune_point_value(const Point& p) {
  using namespace report_detail;
  JsonValue v = JsonValue::object();
  v.set("n_tables", JsonValue::uint(p.n_tables));
  v.set("n_boxes", JsonValue::uint(p.n_boxes));
  v.set("n_tables_by_arity", counts_value(p.n_tables_by_arity));
  v.set("dropped", p.dropped ? feature_set_value(*p.dropped) : JsonValue::null());
  v.set("mean_deviance", JsonValue::number(p.mean_deviance));
  v.set("se", JsonValue::number(p.se));
  return v;
}

template <class Score>
JsonValue prune_table_score_value(const Score& s) {
  JsonValue v = JsonValue::object();
  v.set("u", feature_set_value(s.u));
  v.set("order", JsonValue::uint(s.order));
  v.set("mean_gain", JsonValue::number(s.mean_gain));
  v.set("se_gain", JsonValue::number(s.se_gain));
  v.set("variance", JsonValue::number(s.variance));
  v.set("sticky", JsonValue::boolean(s.sticky));
  v.set("selected", JsonValue::boolean(s.selected));
  return v;
}

template <class Report>
JsonValue prune_report_value(const Report& r) {
  using namespace report_detail;
  JsonValue v = JsonValue::object();
  v.set("kept", feature_sets_value(r.kept));
  v.set("dropped", feature_sets_value(r.dropped));
  v.set("effective_order", JsonValue::uint(r.effective_order));
  JsonValue path = JsonValue::array();
  for (const auto& p : r.path) path.push(prune_point_value(p));
  v.set("path", std::move(path));
  JsonValue scores = JsonValue::array();
  for (const auto& s : r.table_scores) scores.push(prune_table_score_value(s));
  v.set("table_scores", std::move(scores));
  v.set("delta_vs_full", JsonValue::number(r.delta_vs_full));
  return v;
}

template <class Report>
JsonValue table_budget_report_value(const Report& r) {
  using namespace report_detail;
  JsonValue v = JsonValue::object();
  v.set("max_tables", JsonValue::uint(r.max_tables));
  v.set("min_arity", JsonValue::uint(clamp_arity(r.min_arity)));
  v.set("tables_before", JsonValue::uint(r.tables_before));
  v.set("tables_after", JsonValue::uint(r.tables_after));
  v.set("arity_before", counts_value(r.arity_before));
  v.set("arity_after", counts_value(r.arity_after));
  v.set("engaged", JsonValue::boolean(r.engaged));
  v.set("dropped", feature_sets_value(r.dropped));
  v.set("cascade_dropped", feature_sets_value(r.cascade_dropped));
  return v;
}

template <class Report>
JsonValue box_budget_report_value(const Report& r) {
  using namespace report_detail;
  JsonValue v = JsonValue::object();
  v.set("max_boxes", JsonValue::uint(r.max_boxes));
  v.set("boxes_before", JsonValue::uint(r.boxes_before));
  v.set("boxes_after", JsonValue::uint(r.boxes_after));
  v.set("effects_before", JsonValue::uint(r.effects_before));
  v.set("effects_after", JsonValue::uint(r.effects_after));
  v.set("engaged", JsonValue::boolean(r.engaged));
  v.set("dropped", feature_sets_value(r.dropped));
  v.set("cascade_dropped", feature_sets_value(r.cascade_dropped));
  return v;
}

template <class Report>
JsonValue rebalance_report_value(const Report& r) {
  using namespace report_detail;
  JsonValue v = JsonValue::object();
  v.set("adopted", JsonValue::boolean(r.adopted));
  v.set("step", JsonValue::number(r.step));
  v.set("supports", JsonValue::uint(r.supports));
  v.set("excluded", feature_sets_value(r.excluded));
  v.set("holdout_rows", JsonValue::uint(r.holdout_rows));
  v.set("holdout_deviance_before", optional_f64_value(r.holdout_deviance_before));
  v.set("holdout_deviance_after", optional_f64_value(r.holdout_deviance_after));
  return v;
}

template <class Report>
JsonValue ranked_path_report_value(const Report& r) {
  using namespace report_detail;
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

/// A list of feature sets as an array of id arrays.
template <class Sets>
JsonValue feature_set_list_value(const Sets& sets) {
  return report_detail::feature_sets_value(sets);
}

}  // namespace norva::serialize::json

namespace norva::serialize {

/// The reports of one smoothing call as one compact array ([] for none).
std::string encode_smoothing_reports_json(std::span<const explain::HighOrderSmoothingReport> reports);
/// One array per class, in class order ([] for no class).
std::string encode_smoothing_reports_per_class_json(
    std::span<const std::vector<explain::HighOrderSmoothingReport>> per_class);

}  // namespace norva::serialize
