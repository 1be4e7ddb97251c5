#pragma once
// JSON forms of the banding report. The text form is one compact object with
// the keys in field order:
//
//   {"tolerance":0.75,"budget":0.0004,...,"reordered":[3],"skipped":null}
//
// The list form writes reports as an array of objects whose keys come out in
// alphabetical order, the order a sorted JSON value writes them in when a
// pipeline report embeds the list. Non-finite numbers are null; the cell maps
// are objects keyed by the order as a decimal string.

#include <span>
#include <string>

#include "core/banding/report.hpp"
#include "core/serialize/json_writer.hpp"

namespace norva::serialize {

/// The report as one compact JSON object.
std::string banding_report_json(const banding::BandingReport& report);

/// The reports as an array of objects with alphabetically sorted keys.
void write_banding_report_list(JsonWriter& w, std::span<const banding::BandingReport> reports);

}  // namespace norva::serialize
