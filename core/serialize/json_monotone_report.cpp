/*
 * Writes a monotonicity report as compact JSON. The result is an object holding a features array,
 * with one object per feature in report order, followed by the certified flag. Each feature object
 * gives its sign, supporting and clipped table id lists, certificate, and the step and change
 * numbers. All writing runs inside try_grow, so running out of memory becomes a serialization
 * error instead of ending the process.
 */
#include "core/serialize/json_monotone_report.hpp"

#include "core/serialize/json_writer.hpp"
#include "core/util/checked.hpp"

namespace norva::serialize {

namespace {

// Writes a list of id lists as nested arrays; for example, {{1,2},{}} becomes [[1,2],[]].
void write_supports(JsonWriter& w, const std::vector<std::vector<std::uint32_t>>& supports) {
  w.begin_array();
  for (const auto& s : supports) {
    w.begin_array();
    for (const std::uint32_t id : s) w.value_uint(id);
    w.end_array();
  }
  w.end_array();
}

}  // namespace

Result<std::string> monotone_report_json(const monotone::MonotoneReport& report) {
  JsonWriter w(JsonWriter::Layout::Compact);
  NR_TRY(util::try_grow(NrError::serialization("could not serialize monotone report: out of memory"), [&] {
    w.begin_object();
    w.key("features");
    w.begin_array();
    for (const monotone::FeatureReport& f : report.features) {
      w.begin_object();
      w.key("feature");
      w.value_uint(f.feature.value);
      w.key("sign");
      w.value_int(f.sign);
      w.key("tables");
      write_supports(w, f.tables);
      w.key("certificate");
      w.value_string(f.certificate);
      w.key("worst_step_before");
      w.value_f64(f.worst_step_before);
      w.key("worst_step_after");
      w.value_f64(f.worst_step_after);
      w.key("main_change");
      w.value_f64(f.main_change);
      w.key("clipped");
      write_supports(w, f.clipped);
      w.key("clip_change");
      w.value_f64(f.clip_change);
      w.end_object();
    }
    w.end_array();
    w.key("certified");
    w.value_bool(report.certified);
    w.end_object();
  }));
  return w.take();
}

}  // namespace norva::serialize
