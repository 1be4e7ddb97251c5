/*
 * Tests the fit-entry checks. validate_fit_spec covers a FitSpec's interaction, ridge-refit,
 * monotone and credibility settings, and validate_binned_matrix covers a binned matrix's shape and
 * bin ranges. validate_ensemble_fit_inputs runs the config, spec and matrix checks before checking
 * the row-aligned inputs. Each table starts from fresh defaults, applies one edit, and compares
 * the display text of the first error, or expects success when the text is empty; so the order of
 * the cases records which check wins when several fail. StopReason codes and texts are also
 * pinned.
 */
#include "core/engine/mod/fit_inputs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace norva::engine {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A spec with squared-error loss and every other setting at its default.
FitSpec base_spec() { return FitSpec(loss::Loss::squared_error()); }

// Expected display text; empty: the check passes.
void expect_status(const Status& st, const std::string& want, const std::string& what) {
  if (want.empty()) {
    // Prints the error, so a case that was wrongly refused shows why.
    EXPECT_TRUE(st.ok()) << what << ": " << st.error().display();
  } else if (st.ok()) {
    ADD_FAILURE() << what << ": passed, wanted " << want;
  } else {
    EXPECT_EQ(st.error().display(), want) << what;
  }
}

// A named edit to a default Config and FitSpec, paired with the display text it should produce.
struct SpecCase {
  const char* what;
  std::function<void(Config&, FitSpec&)> edit;
  std::string want;
};

TEST(FitSpec, ChecksInOrder) {
  // Ridge refit settings, which are allowed only at max_depth 3.
  const auto ridge = [](Config& c) { c.booster.refit = boosters::RidgeRefit{1.0f, 5, std::nullopt}; };
  // Outer bagging with cell refit, which cannot be combined with monotone constraints.
  const auto cell_refit_bags = [](Config& c) {
    c.booster.ensemble.kind = boosters::EnsembleSpec::OuterBag{4, 1.0f, boosters::EnsembleSpec::CellRefit{}};
  };
  const SpecCase cases[] = {
      {"defaults", [](Config&, FitSpec&) {}, ""},
      {"monotone with cell refit wins over a bad order",
       [&](Config& c, FitSpec& s) {
         // The bad max_order is also present, yet the monotone conflict is reported, so that check
         // comes first.
         cell_refit_bags(c);
         s.monotone["f0"] = constraints::MonoSign::NonDecreasing;
         s.interaction.max_order = 0;
       },
       "invalid config: cell_refit is incompatible with monotone constraints"},
      {"monotone with bags but no cell refit",
       [](Config& c, FitSpec& s) {
         // Bagging without cell refit accepts monotone constraints.
         c.booster.ensemble.kind = boosters::EnsembleSpec::OuterBag{4, 1.0f, std::nullopt};
         s.monotone["f0"] = constraints::MonoSign::NonIncreasing;
       },
       ""},
      {"max_order 0", [](Config&, FitSpec& s) { s.interaction.max_order = 0; },
       "invalid config: interaction.max_order must be in 1..=8, got 0"},
      {"max_order 9", [](Config&, FitSpec& s) { s.interaction.max_order = 9; },
       "invalid config: interaction.max_order must be in 1..=8, got 9"},
      {"max_depth 2",
       [](Config&, FitSpec& s) {
         // max_order 1 keeps the order-above-depth check from firing, so the depth range itself
         // fails.
         s.interaction.max_order = 1;
         s.interaction.max_depth = 2;
       },
       "invalid config: interaction.max_depth must be in 3..=8, got 2"},
      {"max_depth 9", [](Config&, FitSpec& s) { s.interaction.max_depth = 9; },
       "invalid config: interaction.max_depth must be in 3..=8, got 9"},
      {"order above depth", [](Config&, FitSpec& s) { s.interaction.max_order = 4; },
       "invalid config: interaction.max_order 4 exceeds interaction.max_depth 3: an oblivious tree needs one level "
       "per distinct raw feature, so order 4 is unreachable at depth 3"},
      {"ridge at depth 4",
       [&](Config& c, FitSpec& s) {
         // The growth in the message is leaves over the 8-column stride: depth 4 gives 16 / 8 =
         // 2x, and depth 8 below gives 256 / 8 = 32x.
         ridge(c);
         s.interaction.max_depth = 4;
       },
       "invalid config: ridge_refit_l2 is not supported with max_depth 4 > 3: the fully-corrective refit assumes a "
       "fixed 8-leaf-column stride per tree (the design would grow 2x and be rank-deficient, since a depth-4 tree on "
       "k distinct raws realizes only prod(k_i) of its 16 leaves). Set ridge_refit_l2=None or max_depth=3."},
      {"ridge at depth 8",
       [&](Config& c, FitSpec& s) {
         ridge(c);
         s.interaction.max_depth = 8;
       },
       "invalid config: ridge_refit_l2 is not supported with max_depth 8 > 3: the fully-corrective refit assumes a "
       "fixed 8-leaf-column stride per tree (the design would grow 32x and be rank-deficient, since a depth-8 tree "
       "on k distinct raws realizes only prod(k_i) of its 256 leaves). Set ridge_refit_l2=None or max_depth=3."},
      {"ridge at depth 3", [&](Config& c, FitSpec&) { ridge(c); }, ""},
      {"empty group list", [](Config&, FitSpec& s) { s.interaction.groups.emplace(); },
       "invalid config: interaction groups must be non-empty when set"},
      {"empty group after a good one",
       [](Config&, FitSpec& s) {
         // The first group is fine, so the empty second group fails the per-group order range
         // 1..=3 rather than the non-empty list check.
         s.interaction.groups = std::vector<explain::FeatureSet>{{FeatureId{0}}, {}};
       },
       "invalid config: interaction group order must be in 1..=3, got 0"},
      {"group above max_order",
       [](Config&, FitSpec& s) {
         // Four features exceed the group order limit of 3.
         s.interaction.groups =
             std::vector<explain::FeatureSet>{{FeatureId{0}, FeatureId{1}, FeatureId{2}, FeatureId{3}}};
       },
       "invalid config: interaction group order must be in 1..=3, got 4"},
      {"beta NaN", [](Config&, FitSpec& s) { s.interaction.table_budget_beta = kNaN; },
       "invalid config: interaction.table_budget_beta must be finite and >= 0, got NaN"},
      {"beta negative", [](Config&, FitSpec& s) { s.interaction.table_budget_beta = -0.25f; },
       "invalid config: interaction.table_budget_beta must be finite and >= 0, got -0.25"},
      {"beta -0 and 0 pass", [](Config&, FitSpec& s) { s.interaction.table_budget_beta = -0.0f; }, ""},
      {"no cells", [](Config&, FitSpec& s) { s.interaction.table_budget_cells = 0; },
       "invalid config: interaction.table_budget_cells must be > 0"},
      {"credibility floor last", [](Config&, FitSpec& s) { s.credibility.path_smooth = kInf; },
       "invalid config: CredibilityFloor.path_smooth must be finite and >= 0, got inf"},
  };
  // Each case edits a fresh Config and spec, so no edit leaks into the next. The order-above-depth
  // case shows the default max_depth is 3.
  for (const SpecCase& c : cases) {
    Config config;
    FitSpec spec = base_spec();
    c.edit(config, spec);
    expect_status(validate_fit_spec(config, spec), c.want, c.what);
  }
}

