#include "core/serialize/json_write_reports.hpp"

namespace norva::serialize::json {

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

std::string encode_smoothing_reports_json(std::span<const explain::HighOrderSmoothingReport> reports) {
  JsonWriter w(JsonWriter::Layout::Compact);
  json::write_smoothing_reports(w, reports);
  return w.take();
}

std::string encode_smoothing_reports_per_class_json(
    std::span<const std::vector<explain::HighOrderSmoothingReport>> per_class) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.begin_array();
  for (const auto& reports : per_class) json::write_smoothing_reports(w, reports);
  w.end_array();
  return w.take();
}

}  // namespace norva::serialize
