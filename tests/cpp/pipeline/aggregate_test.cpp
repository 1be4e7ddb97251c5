/*
 * Tests aggregate_prune_selection, which joins the full-data supports with optional per-fold prune
 * reports into a keep-set and a JSON report. A table of cases covers absent folds, sticky or
 * prunable main effects, stability shares, the evidence path with its budget, and the cascade and
 * closure steps. Each case checks the keep-set and selected report fragments. It also rebuilds the
 * report's "kept" array from the expected keep-set, so the two cannot disagree. A last test pins
 * the whole report text, including the key order and the number format.
 */
#include "core/pipeline/aggregate.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace norva::pipeline {
namespace {

using explain::FeatureSet;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a FeatureSet from raw ids through the library's own conversion, so {1, 0, 1} goes through
// the same normalisation as real input.
FeatureSet fs(std::vector<std::uint32_t> ids) { return explain::feature_set_from_raw_ids(std::move(ids)); }

struct Score {
  std::vector<std::uint32_t> u;
  double gain;
};

// One fold's report: its kept supports and one table score per entry.
std::optional<prune::PruneReport> fold(std::vector<std::vector<std::uint32_t>> kept, std::vector<Score> scores) {
  prune::PruneReport r;
  for (auto& k : kept) r.kept.push_back(fs(k));
  // Every score gets se 0.5 and variance 2.0. Only the mean gain varies between entries.
  for (const Score& s : scores) {
    prune::PruneTableScore t;
    t.u = fs(s.u);
    t.order = static_cast<std::uint8_t>(t.u.order());
    t.mean_gain = s.gain;
    t.se_gain = 0.5;
    t.variance = 2.0;
    r.table_scores.push_back(t);
  }
  return r;
}

// Substring check that prints the full report when the fragment is missing.
void expect_in(const std::string& report, const std::string& part) {
  EXPECT_NE(report.find(part), std::string::npos) << part << "\n  not in " << report;
}

struct Case {
  const char* name;
  std::vector<RawIds> full;
  std::vector<std::optional<prune::PruneReport>> folds;
  AggregateSettings settings;
  std::vector<RawIds> want_keep;
  std::vector<std::string> want_in_report;
};

// min_stability is the share threshold. drop_z and keep_budget feed the evidence path. prune_mains
// switches main effects from sticky to prunable.
AggregateSettings with(double min_stability, std::optional<double> drop_z = std::nullopt, std::uint64_t budget = 0,
                       bool prune_mains = false) {
  AggregateSettings s;
  s.min_stability = min_stability;
  s.drop_z = drop_z;
  s.keep_budget = budget;
  s.prune_main_effects = prune_mains;
  return s;
}

TEST(AggregatePruneSelection, TableOfCases) {
  // In the stability case, {0, 1} has kept_rate 1.0 but mean gain (0.5 - 0.5) / 2 = 0, which is
  // not above 0, so it is not selected. {0, 2} has mean 0.25 and a positive rate of 0.5, which
  // equals min_stability 0.5, and it is selected. Main {1} appears in no fold and stays because
  // mains are sticky. In the budget-0 case the evidence budget is reported as 2 and bound, and
  // nothing is admitted.
  const std::vector<Case> cases = {
      {"no present fold: only the sticky mains",
       {{0}, {1}, {0, 1}},
       {std::nullopt, std::nullopt},
       with(0.5),
       {{0}, {1}},
       {R"("cv_folds":0)", R"("legacy_selected":2)", R"("main_effect_policy":"sticky")"}},
      {"no present fold, mains prunable: nothing",
       {{0}, {1}, {0, 1}},
       {},
       with(0.5, std::nullopt, 0, true),
       {},
       {R"("kept":[])", R"("main_effect_policy":"prunable")"}},
      {"no full support: fold entries are still listed",
       {{}, {}},
       {fold({{0}}, {{{0}, 1.0}, {{}, 3.0}})},
       with(0.5),
       {},
       {R"("kept":[])", R"("table_scores":[])", R"("effective_order":0)", R"("closure_added":[])",
        R"("fold_table_scores":[{"fold_selected":true,"mean_gain":1.0,"order":1,"se_gain":0.5,"sticky":false,"u":[0],"variance":2.0}])"}},
      {"stability: the mean gain is strict, the shares are not",
       {{0}, {1}, {2}, {1, 0, 1}, {0, 2}, {1, 2}},
       {fold({{0, 1}, {0, 2}}, {{{0, 1}, 0.5}, {{0, 2}, 1.0}, {{1, 2}, 0.0}}),
        fold({{0, 1}}, {{{0, 1}, -0.5}, {{0, 2}, -0.5}, {{1, 2}, 0.0}})},
       with(0.5),
       {{0}, {0, 2}, {1}, {2}},
       {R"("kept_rate":1.0,"mean_gain":0.0,"order":2,"positive_rate":0.5,"selected":false,"sticky":false,"u":[0,1])",
        R"("kept_rate":0.5,"mean_gain":0.25,"order":2,"positive_rate":0.5,"selected":true,"sticky":false,"u":[0,2])",
        R"("kept_rate":0.0,"mean_gain":0.0,"order":1,"positive_rate":0.0,"selected":true,"sticky":true,"u":[1])"}},
      {"support only in the folds is tallied, never selected",
       {{0}},
       {fold({{5}}, {{{5}, 9.0}})},
       with(0.5, std::nullopt, 0, true),
       {},
       {R"("fold_selected":true,"mean_gain":9.0)", R"("table_scores":[{"kept_rate":0.0)"}},
      {"evidence with keep_budget 0 admits nothing and is budget bound",
       {{0}, {1}, {0, 1}},
       {fold({}, {{{0, 1}, 0.3}}), fold({}, {{{0, 1}, -0.1}})},
       with(0.9, 1.0, 0),
       {{0}, {1}},
       {R"("evidence_budget":2)", R"("evidence_budget_bound":true)", R"("evidence_candidates":1)",
        R"("evidence_admitted":[])", R"("drop_z":1.0)"}},
      {"evidence: NaN mean first, t and se null where not finite, equal gains keep by sign",
       {{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}},
       {fold({}, {{{0, 1}, 0.5}, {{0, 2}, -0.2}, {{1, 2}, kNaN}}),
        fold({}, {{{0, 1}, 0.7}, {{0, 2}, -0.2}, {{1, 2}, 1.0}})},
       with(kInf, 1.0, 4),
       {{0}, {1}, {1, 2}, {2}},
       {R"("evidence_admitted":[[1,2]])", R"("evidence_budget_bound":true)",
        R"({"evidence_keep":false,"gain_n":2,"legacy_keep":false,"mean_gain":-0.2,"se_gain":0.0,"t":null,"u":[0,2]})",
        R"("mean_gain":null,"se_gain":null,"t":null,"u":[1,2]})"}},
      {"evidence: equal means admit by raw ids, within the budget",
       {{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}},
       {fold({}, {{{0, 2}, 0.2}, {{0, 1}, 0.2}, {{1, 2}, 0.1}}), fold({}, {{{0, 2}, 0.0}, {{0, 1}, 0.0}, {{1, 2}, 0.0}})},
       with(kInf, 0.0, 5),
       {{0}, {0, 1}, {0, 2}, {1}, {2}},
       {R"("evidence_admitted":[[0,1],[0,2]])", R"("evidence_candidates":3)", R"("legacy_selected":3)"}},
      {"sticky mains get no evidence score",
       {{0}, {1}},
       {fold({}, {{{0}, 1.0}})},
       with(0.5, 2.0),
       {{0}, {1}},
       {R"("evidence_scores":[])", R"("evidence_candidates":0)"}},
      {"cascade over two passes, closure only from full supports",
       {{0}, {1}, {0, 1}, {1, 2}, {0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}, {0, 1, 2, 3}},
       {fold({{0, 1}, {1, 2}, {0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}, {0, 1, 2, 3}},
             {{{0}, -1.0}, {{1}, -1.0}, {{0, 1}, 1.0}, {{1, 2}, 1.0}, {{0, 1, 2}, 1.0}, {{0, 1, 3}, 1.0},
              {{0, 2, 3}, 1.0}, {{1, 2, 3}, 1.0}, {{0, 1, 2, 3}, 1.0}})},
       with(0.5, std::nullopt, 0, true),
       {{0}, {0, 1}, {1}, {1, 2}},
       {R"("cascade_removed":[[0,1,2],[0,1,3],[0,2,3],[1,2,3],[0,1,2,3]])", R"("closure_added":[[0],[1]])",
        R"("effective_order":2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is a pair: the keep-set and the report text.
    auto got = aggregate_prune_selection(c.full, c.folds, c.settings);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->first, c.want_keep);
    for (const std::string& part : c.want_in_report) expect_in(got->second, part);
    // The keep-set is the report's "kept".
    std::string kept = R"("kept":[)";
    // For example, a keep-set {{0}, {0, 2}} must appear as "kept":[[0],[0,2]].
    for (std::size_t i = 0; i < c.want_keep.size(); ++i) {
      kept += i ? ",[" : "[";
      for (std::size_t j = 0; j < c.want_keep[i].size(); ++j) kept += (j ? "," : "") + std::to_string(c.want_keep[i][j]);
      kept += "]";
    }
    expect_in(got->second, kept + "]");
  }
}

TEST(AggregatePruneSelection, ReportTextPinned) {
  const std::vector<RawIds> full = {{1}, {0, 1}};
  // The second fold is absent, so cv_folds counts 1. With a single gain, se_gain and t are written
  // as null.
  const std::vector<std::optional<prune::PruneReport>> folds = {fold({{1}, {0, 1}}, {{{0, 1}, 0.25}, {{1}, 0.5}}),
                                                                std::nullopt};
  auto got = aggregate_prune_selection(full, folds, with(0.5, 1.5, 3));
  ASSERT_TRUE(got.ok());
  // Top-level keys appear in ascending order, and the doubles keep a trailing ".0".
  EXPECT_EQ(got->second,
            R"({"cascade_removed":[],"closure_added":[],"cv_folds":1,"drop_z":1.5,"effective_order":2,)"
            R"("evidence_admitted":[],"evidence_budget":3,"evidence_budget_bound":false,"evidence_candidates":0,)"
            R"("evidence_scores":[{"evidence_keep":true,"gain_n":1,"legacy_keep":true,"mean_gain":0.25,)"
            R"("se_gain":null,"t":null,"u":[0,1]}],"fold_fidelity":false,"fold_table_scores":[)"
            R"({"fold_selected":true,"mean_gain":0.25,"order":2,"se_gain":0.5,"sticky":false,"u":[0,1],"variance":2.0},)"
            R"({"fold_selected":true,"mean_gain":0.5,"order":1,"se_gain":0.5,"sticky":false,"u":[1],"variance":2.0}],)"
            R"("keep_budget":3,"kept":[[0,1],[1]],"legacy_selected":2,"main_effect_policy":"sticky",)"
            R"("min_mean_gain":0.0,"min_stability":0.5,"selector":"heldout_contribution_stability","table_scores":[)"
            R"({"kept_rate":1.0,"mean_gain":0.25,"order":2,"positive_rate":1.0,"selected":true,"sticky":false,"u":[0,1]},)"
            R"({"kept_rate":1.0,"mean_gain":0.5,"order":1,"positive_rate":1.0,"selected":true,"sticky":true,"u":[1]}]})");
}

}  // namespace
}  // namespace norva::pipeline
