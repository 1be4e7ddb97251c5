#include "core/serialize/json_write_reports.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace norva::serialize::json {
namespace {

using explain::FeatureSet;

// Records with the members the writers read, as the pruning stage holds them.
struct Point {
  std::uint32_t n_tables = 0;
  std::uint32_t n_boxes = 0;
  std::array<std::uint32_t, 8> n_tables_by_arity{};
  std::optional<FeatureSet> dropped;
  double mean_deviance = 0.0;
  double se = 0.0;
};
struct Score {
  FeatureSet u;
  std::uint8_t order = 0;
  double mean_gain = 0.0, se_gain = 0.0, variance = 0.0;
  bool sticky = false, selected = false;
};
struct Prune {
  std::vector<FeatureSet> kept, dropped;
  std::uint8_t effective_order = 0;
  std::vector<Point> path;
  std::vector<Score> table_scores;
  double delta_vs_full = 0.0;
};
struct TableBudget {
  std::uint64_t max_tables = 0;
  std::uint8_t min_arity = 0;
  std::uint64_t tables_before = 0, tables_after = 0;
  std::array<std::uint32_t, 8> arity_before{}, arity_after{};
  bool engaged = false;
  std::vector<FeatureSet> dropped, cascade_dropped;
};
struct BoxBudget {
  std::uint64_t max_boxes = 0, boxes_before = 0, boxes_after = 0, effects_before = 0, effects_after = 0;
  bool engaged = false;
  std::vector<FeatureSet> dropped, cascade_dropped;
};
struct Rebalance {
  bool adopted = false;
  double step = 0.0;
  std::uint64_t supports = 0;
  std::vector<FeatureSet> excluded;
  std::uint64_t holdout_rows = 0;
  std::optional<double> holdout_deviance_before, holdout_deviance_after;
};
struct Ranked {
  std::vector<std::uint64_t> sizes;
  std::vector<double> oob_deviance;
  std::uint32_t best = 0;
  std::uint64_t oob_rows = 0;
};

const FeatureSet k0{FeatureId{0}};
const FeatureSet k25{FeatureId{2}, FeatureId{5}};

Prune prune_report() {
  Prune r;
  r.kept = {k0};
  r.dropped = {k25};
  r.effective_order = 1;
  Point first;
  first.n_tables = 2;
  first.n_boxes = 0;
  first.n_tables_by_arity = {1, 1, 0, 0, 0, 0, 0, 0};
  first.mean_deviance = 0.5;
  first.se = NAN;
  Point second = first;
  second.n_tables = 1;
  second.n_tables_by_arity = {1, 0, 0, 0, 0, 0, 0, 0};
  second.dropped = k25;
  second.mean_deviance = 0.25;
  second.se = 0.125;
  r.path = {first, second};
  r.table_scores = {Score{k25, 2, INFINITY, 0.5, 1.0, false, false}};
  r.delta_vs_full = 0.25;
  return r;
}

TEST(ReportWriters, CompactTexts) {
  EXPECT_EQ(encode_compact(prune_report(), write_prune_report<Prune>),
            R"({"kept":[[0]],"dropped":[[2,5]],"effective_order":1,"path":[)"
            R"({"n_tables":2,"n_boxes":0,"n_tables_by_arity":[1,1,0,0,0,0,0,0],"dropped":null,"mean_deviance":0.5,"se":null},)"
            R"({"n_tables":1,"n_boxes":0,"n_tables_by_arity":[1,0,0,0,0,0,0,0],"dropped":[2,5],"mean_deviance":0.25,"se":0.125}],)"
            R"("table_scores":[{"u":[2,5],"order":2,"mean_gain":null,"se_gain":0.5,"variance":1.0,"sticky":false,"selected":false}],)"
            R"("delta_vs_full":0.25})");
  EXPECT_EQ(encode_compact(Prune{}, write_prune_report<Prune>),
            R"({"kept":[],"dropped":[],"effective_order":0,"path":[],"table_scores":[],"delta_vs_full":0.0})");

  TableBudget tb;
  tb.min_arity = 0;
  tb.tables_before = tb.tables_after = 3;
  EXPECT_EQ(encode_compact(tb, write_table_budget_report<TableBudget>),
            R"({"max_tables":0,"min_arity":1,"tables_before":3,"tables_after":3,"arity_before":[0,0,0,0,0,0,0,0],)"
            R"("arity_after":[0,0,0,0,0,0,0,0],"engaged":false,"dropped":[],"cascade_dropped":[]})");
  tb.min_arity = 9;
  EXPECT_NE(encode_compact(tb, write_table_budget_report<TableBudget>).find(R"("min_arity":8)"), std::string::npos);

  BoxBudget bb{10, 12, 8, 3, 2, true, {k25}, {}};
  EXPECT_EQ(encode_compact(bb, write_box_budget_report<BoxBudget>),
            R"({"max_boxes":10,"boxes_before":12,"boxes_after":8,"effects_before":3,"effects_after":2,)"
            R"("engaged":true,"dropped":[[2,5]],"cascade_dropped":[]})");

  Rebalance rb;
  EXPECT_EQ(encode_compact(rb, write_rebalance_report<Rebalance>),
            R"({"adopted":false,"step":0.0,"supports":0,"excluded":[],"holdout_rows":0,)"
            R"("holdout_deviance_before":null,"holdout_deviance_after":null})");

  Ranked rp{{1, 5000000000ULL}, {0.5, NAN}, 1, 40};
  EXPECT_EQ(encode_compact(rp, write_ranked_path_report<Ranked>),
            R"({"sizes":[1,4294967295],"oob_deviance":[0.5,null],"best":1,"oob_rows":40})");

  const std::vector<FeatureSet> sets{k25};
  EXPECT_EQ(encode_compact(sets, write_feature_set_list<std::vector<FeatureSet>>), "[[2,5]]");
}

TEST(ReportWriters, ValueFormsSortKeys) {
  TableBudget tb;
  tb.max_tables = 4;
  const std::string text = json_value_text(table_budget_report_value(tb), JsonWriter::Layout::Compact);
  EXPECT_EQ(text.rfind(R"({"arity_after":)", 0), 0u);
  EXPECT_EQ(json_value_text(prune_report_value(prune_report()), JsonWriter::Layout::Compact),
            R"({"delta_vs_full":0.25,"dropped":[[2,5]],"effective_order":1,"kept":[[0]],"path":[)"
            R"({"dropped":null,"mean_deviance":0.5,"n_boxes":0,"n_tables":2,"n_tables_by_arity":[1,1,0,0,0,0,0,0],"se":null},)"
            R"({"dropped":[2,5],"mean_deviance":0.25,"n_boxes":0,"n_tables":1,"n_tables_by_arity":[1,0,0,0,0,0,0,0],"se":0.125}],)"
            R"("table_scores":[{"mean_gain":null,"order":2,"se_gain":0.5,"selected":false,"sticky":false,"u":[2,5],"variance":1.0}]})");
  Rebalance rb{true, 1.0, 2, {k0}, 10, 1.5, 1.25};
  EXPECT_EQ(json_value_text(rebalance_report_value(rb), JsonWriter::Layout::Compact),
            R"({"adopted":true,"excluded":[[0]],"holdout_deviance_after":1.25,"holdout_deviance_before":1.5,)"
            R"("holdout_rows":10,"step":1.0,"supports":2})");
  Ranked rp{{3}, {NAN}, 0, 7};
  EXPECT_EQ(json_value_text(ranked_path_report_value(rp), JsonWriter::Layout::Compact),
            R"({"best":0,"oob_deviance":[null],"oob_rows":7,"sizes":[3]})");
  BoxBudget bb;
  EXPECT_EQ(json_value_text(box_budget_report_value(bb), JsonWriter::Layout::Compact),
            R"({"boxes_after":0,"boxes_before":0,"cascade_dropped":[],"dropped":[],"effects_after":0,)"
            R"("effects_before":0,"engaged":false,"max_boxes":0})");
}

TEST(ReportWriters, SmoothingReports) {
  explain::HighOrderSmoothingReport applied{{0, 3, 4}, 1, 0.5, 2, 6, true, std::nullopt};
  explain::HighOrderSmoothingReport skipped{{1, 2, 3}, 0, 0.5, 3, 3, false, "no numeric axis with two finite cells"};
  const std::vector<explain::HighOrderSmoothingReport> reports{skipped, applied};
  EXPECT_EQ(encode_smoothing_reports_json(reports),
            R"([{"features":[1,2,3],"factored_idx":0,"alpha":0.5,"boxes_before":3,"boxes_after":3,"applied":false,)"
            R"("skipped":"no numeric axis with two finite cells"},)"
            R"({"features":[0,3,4],"factored_idx":1,"alpha":0.5,"boxes_before":2,"boxes_after":6,"applied":true,)"
            R"("skipped":null}])");
  EXPECT_EQ(encode_smoothing_reports_json({}), "[]");
  const std::vector<std::vector<explain::HighOrderSmoothingReport>> three(3);
  EXPECT_EQ(encode_smoothing_reports_per_class_json(three), "[[],[],[]]");
  EXPECT_EQ(encode_smoothing_reports_per_class_json({}), "[]");
}

TEST(JsonValue, ObjectsKeepKeysSortedAndReplace) {
  JsonValue v = JsonValue::object();
  v.set("b", JsonValue::uint(1));
  v.set("a", JsonValue::number(NAN));
  v.set("c", JsonValue::string("x"));
  v.set("b", JsonValue::boolean(true));
  JsonValue arr = JsonValue::array();
  arr.push(JsonValue::number(0.1));
  v.set("d", std::move(arr));
  EXPECT_EQ(json_value_text(v, JsonWriter::Layout::Compact), R"({"a":null,"b":true,"c":"x","d":[0.1]})");
  EXPECT_EQ(json_value_text(v, JsonWriter::Layout::Pretty),
            "{\n  \"a\": null,\n  \"b\": true,\n  \"c\": \"x\",\n  \"d\": [\n    0.1\n  ]\n}");
  EXPECT_EQ(v.get("c")->is_null(), false);
  EXPECT_EQ(v.get("z"), nullptr);
}

}  // namespace
}  // namespace norva::serialize::json
