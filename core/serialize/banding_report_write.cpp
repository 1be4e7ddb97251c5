/*
 * Serializes banding reports to JSON: a single report as compact object text, a list as compact
 * array text, or a list as a JsonValue tree. Both the text and tree paths take each key from kKeys
 * and its value from member at the same index, so both give the same key order and value types.
 */
#include "core/serialize/banding_report_write.hpp"

#include <array>
#include <string_view>

#include "core/serialize/json_text.hpp"

namespace norva::serialize {
namespace {

using banding::BandingReport;

// Key i is written with the value from case i of member. "skipped" falls to member's default case,
// so any new key needs its own case before the default.
constexpr std::array<std::string_view, 14> kKeys = {
    "tolerance",          "budget", "noise_budget", "deviance_budget", "selected_mse",  "combined_mse", "allocation_budget",
    "calibration_rounds", "tables", "cells_before", "cells_after",     "largest_after", "reordered",    "skipped",
};

// std::to_string promotes the u8 order to an integer, so the keys are decimal numbers in ascending
// map order. For example, {2:40, 3:120} becomes {"2":40,"3":120}.
JsonValue cells_value(const std::map<std::uint8_t, std::uint64_t>& cells) {
  JsonValue v = JsonValue::object();
  for (const auto& [order, count] : cells) v.set(std::to_string(order), JsonValue::uint(count));
  return v;
}

// The value of member i of kKeys.
JsonValue member(const BandingReport& r, std::size_t i) {
  switch (i) {
    case 0: return JsonValue::number(r.tolerance);
    case 1: return JsonValue::number(r.budget);
    case 2: return JsonValue::number(r.noise_budget);
    case 3: return JsonValue::number(r.deviance_budget);
    case 4: return JsonValue::number(r.selected_mse);
    case 5: return JsonValue::number(r.combined_mse);
    case 6: return JsonValue::number(r.allocation_budget);
    case 7: return JsonValue::uint(r.calibration_rounds);
    case 8: return JsonValue::uint(r.tables);
    case 9: return cells_value(r.cells_before);
    case 10: return cells_value(r.cells_after);
    case 11: return JsonValue::uint(r.largest_after);
    case 12: {
      JsonValue list = JsonValue::array();
      for (const std::uint32_t raw : r.reordered) list.push(JsonValue::uint(raw));
      return list;
    }
    // Index 13, "skipped", is written as null when the report has no skip reason.
    default: return r.skipped ? JsonValue::string(*r.skipped) : JsonValue::null();
  }
}

void write_report(JsonWriter& w, const BandingReport& r) {
  w.begin_object();
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    w.key(kKeys[i]);
    member(r, i).write(w);
  }
  w.end_object();
}

}  // namespace

// serialized attaches the "banding report" label to any failure from writing the text.
Result<std::string> banding_report_json(const BandingReport& report) {
  return serialized("banding report",
                    json_text(JsonWriter::Layout::Compact, [&](JsonWriter& w) { write_report(w, report); }));
}

Result<std::string> banding_reports_json(std::span<const BandingReport> reports) {
  return serialized("banding report", json_text(JsonWriter::Layout::Compact, [&](JsonWriter& w) {
                      w.begin_array();
                      for (const BandingReport& r : reports) write_report(w, r);
                      w.end_array();
                    }));
}

// Builds the same objects as banding_reports_json, but as values rather than text.
JsonValue banding_reports_value(std::span<const BandingReport> reports) {
  JsonValue list = JsonValue::array();
  for (const BandingReport& r : reports) {
    JsonValue object = JsonValue::object();
    for (std::size_t i = 0; i < kKeys.size(); ++i) object.set(kKeys[i], member(r, i));
    list.push(std::move(object));
  }
  return list;
}

}  // namespace norva::serialize
