#include "core/serialize/json_write_prune.hpp"

#include <fmt/format.h>

#include <span>

#include "core/serialize/json_write_tables.hpp"
#include "core/util/checked.hpp"

namespace norva::serialize::json {
namespace {

void write_sets(JsonWriter& w, std::span<const explain::FeatureSet> sets) {
  w.begin_array();
  for (const explain::FeatureSet& u : sets) write_feature_set(w, u);
  w.end_array();
}

void write_counts(JsonWriter& w, const std::array<std::uint32_t, 8>& counts) {
  w.begin_array();
  for (const std::uint32_t c : counts) w.value_uint(c);
  w.end_array();
}

void write_point(JsonWriter& w, const prune::PrunePoint& p) {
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

void write_score(JsonWriter& w, const prune::PruneTableScore& s) {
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

void write_optional(JsonWriter& w, const std::optional<double>& v) {
  if (v) {
    w.value_f64(*v);
  } else {
    w.value_null();
  }
}

}  // namespace

void write_prune_report(JsonWriter& w, const prune::PruneReport& r) {
  w.begin_object();
  w.key("kept");
  write_sets(w, r.kept);
  w.key("dropped");
  write_sets(w, r.dropped);
  w.key("effective_order");
  w.value_uint(r.effective_order);
  w.key("path");
  w.begin_array();
  for (const prune::PrunePoint& p : r.path) write_point(w, p);
  w.end_array();
  w.key("table_scores");
  w.begin_array();
  for (const prune::PruneTableScore& s : r.table_scores) write_score(w, s);
  w.end_array();
  w.key("delta_vs_full");
  w.value_f64(r.delta_vs_full);
  w.end_object();
}

void write_table_budget_report(JsonWriter& w, const prune::TableBudgetReport& r) {
  w.begin_object();
  w.key("max_tables");
  w.value_uint(r.max_tables);
  w.key("min_arity");
  w.value_uint(r.min_arity);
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
  write_sets(w, r.dropped);
  w.key("cascade_dropped");
  write_sets(w, r.cascade_dropped);
  w.end_object();
}

void write_box_budget_report(JsonWriter& w, const prune::BoxBudgetReport& r) {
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
  write_sets(w, r.dropped);
  w.key("cascade_dropped");
  write_sets(w, r.cascade_dropped);
  w.end_object();
}

void write_rebalance_report(JsonWriter& w, const prune::RebalanceReport& r) {
  w.begin_object();
  w.key("adopted");
  w.value_bool(r.adopted);
  w.key("step");
  w.value_f64(r.step);
  w.key("supports");
  w.value_uint(r.supports);
  w.key("excluded");
  write_sets(w, r.excluded);
  w.key("holdout_rows");
  w.value_uint(r.holdout_rows);
  w.key("holdout_deviance_before");
  write_optional(w, r.holdout_deviance_before);
  w.key("holdout_deviance_after");
  write_optional(w, r.holdout_deviance_after);
  w.end_object();
}

}  // namespace norva::serialize::json

namespace norva::serialize {
namespace {

template <class Write>
Result<std::string> compact(Write write) {
  JsonWriter w(JsonWriter::Layout::Compact);
  NR_TRY(util::try_grow("report JSON", [&] { write(w); }));
  return w.take();
}

}  // namespace

Result<std::string> encode_prune_report_json(const prune::PruneReport& r) {
  return compact([&](JsonWriter& w) { json::write_prune_report(w, r); });
}
Result<std::string> encode_table_budget_report_json(const prune::TableBudgetReport& r) {
  return compact([&](JsonWriter& w) { json::write_table_budget_report(w, r); });
}
Result<std::string> encode_box_budget_report_json(const prune::BoxBudgetReport& r) {
  return compact([&](JsonWriter& w) { json::write_box_budget_report(w, r); });
}
Result<std::string> encode_rebalance_report_json(const prune::RebalanceReport& r) {
  return compact([&](JsonWriter& w) { json::write_rebalance_report(w, r); });
}

Result<std::string> prune_report_text(const prune::PruneReport& r) {
  Result<std::string> text = encode_prune_report_json(r);
  if (!text.ok()) {
    return NrError::serialization(fmt::format("could not serialize PruneReport: {}", text.error().message()));
  }
  return text;
}

}  // namespace norva::serialize