// Two axes over three rows: a 4-bin numeric axis and a constant axis.
data::BinnedMatrix base_matrix() {
  data::BinnedMatrix m;
  // Column 0 holds bins 0, 3 and 1; column 1 is all 0.
  m.columns = {{0, 3, 1}, {0, 0, 0}};
  // Grid 0 has two borders and 4 bins, the border count plus 2. Grid 1 has no borders and a single
  // bin.
  m.grids = {{{1.0f, 2.0f}, 4, 0}, {{}, 1, 0}};
  m.provenance = {{FeatureId{0}, AxisKind::numeric()}, {FeatureId{1}, AxisKind::numeric()}};
  m.n_rows = 3;
  return m;
}

struct MatrixCase {
  const char* what;
  std::function<void(data::BinnedMatrix&)> edit;
  std::string want;
};

TEST(ValidateBinnedMatrix, ChecksInOrder) {
  // The grid and provenance counts and each column length are checked first. Then come each
  // column's grid followed by that column's rows, as the last two cases show.
  const MatrixCase cases[] = {
      {"valid, constant axis included", [](auto&) {}, ""},
      {"all missing", [](auto& m) { m.columns[0] = {0, 0, 0}; }, ""},
      {"grid count", [](auto& m) { m.grids.pop_back(); },
       "shape mismatch: BinnedMatrix grids len 1 != data len 2"},
      {"provenance count", [](auto& m) { m.provenance.push_back(m.provenance[0]); },
       "shape mismatch: BinnedMatrix provenance len 3 != data len 2"},
      {"column length", [](auto& m) { m.columns[1].push_back(0); },
       "shape mismatch: BinnedMatrix column 1 len 4 != n_rows 3"},
      {"missing bin", [](auto& m) { m.grids[0].missing_bin = 1; },
       "invalid input: BinnedMatrix grid 0 missing_bin must be 0, got 1"},
      {"no bins", [](auto& m) { m.grids[1].n_bins = 0; },
       "invalid input: BinnedMatrix grid 1 n_bins must be in 1..=255, got 0"},
      {"256 bins", [](auto& m) { m.grids[0].n_bins = 256; },
       "invalid input: BinnedMatrix grid 0 n_bins must be in 1..=255, got 256"},
      {"one bin with a border", [](auto& m) { m.grids[1].borders = {0.5f}; },
       "invalid input: BinnedMatrix grid 1 has n_bins=1 but 1 borders"},
      {"bin count against borders", [](auto& m) { m.grids[0].n_bins = 5; },
       "invalid input: BinnedMatrix grid 0 n_bins 5 != borders.len()+2 (4)"},
      {"non-finite border before disorder",
       [](auto& m) {
         // The borders are out of order and end in NaN. Every border's finiteness is checked
         // before the ordering, so border 2 is named.
         m.grids[0].borders = {2.0f, 1.0f, kNaN};
         m.grids[0].n_bins = 5;
       },
       "invalid input: BinnedMatrix grid 0 border 2 must be finite"},
      {"equal borders", [](auto& m) { m.grids[0].borders = {1.0f, 1.0f}; },
       "invalid input: BinnedMatrix grid 0 borders must be strictly ascending"},
      {"bin out of grid", [](auto& m) { m.columns[0][2] = 4; },
       "invalid input: BinnedMatrix column 0 row 2 bin 4 outside grid n_bins 4"},
      {"constant axis holds bin 1", [](auto& m) { m.columns[1][1] = 1; },
       "invalid input: BinnedMatrix column 1 row 1 bin 1 outside grid n_bins 1"},
      {"a column's rows before the next column's grid",
       [](auto& m) {
         // Column 0 has a bad bin and grid 1 a bad missing_bin; column 0's rows are checked before
         // grid 1.
         m.columns[0][1] = 9;
         m.grids[1].missing_bin = 2;
       },
       "invalid input: BinnedMatrix column 0 row 1 bin 9 outside grid n_bins 4"},
      {"a column's grid before its rows",
       [](auto& m) {
         // Grid 0 is checked before the rows of column 0.
         m.columns[0][1] = 9;
         m.grids[0].n_bins = 3;
       },
       "invalid input: BinnedMatrix grid 0 n_bins 3 != borders.len()+2 (4)"},
  };
  for (const MatrixCase& c : cases) {
    data::BinnedMatrix m = base_matrix();
    c.edit(m);
    expect_status(validate_binned_matrix(m), c.want, c.what);
  }
}

