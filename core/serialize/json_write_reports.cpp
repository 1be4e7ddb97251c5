/*
 * Builds value trees of the pruning, table-budget, box-budget and rebalance reports, and streams
 * the smoothing reports as compact text. Feature sets go through feature_set_value from the rating
 * writer, and lists of them through feature_set_list_value, so sets appear as arrays of raw ids.
 * Optional numbers and sets become null, and count collections become arrays of unsigned numbers.
 */
#include "core/serialize/json_write_reports.hpp"

#include <algorithm>

#include "core/serialize/json_text.hpp"

namespace norva::serialize::json {
namespace {

// Written as a template so one helper takes any iterable of counts, such as the per-arity counts
// of a point or of a budget report; each count becomes an unsigned number, and an empty range
// gives [].
template <class Counts>
JsonValue counts_value(const Counts& counts) {
  JsonValue a = JsonValue::array();
  for (const auto c : counts) a.push(JsonValue::uint(c));
  return a;
}

// An empty optional becomes null, not zero, so a missing deviance is told apart from a deviance of
// 0.
JsonValue optional_f64_value(const std::optional<double>& v) { return v ? JsonValue::number(*v) : JsonValue::null(); }

JsonValue prune_point_value(const prune::PrunePoint& p) {
  JsonValue v = JsonValue::object();
  v.set("n_tables", JsonValue::uint(p.n_tables));
  v.set("n_boxes", JsonValue::uint(p.n_boxes));
  v.set("n_tables_by_arity", counts_value(p.n_tables_by_arity));
  // A point without a dropped set gets null here; a present set, even an empty one, becomes an id
  // array.
  v.set("dropped", p.dropped ? feature_set_value(*p.dropped) : JsonValue::null());
  v.set("mean_deviance", JsonValue::number(p.mean_deviance));
  v.set("se", JsonValue::number(p.se));
  return v;
}

JsonValue prune_table_score_value(const prune::PruneTableScore& s) {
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

}  // namespace

JsonValue feature_set_list_value(std::span<const explain::FeatureSet> sets) {
  JsonValue a = JsonValue::array();
  for (const explain::FeatureSet& u : sets) a.push(feature_set_value(u));
  return a;
}

// The path and score arrays are built first and then moved in, keeping each point and score in
// report order.
JsonValue prune_report_value(const prune::PruneReport& r) {
  JsonValue v = JsonValue::object();
  v.set("kept", feature_set_list_value(r.kept));
  v.set("dropped", feature_set_list_value(r.dropped));
  v.set("effective_order", JsonValue::uint(r.effective_order));
  JsonValue path = JsonValue::array();
  for (const prune::PrunePoint& p : r.path) path.push(prune_point_value(p));
  v.set("path", std::move(path));
  JsonValue scores = JsonValue::array();
  for (const prune::PruneTableScore& s : r.table_scores) scores.push(prune_table_score_value(s));
  v.set("table_scores", std::move(scores));
  v.set("delta_vs_full", JsonValue::number(r.delta_vs_full));
  return v;
}

JsonValue table_budget_report_value(const prune::TableBudgetReport& r) {
  JsonValue v = JsonValue::object();
  v.set("max_tables", JsonValue::uint(r.max_tables));
  // The clamp bounds only the written value to 1 through 8: a stored 0 is written as 1 and a
  // stored 12 as 8, while the report itself is unchanged.
  v.set("min_arity", JsonValue::uint(std::clamp<std::uint8_t>(r.min_arity, 1, 8)));
  v.set("tables_before", JsonValue::uint(r.tables_before));
  v.set("tables_after", JsonValue::uint(r.tables_after));
  v.set("arity_before", counts_value(r.arity_before));
  v.set("arity_after", counts_value(r.arity_after));
  v.set("engaged", JsonValue::boolean(r.engaged));
  v.set("dropped", feature_set_list_value(r.dropped));
  v.set("cascade_dropped", feature_set_list_value(r.cascade_dropped));
  return v;
}

JsonValue box_budget_report_value(const prune::BoxBudgetReport& r) {
  JsonValue v = JsonValue::object();
  v.set("max_boxes", JsonValue::uint(r.max_boxes));
  v.set("boxes_before", JsonValue::uint(r.boxes_before));
  v.set("boxes_after", JsonValue::uint(r.boxes_after));
  v.set("effects_before", JsonValue::uint(r.effects_before));
  v.set("effects_after", JsonValue::uint(r.effects_after));
  v.set("engaged", JsonValue::boolean(r.engaged));
  v.set("dropped", feature_set_list_value(r.dropped));
  v.set("cascade_dropped", feature_set_list_value(r.cascade_dropped));
  return v;
}

// Both holdout deviances are optional and become null when absent.
JsonValue rebalance_report_value(const prune::RebalanceReport& r) {
  JsonValue v = JsonValue::object();
  v.set("adopted", JsonValue::boolean(r.adopted));
  v.set("step", JsonValue::number(r.step));
  v.set("supports", JsonValue::uint(r.supports));
  v.set("excluded", feature_set_list_value(r.excluded));
  v.set("holdout_rows", JsonValue::uint(r.holdout_rows));
  v.set("holdout_deviance_before", optional_f64_value(r.holdout_deviance_before));
  v.set("holdout_deviance_after", optional_f64_value(r.holdout_deviance_after));
  return v;
}

// Streams the report directly in a fixed key order, unlike the value builders above; skipped is
// its string when present and null otherwise.
void write_smoothing_report(JsonWriter& w, const explain::HighOrderSmoothingReport& r) {
  w.begin_object();
  w.key("features");
  w.begin_array();
  for (const std::uint32_t f : r.features) w.value_uint(f);
  w.end_array();
  w.key("factored_idx");
  w.value_uint(r.factored_idx);
  w.key("alpha");
  w.value_f64(r.alpha);
  w.key("boxes_before");
  w.value_uint(r.boxes_before);
  w.key("boxes_after");
  w.value_uint(r.boxes_after);
  w.key("applied");
  w.value_bool(r.applied);
  w.key("skipped");
  if (r.skipped) {
    w.value_string(*r.skipped);
  } else {
    w.value_null();
  }
  w.end_object();
}

void write_smoothing_reports(JsonWriter& w, std::span<const explain::HighOrderSmoothingReport> reports) {
  w.begin_array();
  for (const auto& r : reports) write_smoothing_report(w, r);
  w.end_array();
}

}  // namespace norva::serialize::json

namespace norva::serialize {

// The result does not pass through serialized, so a failure surfaces as json_text's own error.
Result<std::string> encode_smoothing_reports_json(std::span<const explain::HighOrderSmoothingReport> reports) {
  return json_text(JsonWriter::Layout::Compact, [&](JsonWriter& w) { json::write_smoothing_reports(w, reports); });
}

Result<std::string> encode_smoothing_reports_per_class_json(
    std::span<const std::vector<explain::HighOrderSmoothingReport>> per_class) {
  // Each class contributes one inner array, so two classes with no reports give [[],[]].
  return json_text(JsonWriter::Layout::Compact, [&](JsonWriter& w) {
    w.begin_array();
    for (const auto& reports : per_class) json::write_smoothing_reports(w, reports);
    w.end_array();
  });
}

}  // namespace norva::serialize
