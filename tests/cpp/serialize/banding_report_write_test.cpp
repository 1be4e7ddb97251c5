/*
 * Checks how a banding report is written as JSON: `banding_report_json` emits one object with keys
 * in the report's field order, and `banding_reports_json` wraps such objects in an array with no
 * white space. `banding_reports_value` builds a `JsonValue` that prints with its keys sorted. The
 * tests compare whole strings, so a new, renamed or reordered field changes every expected text
 * below. Non-finite doubles come out as `null`, and zero doubles keep a decimal point, as in
 * `0.0`.
 */
#include "core/serialize/banding_report_write.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace norva::serialize {
namespace {

// Sets every field to a value other than its default, so that each key's position and number
// format shows in the output. It includes an infinite `deviance_budget`, which exercises the
// non-finite path.
banding::BandingReport filled() {
  banding::BandingReport r;
  r.tolerance = 0.75;
  r.budget = 0.0004;
  r.noise_budget = 0.0004;
  // Infinity cannot be written as a JSON number, and the expected text shows it as `null`.
  r.deviance_budget = std::numeric_limits<double>::infinity();
  r.selected_mse = 0.0001;
  r.combined_mse = 0.00015;
  r.allocation_budget = 2.5;
  r.calibration_rounds = 7;
  r.tables = 3;
  r.cells_before = {{2, 120}, {3, 900}};
  r.cells_after = {{2, 12}};
  r.largest_after = 9;
  r.reordered = {3};
  return r;
}

TEST(BandingReportWrite, TextFormInFieldOrder) {
  // An unset `skipped` is written as `null`, and small doubles such as 0.0004 stay in decimal form
  // rather than exponent form.
  EXPECT_EQ(banding_report_json(filled()).value(),
            "{\"tolerance\":0.75,\"budget\":0.0004,\"noise_budget\":0.0004,\"deviance_budget\":null,"
            "\"selected_mse\":0.0001,\"combined_mse\":0.00015,\"allocation_budget\":2.5,\"calibration_rounds\":7,"
            "\"tables\":3,\"cells_before\":{\"2\":120,\"3\":900},\"cells_after\":{\"2\":12},\"largest_after\":9,"
            "\"reordered\":[3],\"skipped\":null}");

  // Given up: the message as a string, empty maps and lists as {} and [].
  banding::BandingReport given_up;
  // NaN takes the same `null` path as infinity. The remaining defaults show that zero doubles
  // print as `0.0`, while integer counts print as `0`.
  given_up.noise_budget = std::numeric_limits<double>::quiet_NaN();
  given_up.skipped = "banding cannot meet its fidelity budget (1.000e-2 > 4.000e-4) even at the finest resolution; "
                     "tables left unbanded";
  EXPECT_EQ(banding_report_json(given_up).value(),
            "{\"tolerance\":0.0,\"budget\":0.0,\"noise_budget\":null,\"deviance_budget\":0.0,\"selected_mse\":0.0,"
            "\"combined_mse\":0.0,\"allocation_budget\":0.0,\"calibration_rounds\":0,\"tables\":0,"
            "\"cells_before\":{},\"cells_after\":{},\"largest_after\":0,\"reordered\":[],\"skipped\":\"banding "
            "cannot meet its fidelity budget (1.000e-2 > 4.000e-4) even at the finest resolution; tables left "
            "unbanded\"}");

  // The list form: those objects in one array, no white space.
  const std::vector<banding::BandingReport> two = {filled(), given_up};
  // Each element of the list form must equal its single-object text, so the two writers cannot
  // drift apart in number or key formatting.
  EXPECT_EQ(banding_reports_json(two).value(),
            "[" + banding_report_json(filled()).value() + "," + banding_report_json(given_up).value() + "]");
  // An empty list is written as `[]`, not `null`.
  EXPECT_EQ(banding_reports_json({}).value(), "[]");
}

// The value form has keys in lexical order, unlike the field order of the text form. The same
// report therefore gives two different strings depending on which path wrote it.
TEST(BandingReportWrite, ValueFormSortsKeys) {
  // A default-built report stands in for the second element, so its `noise_budget` is `0.0` here
  // rather than the NaN used earlier.
  const std::vector<banding::BandingReport> two = {filled(), banding::BandingReport{}};
  const JsonValue value = banding_reports_value(two);
  ASSERT_EQ(value.as_array()->size(), 2u);
  const std::string first =
      "{\"allocation_budget\":2.5,\"budget\":0.0004,\"calibration_rounds\":7,\"cells_after\":{\"2\":12},"
      "\"cells_before\":{\"2\":120,\"3\":900},\"combined_mse\":0.00015,\"deviance_budget\":null,\"largest_after\":9,"
      "\"noise_budget\":0.0004,\"reordered\":[3],\"selected_mse\":0.0001,\"skipped\":null,\"tables\":3,"
      "\"tolerance\":0.75}";
  const std::string second =
      "{\"allocation_budget\":0.0,\"budget\":0.0,\"calibration_rounds\":0,\"cells_after\":{},\"cells_before\":{},"
      "\"combined_mse\":0.0,\"deviance_budget\":0.0,\"largest_after\":0,\"noise_budget\":0.0,\"reordered\":[],"
      "\"selected_mse\":0.0,\"skipped\":null,\"tables\":0,\"tolerance\":0.0}";
  // The compact layout adds no white space, so the result is comparable with the hand-written
  // strings.
  EXPECT_EQ(json_value_text(value, JsonWriter::Layout::Compact), "[" + first + "," + second + "]");
}

}  // namespace
}  // namespace norva::serialize