// The y length is passed only as a count, so an edit changes y_len directly.
struct EntryCase {
  const char* what;
  std::function<void(Config&, data::BinnedMatrix&, std::size_t&, FitSpec&)> edit;
  std::string want;
};

TEST(ValidateEnsembleFitInputs, ChecksInOrder) {
  const std::vector<float> zeros(3, 0.0f);
  // A single positive weight, with -0 counted as nonnegative, is enough to pass.
  const std::vector<float> one_positive = {0.0f, -0.0f, 2.0f};
  const std::vector<float> with_nan = {1.0f, kNaN, 1.0f};
  const std::vector<float> with_negative = {1.0f, -1.0f, 1.0f};
  const std::vector<float> with_inf = {1.0f, kInf, 1.0f};
  // The lists two and mask2 are one short of the 3 rows in base_matrix, and groups4 is one long.
  const std::vector<float> two = {1.0f, 1.0f};
  const bool mask2[] = {true, false};
  const std::vector<std::uint32_t> groups4 = {0, 0, 1, 1};
  const EntryCase cases[] = {
      {"valid", [](auto&, auto&, auto&, auto&) {}, ""},
      {"config first",
       [](Config& c, auto& m, auto&, FitSpec& s) {
         // Config, spec and matrix are all bad; only the config error is reported.
         c.n_trees = 0;
         s.interaction.max_order = 0;
         m.n_rows = 0;
       },
       "invalid config: n_trees must be > 0"},
      {"spec before matrix",
       [](auto&, data::BinnedMatrix& m, auto&, FitSpec& s) {
         // Spec errors are reported before matrix errors.
         s.interaction.max_order = 0;
         m.grids.clear();
       },
       "invalid config: interaction.max_order must be in 1..=8, got 0"},
      {"matrix before the row count",
       [](auto&, data::BinnedMatrix& m, auto&, auto&) { m.grids.clear(); },
       "shape mismatch: BinnedMatrix grids len 0 != data len 2"},
      {"no rows",
       [](auto&, data::BinnedMatrix& m, std::size_t& y, auto&) {
         // An empty but well-formed matrix with an empty y fails only on the row count.
         m.columns = {{}, {}};
         m.n_rows = 0;
         y = 0;
       },
       "invalid input: fit requires at least one row"},
      {"fixed holdout before y",
       [&](auto&, auto&, std::size_t& y, FitSpec& s) {
         // The y length 7 is also wrong, yet the holdout mask length, 2 against 3, is reported
         // first.
         y = 7;
         s.fixed_holdout = std::span<const bool>(mask2);
       },
       "shape mismatch: fixed_holdout len 2 != n_rows 3"},
      {"bag groups before y",
       [&](auto&, auto&, std::size_t& y, FitSpec& s) {
         // bag_groups is also checked before y: 4 groups against 3 rows.
         y = 7;
         s.bag_groups = std::span<const std::uint32_t>(groups4);
       },
       "shape mismatch: bag_groups len 4 != n_rows 3"},
      {"y before weights",
       [&](auto&, auto&, std::size_t& y, FitSpec& s) {
         // A wrong y length is reported before the short weight list.
         y = 2;
         s.weights = std::span<const float>(two);
       },
       "shape mismatch: y len 2 != n_rows 3"},
      {"weight length", [&](auto&, auto&, auto&, FitSpec& s) { s.weights = std::span<const float>(two); },
       "shape mismatch: weight len 2 != n_rows 3"},
      {"all weights zero", [&](auto&, auto&, auto&, FitSpec& s) { s.weights = std::span<const float>(zeros); },
       "invalid input: sample weights must be finite, nonnegative, and have positive total mass"},
      {"NaN weight", [&](auto&, auto&, auto&, FitSpec& s) { s.weights = std::span<const float>(with_nan); },
       "invalid input: sample weights must be finite, nonnegative, and have positive total mass"},
      {"infinite weight", [&](auto&, auto&, auto&, FitSpec& s) { s.weights = std::span<const float>(with_inf); },
       "invalid input: sample weights must be finite, nonnegative, and have positive total mass"},
      {"negative weight", [&](auto&, auto&, auto&, FitSpec& s) { s.weights = std::span<const float>(with_negative); },
       "invalid input: sample weights must be finite, nonnegative, and have positive total mass"},
      {"one positive weight among zeros",
       [&](auto&, auto&, auto&, FitSpec& s) { s.weights = std::span<const float>(one_positive); }, ""},
      {"weights before exposure",
       [&](auto&, auto&, auto&, FitSpec& s) {
         // Bad weight values are reported before the short exposure list.
         s.weights = std::span<const float>(zeros);
         s.exposure = std::span<const float>(two);
       },
       "invalid input: sample weights must be finite, nonnegative, and have positive total mass"},
      {"exposure length", [&](auto&, auto&, auto&, FitSpec& s) { s.exposure = std::span<const float>(two); },
       "shape mismatch: exposure len 2 != n_rows 3"},
  };
  for (const EntryCase& c : cases) {
    Config config;
    data::BinnedMatrix m = base_matrix();
    // y_len starts at 3 to match base_matrix.
    std::size_t y_len = 3;
    FitSpec spec = base_spec();
    c.edit(config, m, y_len, spec);
    expect_status(validate_ensemble_fit_inputs(config, m, y_len, spec), c.want, c.what);
  }
}

// StopReason values run 0..3 in table order, and each has a fixed text.
TEST(FitRecords, StopReasonCodesAndTexts) {
  const std::pair<StopReason, std::string_view> cases[] = {
      {StopReason::MaxTrees, "max_trees"},
      {StopReason::EarlyStopping, "early_stopping"},
      {StopReason::NoSplit, "no_split"},
      {StopReason::Callback, "callback"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<unsigned>(cases[i].first), i);
    EXPECT_EQ(stop_reason_text(cases[i].first), cases[i].second);
  }
}

}  // namespace
}  // namespace norva::engine
