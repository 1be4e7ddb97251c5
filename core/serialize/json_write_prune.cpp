/*
 * Writes the pruning, budget and rebalance reports as compact JSON. Small member helpers pair each
 * key with its value, so every report writer reads as a list of members. The table-budget and
 * box-budget reports share their closing engaged and dropped members through one template. The
 * public encoders wrap each writer in json_text, which turns an allocation failure into an error
 * value, and prune_report_text further turns a failure into a serialization error naming
 * PruneReport.
 */
#include "core/serialize/json_write_prune.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/serialize/json_text.hpp"
#include "core/serialize/json_write_tables.hpp"

namespace norva::serialize::json {
namespace {

void write_sets(JsonWriter& w, std::span<const explain::FeatureSet> sets) {
  w.begin_array();
  // Each set goes through write_feature_set, the writer declared with the tables writers, so
  // feature sets share one form across these outputs.
  for (const explain::FeatureSet& u : sets) write_feature_set(w, u);
  w.end_array();
}

// The counts are a fixed array of eight, so the JSON array always has exactly eight entries, zeros
// included.
void write_counts(JsonWriter& w, const std::array<std::uint32_t, 8>& counts) {
  w.begin_array();
  for (const std::uint32_t c : counts) w.value_uint(c);
  w.end_array();
}

// An empty optional is written as null; a present value is written at f64 width.
void write_optional(JsonWriter& w, const std::optional<double>& v) {
  if (v) {
    w.value_f64(*v);
  } else {
    w.value_null();
  }
}

// One member each: its key, then its value.
void uint_member(JsonWriter& w, std::string_view key, std::uint64_t v) {
  w.key(key);
  w.value_uint(v);
}
void f64_member(JsonWriter& w, std::string_view key, double v) {
  w.key(key);
  w.value_f64(v);
}
void bool_member(JsonWriter& w, std::string_view key, bool v) {
  w.key(key);
  w.value_bool(v);
}
void sets_member(JsonWriter& w, std::string_view key, std::span<const explain::FeatureSet> sets) {
  w.key(key);
  write_sets(w, sets);
}
void counts_member(JsonWriter& w, std::string_view key, const std::array<std::uint32_t, 8>& counts) {
  w.key(key);
  write_counts(w, counts);
}

// The members both budget reports end with.
template <class Budget>
void write_budget_outcome(JsonWriter& w, const Budget& r) {
  bool_member(w, "engaged", r.engaged);
  sets_member(w, "dropped", r.dropped);
  sets_member(w, "cascade_dropped", r.cascade_dropped);
}

void write_point(JsonWriter& w, const prune::PrunePoint& p) {
  w.begin_object();
  uint_member(w, "n_tables", p.n_tables);
  uint_member(w, "n_boxes", p.n_boxes);
  counts_member(w, "n_tables_by_arity", p.n_tables_by_arity);
  w.key("dropped");
  // A point with no dropped set still writes the key, as null.
  if (p.dropped) {
    write_feature_set(w, *p.dropped);
  } else {
    w.value_null();
  }
  f64_member(w, "mean_deviance", p.mean_deviance);
  f64_member(w, "se", p.se);
  w.end_object();
}

void write_score(JsonWriter& w, const prune::PruneTableScore& s) {
  w.begin_object();
  w.key("u");
  write_feature_set(w, s.u);
  uint_member(w, "order", s.order);
  f64_member(w, "mean_gain", s.mean_gain);
  f64_member(w, "se_gain", s.se_gain);
  f64_member(w, "variance", s.variance);
  bool_member(w, "sticky", s.sticky);
  bool_member(w, "selected", s.selected);
  w.end_object();
}

}  // namespace

void write_prune_report(JsonWriter& w, const prune::PruneReport& r) {
  w.begin_object();
  sets_member(w, "kept", r.kept);
  sets_member(w, "dropped", r.dropped);
  uint_member(w, "effective_order", r.effective_order);
  w.key("path");
  w.begin_array();
  // Path points and table scores are each written as objects, in vector order.
  for (const prune::PrunePoint& p : r.path) write_point(w, p);
  w.end_array();
  w.key("table_scores");
  w.begin_array();
  for (const prune::PruneTableScore& s : r.table_scores) write_score(w, s);
  w.end_array();
  // delta_vs_full comes last, after the two arrays.
  f64_member(w, "delta_vs_full", r.delta_vs_full);
  w.end_object();
}

void write_table_budget_report(JsonWriter& w, const prune::TableBudgetReport& r) {
  w.begin_object();
  uint_member(w, "max_tables", r.max_tables);
  uint_member(w, "min_arity", r.min_arity);
  uint_member(w, "tables_before", r.tables_before);
  uint_member(w, "tables_after", r.tables_after);
  // Both arity arrays go through counts_member, so each holds eight entries.
  counts_member(w, "arity_before", r.arity_before);
  counts_member(w, "arity_after", r.arity_after);
  write_budget_outcome(w, r);
  w.end_object();
}

void write_box_budget_report(JsonWriter& w, const prune::BoxBudgetReport& r) {
  w.begin_object();
  uint_member(w, "max_boxes", r.max_boxes);
  uint_member(w, "boxes_before", r.boxes_before);
  uint_member(w, "boxes_after", r.boxes_after);
  uint_member(w, "effects_before", r.effects_before);
  uint_member(w, "effects_after", r.effects_after);
  write_budget_outcome(w, r);
  w.end_object();
}

void write_rebalance_report(JsonWriter& w, const prune::RebalanceReport& r) {
  w.begin_object();
  bool_member(w, "adopted", r.adopted);
  f64_member(w, "step", r.step);
  uint_member(w, "supports", r.supports);
  sets_member(w, "excluded", r.excluded);
  uint_member(w, "holdout_rows", r.holdout_rows);
  w.key("holdout_deviance_before");
  // The holdout deviances may be absent and then appear as null, while every other member of this
  // report is always present.
  write_optional(w, r.holdout_deviance_before);
  w.key("holdout_deviance_after");
  write_optional(w, r.holdout_deviance_after);
  w.end_object();
}

}  // namespace norva::serialize::json

namespace norva::serialize {

// Every report encoder below uses the compact layout.
constexpr JsonWriter::Layout kCompact = JsonWriter::Layout::Compact;

Result<std::string> encode_prune_report_json(const prune::PruneReport& r) {
  // json_text runs the writer on a fresh writer and reports a failed allocation as an error value
  // instead of letting it escape.
  return json_text(kCompact, [&](JsonWriter& w) { json::write_prune_report(w, r); });
}
Result<std::string> encode_table_budget_report_json(const prune::TableBudgetReport& r) {
  return json_text(kCompact, [&](JsonWriter& w) { json::write_table_budget_report(w, r); });
}
Result<std::string> encode_box_budget_report_json(const prune::BoxBudgetReport& r) {
  return json_text(kCompact, [&](JsonWriter& w) { json::write_box_budget_report(w, r); });
}
Result<std::string> encode_rebalance_report_json(const prune::RebalanceReport& r) {
  return json_text(kCompact, [&](JsonWriter& w) { json::write_rebalance_report(w, r); });
}

Result<std::string> prune_report_text(const prune::PruneReport& r) {
  // The prune report is the only one shown with this wrapper: a failure message becomes "could not
  // serialize PruneReport: {message}", and a successful text passes through unchanged.
  return serialized("PruneReport", encode_prune_report_json(r));
}

}  // namespace norva::serialize
