/*
 * Pins the exact compact JSON of the prune, table-budget, box-budget and rebalance reports. Keys
 * follow field declaration order with no spaces, each feature set is an array of ids, and an unset
 * optional or a NaN double is written as null. Whole doubles keep a fraction, as 0.0 and 1.0.
 */
#include "core/serialize/json_write_prune.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace norva::serialize {
namespace {

using explain::FeatureSet;

TEST(JsonWritePrune, PruneReportKeysInOrder) {
  prune::PruneReport r;
  r.kept = {FeatureSet{FeatureId{0}}, FeatureSet{FeatureId{0}, FeatureId{3}}};
  r.dropped = {FeatureSet{FeatureId{1}, FeatureId{2}}};
  r.effective_order = 2;
  // This first path point leaves dropped unset, which is written as null. The second point sets it
  // and becomes [1,2].
  prune::PrunePoint p0;
  p0.n_tables = 3;
  p0.n_boxes = 0;
  // The arity histogram always holds eight counts here, written in full including trailing zeros.
  p0.n_tables_by_arity = {1, 2, 0, 0, 0, 0, 0, 0};
  p0.mean_deviance = 0.5;
  p0.se = 0.0;
  prune::PrunePoint p1 = p0;
  p1.n_tables = 2;
  p1.n_tables_by_arity = {1, 1, 0, 0, 0, 0, 0, 0};
  p1.dropped = FeatureSet{FeatureId{1}, FeatureId{2}};
  // A NaN mean deviance is written as null rather than as a bare NaN token, which JSON lacks.
  p1.mean_deviance = std::numeric_limits<double>::quiet_NaN();
  r.path = {p0, p1};
  prune::PruneTableScore s;
  s.u = FeatureSet{FeatureId{0}};
  s.order = 1;
  s.mean_gain = 0.25;
  s.se_gain = 0.0;
  s.variance = 1.5;
  s.sticky = true;
  s.selected = true;
  r.table_scores = {s};
  r.delta_vs_full = -0.125;
  EXPECT_EQ(*encode_prune_report_json(r),
            "{\"kept\":[[0],[0,3]],\"dropped\":[[1,2]],\"effective_order\":2,\"path\":["
            "{\"n_tables\":3,\"n_boxes\":0,\"n_tables_by_arity\":[1,2,0,0,0,0,0,0],\"dropped\":null,"
            "\"mean_deviance\":0.5,\"se\":0.0},"
            "{\"n_tables\":2,\"n_boxes\":0,\"n_tables_by_arity\":[1,1,0,0,0,0,0,0],\"dropped\":[1,2],"
            "\"mean_deviance\":null,\"se\":0.0}],"
            "\"table_scores\":[{\"u\":[0],\"order\":1,\"mean_gain\":0.25,\"se_gain\":0.0,\"variance\":1.5,"
            "\"sticky\":true,\"selected\":true}],\"delta_vs_full\":-0.125}");
}

TEST(JsonWritePrune, BudgetAndRebalanceReports) {
  prune::TableBudgetReport t;
  t.max_tables = 2;
  t.min_arity = 3;
  t.tables_before = 3;
  t.tables_after = 1;
  t.arity_before = {0, 0, 2, 1, 0, 0, 0, 0};
  t.arity_after = {0, 0, 1, 0, 0, 0, 0, 0};
  t.engaged = true;
  t.dropped = {FeatureSet{FeatureId{1}, FeatureId{2}, FeatureId{3}}};
  t.cascade_dropped = {FeatureSet{FeatureId{1}, FeatureId{2}, FeatureId{3}, FeatureId{5}}};
  EXPECT_EQ(*encode_table_budget_report_json(t),
            "{\"max_tables\":2,\"min_arity\":3,\"tables_before\":3,\"tables_after\":1,"
            "\"arity_before\":[0,0,2,1,0,0,0,0],\"arity_after\":[0,0,1,0,0,0,0,0],\"engaged\":true,"
            "\"dropped\":[[1,2,3]],\"cascade_dropped\":[[1,2,3,5]]}");
  // cascade_dropped is left empty and must still be written as an empty array rather than omitted.
  prune::BoxBudgetReport b;
  b.max_boxes = 12;
  b.boxes_before = 20;
  b.boxes_after = 12;
  b.effects_before = 3;
  b.effects_after = 2;
  b.engaged = true;
  b.dropped = {FeatureSet{FeatureId{2}, FeatureId{3}, FeatureId{4}}};
  EXPECT_EQ(*encode_box_budget_report_json(b),
            "{\"max_boxes\":12,\"boxes_before\":20,\"boxes_after\":12,\"effects_before\":3,\"effects_after\":2,"
            "\"engaged\":true,\"dropped\":[[2,3,4]],\"cascade_dropped\":[]}");
  // A default RebalanceReport writes false, 0.0 and zero counts, and both unset holdout deviances
  // as null.
  prune::RebalanceReport rb;
  EXPECT_EQ(*encode_rebalance_report_json(rb),
            "{\"adopted\":false,\"step\":0.0,\"supports\":0,\"excluded\":[],\"holdout_rows\":0,"
            "\"holdout_deviance_before\":null,\"holdout_deviance_after\":null}");
  rb.adopted = true;
  rb.step = 1.0;
  rb.supports = 2;
  rb.excluded = {FeatureSet{FeatureId{4}}};
  rb.holdout_rows = 15;
  rb.holdout_deviance_before = 2.5;
  rb.holdout_deviance_after = 2.25;
  EXPECT_EQ(*encode_rebalance_report_json(rb),
            "{\"adopted\":true,\"step\":1.0,\"supports\":2,\"excluded\":[[4]],\"holdout_rows\":15,"
            "\"holdout_deviance_before\":2.5,\"holdout_deviance_after\":2.25}");
}

}  // namespace
}  // namespace norva::serialize
