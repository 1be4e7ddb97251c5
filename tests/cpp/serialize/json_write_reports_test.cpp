/*
 * Exercises the shared report writers. The encode_* writers emit keys in declaration order, while
 * the *_value forms build JsonValue trees whose objects sort their keys. Also covered are the
 * ranked-path writer, templated on any record with sizes, oob_deviance, best and oob_rows, the
 * smoothing-report arrays, and the guard that turns an allocation failure inside a writer step
 * into an error Result.
 */
#include "core/serialize/json_write_reports.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/serialize/json_text.hpp"

namespace norva::serialize::json {
namespace {

using explain::FeatureSet;

using prune::BoxBudgetReport;
using prune::PrunePoint;
using prune::PruneReport;
using prune::PruneTableScore;
using prune::RebalanceReport;
using prune::TableBudgetReport;

// A record with the members the ranked-path writers read.
struct Ranked {
  // Each member is written under its own name, so the record's field names become the JSON keys.
  std::vector<std::uint64_t> sizes;
  std::vector<double> oob_deviance;
  std::uint32_t best = 0;
  std::uint64_t oob_rows = 0;
};

const FeatureSet k0{FeatureId{0}};
const FeatureSet k25{FeatureId{2}, FeatureId{5}};

PruneReport prune_report() {
  PruneReport r;
  r.kept = {k0};
  r.dropped = {k25};
  r.effective_order = 1;
  PrunePoint first;
  first.n_tables = 2;
  first.n_boxes = 0;
  first.n_tables_by_arity = {1, 1, 0, 0, 0, 0, 0, 0};
  first.mean_deviance = 0.5;
  // A NaN se is expected as null in the sorted output below.
  first.se = NAN;
  PrunePoint second = first;
  second.n_tables = 1;
  second.n_tables_by_arity = {1, 0, 0, 0, 0, 0, 0, 0};
  second.dropped = k25;
  second.mean_deviance = 0.25;
  second.se = 0.125;
  r.path = {first, second};
  // Aggregate order is u, order, mean_gain, se_gain, variance, sticky, selected. The infinite
  // mean_gain is written as null, like NaN.
  r.table_scores = {PruneTableScore{k25, 2, INFINITY, 0.5, 1.0, false, false}};
  r.delta_vs_full = 0.25;
  return r;
}

TEST(ReportWriters, RankedPathCompactText) {
  // The size above the 32-bit range is written as 4294967295, the largest u32, and the NaN
  // deviance as null.
  Ranked rp{{1, 5000000000ULL}, {0.5, NAN}, 1, 40};
  EXPECT_EQ(encode_compact(rp, write_ranked_path_report<Ranked>),
            R"({"sizes":[1,4294967295],"oob_deviance":[0.5,null],"best":1,"oob_rows":40})");

  const std::vector<FeatureSet> sets{k25};
  EXPECT_EQ(json_value_text(feature_set_list_value(sets), JsonWriter::Layout::Compact), "[[2,5]]");
}

TEST(ReportWriters, ValueFormsSortKeys) {
  TableBudgetReport tb;
  tb.max_tables = 4;
  const std::string text = json_value_text(table_budget_report_value(tb), JsonWriter::Layout::Compact);
  // rfind from position 0 works as a starts-with test: with sorted keys, arity_after comes first.
  EXPECT_EQ(text.rfind(R"({"arity_after":)", 0), 0u);
  EXPECT_EQ(json_value_text(prune_report_value(prune_report()), JsonWriter::Layout::Compact),
            R"({"delta_vs_full":0.25,"dropped":[[2,5]],"effective_order":1,"kept":[[0]],"path":[)"
            R"({"dropped":null,"mean_deviance":0.5,"n_boxes":0,"n_tables":2,"n_tables_by_arity":[1,1,0,0,0,0,0,0],"se":null},)"
            R"({"dropped":[2,5],"mean_deviance":0.25,"n_boxes":0,"n_tables":1,"n_tables_by_arity":[1,0,0,0,0,0,0,0],"se":0.125}],)"
            R"("table_scores":[{"mean_gain":null,"order":2,"se_gain":0.5,"selected":false,"sticky":false,"u":[2,5],"variance":1.0}]})");
  // Aggregate order is adopted, step, supports, excluded, holdout_rows, holdout_deviance_before,
  // holdout_deviance_after.
  RebalanceReport rb{true, 1.0, 2, {k0}, 10, 1.5, 1.25};
  EXPECT_EQ(json_value_text(rebalance_report_value(rb), JsonWriter::Layout::Compact),
            R"({"adopted":true,"excluded":[[0]],"holdout_deviance_after":1.25,"holdout_deviance_before":1.5,)"
            R"("holdout_rows":10,"step":1.0,"supports":2})");
  Ranked rp{{3}, {NAN}, 0, 7};
  EXPECT_EQ(json_value_text(ranked_path_report_value(rp), JsonWriter::Layout::Compact),
            R"({"best":0,"oob_deviance":[null],"oob_rows":7,"sizes":[3]})");
  BoxBudgetReport bb;
  EXPECT_EQ(json_value_text(box_budget_report_value(bb), JsonWriter::Layout::Compact),
            R"({"boxes_after":0,"boxes_before":0,"cascade_dropped":[],"dropped":[],"effects_after":0,)"
            R"("effects_before":0,"engaged":false,"max_boxes":0})");
}

TEST(ReportWriters, SmoothingReports) {
  // Aggregate order is features, factored_idx, alpha, boxes_before, boxes_after, applied, skipped.
  // An empty skipped reason is written as null.
  explain::HighOrderSmoothingReport applied{{0, 3, 4}, 1, 0.5, 2, 6, true, std::nullopt};
  explain::HighOrderSmoothingReport skipped{{1, 2, 3}, 0, 0.5, 3, 3, false, "no numeric axis with two finite cells"};
  const std::vector<explain::HighOrderSmoothingReport> reports{skipped, applied};
  // Reports keep their vector order, the skipped one first, and each report keeps declaration key
  // order.
  EXPECT_EQ(encode_smoothing_reports_json(reports).value(),
            R"([{"features":[1,2,3],"factored_idx":0,"alpha":0.5,"boxes_before":3,"boxes_after":3,"applied":false,)"
            R"("skipped":"no numeric axis with two finite cells"},)"
            R"({"features":[0,3,4],"factored_idx":1,"alpha":0.5,"boxes_before":2,"boxes_after":6,"applied":true,)"
            R"("skipped":null}])");
  EXPECT_EQ(encode_smoothing_reports_json({}).value(), "[]");
  // The per-class form writes one inner array per class, empty here, and an empty outer list as
  // [].
  const std::vector<std::vector<explain::HighOrderSmoothingReport>> three(3);
  EXPECT_EQ(encode_smoothing_reports_per_class_json(three).value(), "[[],[],[]]");
  EXPECT_EQ(encode_smoothing_reports_per_class_json({}).value(), "[]");
}

// No allocation-failure hook reaches the writers themselves, so the shared
// guard is driven with a writer step that fails as an allocation would.
TEST(ReportWriters, FailedAllocationIsAnErrorValue) {
  // Throwing after begin_array leaves a half-written array. json_text must still return an error
  // value instead of the partial text or the exception.
  const auto failing = [](JsonWriter& w) {
    w.begin_array();
    throw std::bad_alloc();
  };
  const Result<std::string> text = json_text(JsonWriter::Layout::Compact, failing);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "report JSON allocation failed");
  // serialized prefixes a failure with "could not serialize" and the given name, keeps the
  // Serialization kind, and passes successful text through unchanged.
  const Result<std::string> named = serialized("banding report", json_text(JsonWriter::Layout::Compact, failing));
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(named.error().message(), "could not serialize banding report: report JSON allocation failed");
  EXPECT_EQ(serialized("banding report", std::string("[]")).value(), "[]");
}

TEST(JsonValue, ObjectsKeepKeysSortedAndReplace) {
  JsonValue v = JsonValue::object();
  v.set("b", JsonValue::uint(1));
  v.set("a", JsonValue::number(NAN));
  v.set("c", JsonValue::string("x"));
  // Setting an existing key replaces its value, so "b" ends as true, and no second "b" is written.
  v.set("b", JsonValue::boolean(true));
  JsonValue arr = JsonValue::array();
  arr.push(JsonValue::number(0.1));
  v.set("d", std::move(arr));
  // Output order is sorted by key, not by insertion. The NaN number is written as null in both
  // layouts, and Pretty indents two spaces per level.
  EXPECT_EQ(json_value_text(v, JsonWriter::Layout::Compact), R"({"a":null,"b":true,"c":"x","d":[0.1]})");
  EXPECT_EQ(json_value_text(v, JsonWriter::Layout::Pretty),
            "{\n  \"a\": null,\n  \"b\": true,\n  \"c\": \"x\",\n  \"d\": [\n    0.1\n  ]\n}");
  EXPECT_EQ(v.get("c")->is_null(), false);
  // get returns nullptr for an absent key, while a present key yields a pointer to its value.
  EXPECT_EQ(v.get("z"), nullptr);
}

}  // namespace
}  // namespace norva::serialize::json
