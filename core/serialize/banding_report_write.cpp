#include "core/serialize/banding_report_write.hpp"

#include <string_view>

namespace norva::serialize {
namespace {

using banding::BandingReport;

void write_cells(JsonWriter& w, const std::map<std::uint8_t, std::uint64_t>& cells) {
  w.begin_object();
  for (const auto& [order, count] : cells) {
    w.key(std::to_string(order));
    w.value_uint(count);
  }
  w.end_object();
}

// Writes the member named `key`; every key of the report is known here.
void write_member(JsonWriter& w, const BandingReport& r, std::string_view key) {
  w.key(key);
  if (key == "tolerance") return w.value_f64(r.tolerance);
  if (key == "budget") return w.value_f64(r.budget);
  if (key == "noise_budget") return w.value_f64(r.noise_budget);
  if (key == "deviance_budget") return w.value_f64(r.deviance_budget);
  if (key == "selected_mse") return w.value_f64(r.selected_mse);
  if (key == "combined_mse") return w.value_f64(r.combined_mse);
  if (key == "allocation_budget") return w.value_f64(r.allocation_budget);
  if (key == "calibration_rounds") return w.value_uint(r.calibration_rounds);
  if (key == "tables") return w.value_uint(r.tables);
  if (key == "cells_before") return write_cells(w, r.cells_before);
  if (key == "cells_after") return write_cells(w, r.cells_after);
  if (key == "largest_after") return w.value_uint(r.largest_after);
  if (key == "reordered") {
    w.begin_array();
    for (const std::uint32_t raw : r.reordered) w.value_uint(raw);
    return w.end_array();
  }
  if (r.skipped) return w.value_string(*r.skipped);
  w.value_null();
}

constexpr std::string_view kFieldOrder[] = {
    "tolerance",   "budget",       "noise_budget", "deviance_budget", "selected_mse",  "combined_mse", "allocation_budget",
    "calibration_rounds", "tables", "cells_before", "cells_after",     "largest_after", "reordered",    "skipped",
};
constexpr std::string_view kSortedOrder[] = {
    "allocation_budget", "budget",        "calibration_rounds", "cells_after", "cells_before",
    "combined_mse",      "deviance_budget", "largest_after",    "noise_budget", "reordered",
    "selected_mse",      "skipped",       "tables",             "tolerance",
};

void write_object(JsonWriter& w, const BandingReport& r, std::span<const std::string_view> keys) {
  w.begin_object();
  for (const std::string_view key : keys) write_member(w, r, key);
  w.end_object();
}

}  // namespace

std::string banding_report_json(const BandingReport& report) {
  JsonWriter w(JsonWriter::Layout::Compact);
  write_object(w, report, kFieldOrder);
  return w.take();
}

void write_banding_report_list(JsonWriter& w, std::span<const BandingReport> reports) {
  w.begin_array();
  for (const BandingReport& r : reports) write_object(w, r, kSortedOrder);
  w.end_array();
}

}  // namespace norva::serialize
