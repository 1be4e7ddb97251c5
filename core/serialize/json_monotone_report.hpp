#pragma once
// The monotone repair report as compact JSON text:
//
//   {"features":[{"feature":0,"sign":1,"tables":[[0],[0,2]],"certificate":"exact",
//     "worst_step_before":-0.5,"worst_step_after":0.0,"main_change":0.25,
//     "clipped":[[0,2]],"clip_change":0.5}],"certified":false}
//
// Numbers that are not finite are written as null.

#include <string>

#include "core/error/error.hpp"
#include "core/monotone/report.hpp"

namespace norva::serialize {

Result<std::string> monotone_report_json(const monotone::MonotoneReport& report);

}  // namespace norva::serialize
