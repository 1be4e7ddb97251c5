/*
 * Tests augment_bank_to_candidates, which adds bank tables for candidate supports the fold bank
 * lacks. ff_case builds a random model of depth-1 trees with its explained bank and targets that
 * carry an interaction between axes 0 and 1. request builds a candidate list and a fit-row mask.
 * run calls the step with NORVA_PROFILE set and captures stderr, so the tests can read the decline
 * reason and the count line. Each decline must return 0 and leave the tables unchanged; the plain
 * case must add exactly the two missing pairs and refuse a fit_rows vector one row short.
 */
#include "core/prune/fold_fidelity.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "core/explain/driver.hpp"
#include "core/prune/prune_budget.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::prune {
namespace {

// One test model with its bank, per-row targets and unit weights; bank stays empty for the
// categorical-pair model.
struct FfCase {
  test_support::RandomModelCase c;
  explain::TableBank bank;
  std::vector<float> y, w;
};

// The default of 400 rows is the serve-row count quoted in the shape-mismatch message at the end
// of AddsTheMissingPairs.
FfCase ff_case(bool categorical_pair, std::size_t rows = 400) {
  test_support::RandomModelOptions o;
  o.seed = 17;
  o.n_axes = 5;
  o.n_rows = rows;
  o.n_trees = 6;
  o.max_depth = 1;  // order-1 supports only: every pair is a candidate the bank lacks
  o.categorical_pair = categorical_pair;
  FfCase f{test_support::make_random_model(o), {}, {}, {}};
  // Rows of a random categorical pair are not all seen combinations: that
  // model is only used for a decline that comes before the bank is read.
  if (!categorical_pair) {
    // Explained under product marginals with the pruning cell budget; the dereference assumes the
    // explain call succeeds.
    f.bank = *explain::explain_bank_with_mass(f.c.model, f.c.matrix, explain::RefMeasure::product_marginals(1.0f),
                                              pruning_cell_budget(), false, std::nullopt);
  }
  for (std::size_t i = 0; i < rows; ++i) {
    // Target is the model's own raw score plus 0.5 where axes 0 and 1 share a bin and -0.25
    // otherwise, so the data hold a 0-1 interaction that order-1 trees cannot express.
    f.y.push_back(test_support::naive_raw_score(f.c.model, f.c.matrix, i) +
                  (f.c.matrix.columns[0][i] == f.c.matrix.columns[1][i] ? 0.5f : -0.25f));
    f.w.push_back(1.0f);
  }
  return f;
}

// Runs the step with profiling on; returns (added or error text, stderr).
std::pair<std::string, std::string> run(const FoldFidelity& req, const FfCase& f, explain::TableBank& bank) {
  // The profile lines only reach stderr while this variable is set; it is unset afterwards so
  // later tests run without it.
  setenv("NORVA_PROFILE", "1", 1);
  ::testing::internal::CaptureStderr();
  const auto r = augment_bank_to_candidates(req, f.c.model, f.c.matrix, f.y, f.w, std::nullopt,
                                            loss::Loss::squared_error(), explain::RefMeasure::product_marginals(1.0f),
                                            bank);
  std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("NORVA_PROFILE");
  // The added count becomes decimal text, so the tests compare counts and error messages alike as
  // strings.
  return {r.ok() ? std::to_string(*r) : r.error().display(), err};
}

FoldFidelity request(std::size_t rows) {
  FoldFidelity req;
  // {1,0} and {0,1} are one pair in two orders, {4,2,4} repeats an id and reduces to {2,4}, {3}
  // has order 1, and {9,9} names an axis beyond the five the model has; the count of 2 asserted
  // below expects only {0,1} and {2,4} to be added.
  req.candidates = {{1, 0}, {4, 2, 4}, {3}, {0, 1}, {9, 9}};
  req.fit_rows.assign(rows, 1);
  // Every fourth row (0, 4, 8, ...) is excluded from fitting, so 400 rows leave 300 fit rows.
  for (std::size_t i = 0; i < rows; i += 4) req.fit_rows[i] = 0;
  return req;
}

TEST(FoldFidelity, DeclinesLeaveTheBankAlone) {
  const FfCase plain = ff_case(false);
  struct Case {
    const char* reason;
    std::function<void(FfCase&, FoldFidelity&)> edit;
  };
  const std::vector<Case> cases = {
      {"fit-time cell correction present",
       [](FfCase& f, FoldFidelity&) { f.c.model.correction = engine::CorrectionBank{}; }},
      {"fold bank already covers every candidate",
       [](FfCase&, FoldFidelity& r) {
         // Both candidates reduce to a single axis, which the test expects the bank to hold
         // already.
         r.candidates = {{0}, {2, 2}};
         r.fit_rows.clear();  // not looked at before a candidate is missing
       }},
      {"no positive-weight fit rows", [](FfCase&, FoldFidelity& r) { std::fill(r.fit_rows.begin(), r.fit_rows.end(), 0); }},
  };
  for (const Case& k : cases) {
    // A fresh copy per case keeps one case's edit out of the next.
    FfCase f = plain;
    FoldFidelity req = request(f.c.matrix.n_rows);
    k.edit(f, req);
    // Working on a copy lets the final comparison against f.bank.tables catch any write the
    // declined step made.
    explain::TableBank bank = f.bank;
    const auto [out, err] = run(req, f, bank);
    EXPECT_EQ(out, "0") << k.reason;
    EXPECT_NE(err.find(std::string("[fold-fidelity] declined: ") + k.reason), std::string::npos) << err;
    EXPECT_NE(err.find("[fold-fidelity] augmented 0 candidate supports"), std::string::npos) << err;
    EXPECT_EQ(bank.tables, f.bank.tables);
  }
  // Two channels of one categorical feature: raw ids differ from axis ids.
  const FfCase cat = ff_case(true);
  explain::TableBank bank = cat.bank;
  const auto [out, err] = run(request(cat.c.matrix.n_rows), cat, bank);
  EXPECT_EQ(out, "0");
  EXPECT_NE(err.find("declined: multi-channel model (raw id != axis id)"), std::string::npos) << err;
}

TEST(FoldFidelity, AddsTheMissingPairs) {
  const FfCase f = ff_case(false);
  FoldFidelity req = request(f.c.matrix.n_rows);
  explain::TableBank bank = f.bank;
  const auto [out, err] = run(req, f, bank);
  // {0,1} (given twice) and {2,4}; {3} and {9} are skipped.
  ASSERT_EQ(out, "2") << out;
  bool has01 = false, has24 = false;
  for (const auto& t : bank.tables) {
    has01 = has01 || t.u == explain::FeatureSet{FeatureId{0}, FeatureId{1}};
    has24 = has24 || t.u == explain::FeatureSet{FeatureId{2}, FeatureId{4}};
  }
  EXPECT_TRUE(has01 && has24);
  // Dropping the last entry gives 399 fit rows against 400 serve rows.
  req.fit_rows.pop_back();
  // A fresh copy, since the first run already added tables to bank.
  explain::TableBank again = f.bank;
  EXPECT_EQ(run(req, f, again).first, "shape mismatch: fold fidelity fit_rows len 399 != serve rows 400");
}

}  // namespace
}  // namespace norva::prune
