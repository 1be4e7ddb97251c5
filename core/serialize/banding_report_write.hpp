#pragma once
// JSON forms of the banding report. The text form is one compact object with
// the keys in field order:
//
//   {"tolerance":0.75,"budget":0.0004,...,"reordered":[3],"skipped":null}
//
// The value form turns a list of reports into an array of objects, which a
// pipeline report embeds; objects of a JSON value keep their keys sorted, so
// written out they list allocation_budget, budget, ... tolerance. Numbers
// that are not finite are null; the cell maps are objects keyed by the order
// as a decimal string.

#include <span>
#include <string>

#include "core/banding/report.hpp"
#include "core/error/error.hpp"
#include "core/serialize/json_value.hpp"

namespace norva::serialize {

/// The report as one compact JSON object; a failure of the writer is the
/// serialization error "could not serialize banding report: {}".
Result<std::string> banding_report_json(const banding::BandingReport& report);

/// The reports as one compact array of those objects, in list order ([] for
/// none); failures as above.
Result<std::string> banding_reports_json(std::span<const banding::BandingReport> reports);

/// The reports as an array of objects, in list order.
JsonValue banding_reports_value(std::span<const banding::BandingReport> reports);

}  // namespace norva::serialize
