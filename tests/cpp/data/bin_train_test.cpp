/*
 * Tests for bin::bin_train_columns_with_holdout and training_categorical_bins. The Fixture holds
 * eight rows: one numeric column, one categorical column, weights, targets and a holdout mask that
 * marks rows 5 to 7. Each test edits a fresh Fixture and calls run(), which passes the fields on.
 * The result has a train view, a serve view and the fitted encoder store. Numeric grids come from
 * all rows, each categorical encoder is fitted only on rows the mask leaves false, and holdout
 * rows are encoded as they would be at serving time.
 */
#include "core/data/bin_train.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/cat/fit.hpp"
#include "core/data/bin.hpp"
#include "tests/cpp/support/matchers.hpp"

namespace norva::data {
namespace {

// Puts a bad value into one target in the error table, so the categorical fit rejects that row.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Sets up leave-one-out mean-target encoding with fixed smoothing m and a single target border;
// the Fixture uses m = 1 and the shared-bins test uses m = 0.
cat::TsConfig mean_loo(float m) {
  cat::TsConfig c;
  c.leakage = cat::LeakageScheme::leave_one_out();
  c.smooth = cat::Smooth::fixed(m);
  c.target = cat::CatTarget::mean();
  c.target_borders = 1;
  return c;
}

// Grids are compared with grids_equal, which compares borders as numbers, and the other three
// fields with operator==; what names the view in the failure output.
void expect_same_matrix(const BinnedMatrix& a, const BinnedMatrix& b, const char* what) {
  EXPECT_EQ(a.columns, b.columns) << what;
  EXPECT_TRUE(grids_equal(a.grids, b.grids)) << what;
  EXPECT_EQ(a.provenance, b.provenance) << what;
  EXPECT_EQ(a.n_rows, b.n_rows) << what;
}

// Eight rows: a numeric column whose largest value sits on a holdout row,
// and one categorical channel whose label "new" occurs only on a holdout row.
struct Fixture {
  std::vector<float> x = {1, 2, 3, 4, 5, 1, 2, 100};
  std::vector<std::string> labels = {"a", "b", "a", "b", "c", "a", "new", "c"};
  std::vector<float> y = {1, 4, 3, 6, 5, 2, 9, 7};
  std::vector<float> w = {1, 1, 2, 1, 1, 1, 1, 1};
  // A raw array lets a test flip single entries and, through mask_len, hand run() a view shorter
  // than n_rows.
  std::unique_ptr<bool[]> mask{new bool[8]{false, false, false, false, false, true, true, true}};
  cat::TsConfig cfg = mean_loo(1.0f);
  BinConfig bins;
  std::vector<NumericColumn> numeric;
  std::vector<CategoricalColumn> categorical;
  // Kept apart from the column lengths so an error case can make them disagree.
  std::size_t n_rows = 8;
  std::size_t mask_len = 8;
  std::optional<std::span<const float>> exposure;
  bool use_mask = true;

  // The categorical column stores the address of this object's own cfg, so a copy of a Fixture
  // would still point at the original's cfg.
  Fixture() {
    numeric = {{x, FeatureId{7}}};
    categorical = {{labels, &cfg, FeatureId{1}, TsEncodingId{0}}};
  }
  std::span<const bool> mask_span() const { return {mask.get(), mask_len}; }
  // The 5 here is the same value ViewsOfAMixedFit passes to build_grid when it rebuilds the
  // numeric grid and requires it to be identical; when use_mask is false, no mask is passed at
  // all.
  Result<FittedBinnedData> run() const {
    return bin::bin_train_columns_with_holdout(numeric, categorical, y, n_rows, std::span<const float>(w), exposure,
                                               bins, 5, use_mask ? std::optional(mask_span()) : std::nullopt);
  }
};

TEST(BinTrainWithHoldout, ViewsOfAMixedFit) {
  const Fixture f;
  auto r = f.run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  const FittedBinnedData& d = *r;

  // Numeric grid from every row with the weights: the holdout-only 100 counts.
  auto grid = grid::build_grid(f.x, std::span<const float>(f.w), f.bins, 5, 7);
  ASSERT_TRUE(IsOk(grid));
  EXPECT_TRUE(grids_equal(std::span(&d.train.grids[0], 1), std::span(&*grid, 1)));
  // The six distinct values 1, 2, 3, 4, 5 and 100 give midpoint borders, so the top border is (5 +
  // 100) / 2 = 52.5, which depends on holdout row 7.
  EXPECT_EQ(d.train.grids[0].borders.back(), 52.5f);
  EXPECT_EQ(d.train.columns[0], bin::bin_values(f.x, *grid).value());
  // The numeric axis holds the same bins in both views.
  EXPECT_EQ(d.serve.columns[0], d.train.columns[0]);

  // The encoder is fitted on the five training rows proper.
  const std::vector<std::string_view> train_labels = {"a", "b", "a", "b", "c"};
  // Rows 0 to 4, with row 2 weighted 2, are exactly the rows the mask leaves false; the expected
  // encoder is refitted from them directly.
  const std::vector<float> train_y = {1, 4, 3, 6, 5};
  const std::vector<float> train_w = {1, 1, 2, 1, 1};
  auto fit = cat::fit_cat_encoder(train_labels, train_y, f.cfg, std::span<const float>(train_w), std::nullopt, 5,
                                  FeatureId{1}, TsEncodingId{0});
  ASSERT_TRUE(IsOk(fit));
  ASSERT_EQ(d.encoders.encoders.size(), 1u);
  EXPECT_EQ(d.encoders.encoders[0], fit->encoder);
  const cat::CatEncoder& enc = fit->encoder;
  auto cat_grid = enc.border_grid();
  ASSERT_TRUE(IsOk(cat_grid));
  // Serve grid 1 is the categorical axis, and it must equal the encoder's own border grid.
  EXPECT_TRUE(grids_equal(std::span(&d.serve.grids[1], 1), std::span(&*cat_grid, 1)));

  // Serving encoding: a known label takes its value from encoding_map, an unseen label takes the
  // encoder's base, and the value is then binned on cat_grid.
  const auto serving = [&](const std::string& label) {
    const auto map = enc.encoding_map();
    const auto it = map.find(label);
    return bin::bin(it == map.end() ? enc.base : it->second, *cat_grid).value();
  };
  std::vector<std::uint8_t> want_train;
  std::vector<std::uint8_t> want_serve;
  for (std::size_t i = 0; i < 8; ++i) {
    want_serve.push_back(serving(f.labels[i]));
    // Train-proper rows use the fit's per-row training encodings in fit->train; holdout rows 5 to
    // 7 use the serving encoding in both views.
    want_train.push_back(i < 5 ? bin::bin(fit->train[i], *cat_grid).value() : serving(f.labels[i]));
  }
  EXPECT_EQ(d.train.columns[1], want_train);
  EXPECT_EQ(d.serve.columns[1], want_serve);
  // The unseen holdout label takes the base in both views.
  EXPECT_EQ(d.train.columns[1][6], bin::bin(enc.base, *cat_grid).value());
  EXPECT_EQ(d.serve.columns[1][6], d.train.columns[1][6]);

  // The numeric axis comes first and the categorical channel second, each tagged with its raw
  // feature; the categorical one also carries its encoding id.
  const std::vector<AxisProvenance> prov = {{FeatureId{7}, AxisKind::numeric()},
                                            {FeatureId{1}, AxisKind::categorical(TsEncodingId{0})}};
  EXPECT_EQ(d.train.provenance, prov);
  EXPECT_EQ(d.serve.provenance, prov);
  // Both views keep all eight rows, holdout rows included.
  EXPECT_EQ(d.train.n_rows, 8u);
  EXPECT_EQ(d.serve.n_rows, 8u);
}

// A mask with no true entry must give the same views and encoders as passing no mask.
TEST(BinTrainWithHoldout, AllFalseMaskIsNoMask) {
  Fixture masked;
  for (std::size_t i = 0; i < 8; ++i) masked.mask[i] = false;
  Fixture plain;
  plain.use_mask = false;
  auto a = masked.run();
  auto b = plain.run();
  ASSERT_TRUE(IsOk(a));
  ASSERT_TRUE(IsOk(b));
  expect_same_matrix(a->train, b->train, "train");
  expect_same_matrix(a->serve, b->serve, "serve");
  EXPECT_EQ(a->encoders, b->encoders);
}

TEST(BinTrainWithHoldout, NumericOnlyAndSeveralChannels) {
  Fixture numeric_only;
  numeric_only.categorical.clear();
  auto r = numeric_only.run();
  ASSERT_TRUE(IsOk(r));
  // With no categorical columns the two views must match.
  expect_same_matrix(r->train, r->serve, "numeric only");
  EXPECT_TRUE(r->encoders.encoders.empty());

  // Two channels of one raw feature become two axes with the same raw.
  Fixture two;
  // A count-target config with one target border; the added column reuses the labels and raw
  // FeatureId 1 under TsEncodingId 3.
  cat::TsConfig count;
  count.target = cat::CatTarget::count();
  count.target_borders = 1;
  two.categorical.push_back({two.labels, &count, FeatureId{1}, TsEncodingId{3}});
  auto t = two.run();
  ASSERT_TRUE(t.ok()) << t.error().display();
  // The categorical axes follow numeric axis 0, in the order the columns were given.
  EXPECT_EQ(axes_for_raw(t->train.provenance, FeatureId{1}), (std::vector<std::size_t>{1, 2}));
  ASSERT_EQ(t->encoders.encoders.size(), 2u);
  EXPECT_EQ(t->encoders.encoders[1].id, TsEncodingId{3});
}

// Each case breaks one input on a fresh Fixture, in the order the checks report them; some cases
// also break a later check to show that the earlier one wins.
TEST(BinTrainWithHoldout, ErrorsInStepOrder) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> edit;
    ErrorKind kind;
    std::string message;
  };
  static const std::vector<float> short_column = {1, 2, 3};
  static const std::vector<std::string> short_labels = {"a", "b", "c"};
  // Nine entries, one more than n_rows, for the exposure case.
  static const std::vector<float> five = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  const Case cases[] = {
      {"bin config first",
       [](Fixture& f) {
         f.bins.max_bin = 1;
         // Three rows would mismatch every length, yet the config error is reported first.
         f.n_rows = 3;
       },
       ErrorKind::InvalidConfig, "max_bin must be >= 2, got 1"},
      {"mask length", [](Fixture& f) { f.mask_len = 7; }, ErrorKind::ShapeMismatch, "holdout mask len 7 != n_rows 8"},
      {"all holdout",
       [](Fixture& f) {
         // With every row held out, no rows are left to fit an encoder on.
         for (std::size_t i = 0; i < 8; ++i) f.mask[i] = true;
       },
       ErrorKind::InvalidInput, "holdout mask leaves no train-proper rows"},
      {"weights", [](Fixture& f) { f.w.pop_back(); }, ErrorKind::ShapeMismatch, "weight len 7 != n_rows 8"},
      {"exposure", [](Fixture& f) { f.exposure = std::span<const float>(five); }, ErrorKind::ShapeMismatch,
       "exposure len 9 != n_rows 8"},
      // A numeric column's error wins over a categorical one.
      {"numeric length",
       [](Fixture& f) {
         // Both columns are short, and only the numeric length is reported.
         f.numeric[0].values = short_column;
         f.categorical[0].labels = short_labels;
       },
       ErrorKind::ShapeMismatch, "numeric raw FeatureId(7) len 3 != n_rows 8"},
      {"categorical length", [](Fixture& f) { f.categorical[0].labels = short_labels; }, ErrorKind::ShapeMismatch,
       "categorical raw FeatureId(1) len 3 != n_rows 8"},
      {"duplicate channel", [](Fixture& f) { f.categorical.push_back(f.categorical[0]); }, ErrorKind::InvalidConfig,
       "duplicate categorical encoder TsEncodingId(0) for raw FeatureId(1)"},
      {"fit error passes through", [](Fixture& f) { f.y[2] = kNaN; }, ErrorKind::InvalidInput,
       "invalid categorical row 2: y=NaN, weight=2"},
      {"targets too short with a mask", [](Fixture& f) { f.y.pop_back(); }, ErrorKind::ShapeMismatch,
       "categorical fit: levels=8, y=7"},
      {"targets too short without a mask",
       [](Fixture& f) {
         // The message is the same with and without a mask, so the short targets are caught by the
         // categorical fit on both paths.
         f.y.pop_back();
         f.use_mask = false;
       },
       ErrorKind::ShapeMismatch, "categorical fit: levels=8, y=7"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.edit(f);
    auto r = f.run();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(TrainingCategoricalBins, KeepsSingleChannelAxesWithSharedBins) {
  // Levels a and b have equal means, hence equal encodings and one bin.
  std::vector<float> x = {0, 1, 2, 3, 4, 5};
  // The numeric axis 0 is followed by raw 1 on axis 1, raw 2 on axis 2, and raw 3 on axes 3 and 4
  // as two channels. The shared labels give means a = (1+3)/2 = 2, b = (2+2)/2 = 2 and c = (7+9)/2
  // = 8. The distinct labels give a = 1.5, b = 5 and c = 5.5.
  std::vector<std::string> shared = {"a", "a", "b", "b", "c", "c"};
  std::vector<std::string> distinct = {"a", "b", "c", "a", "b", "c"};
  std::vector<float> y = {1, 3, 2, 2, 7, 9};
  const cat::TsConfig cfg = mean_loo(0.0f);
  const std::vector<NumericColumn> numeric = {{x, FeatureId{0}}};
  const std::vector<CategoricalColumn> categorical = {{shared, &cfg, FeatureId{1}, TsEncodingId{0}},
                                                      {distinct, &cfg, FeatureId{2}, TsEncodingId{0}},
                                                      {shared, &cfg, FeatureId{3}, TsEncodingId{0}},
                                                      {shared, &cfg, FeatureId{3}, TsEncodingId{1}}};
  BinConfig bins;
  // Six rows, with no weights, no exposure and no mask, and 1 as the seed argument.
  auto r = bin::bin_train_columns_with_holdout(numeric, categorical, y, 6, std::nullopt, std::nullopt, bins, 1,
                                               std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto picked = training_categorical_bins(r->train, r->encoders);
  ASSERT_TRUE(IsOk(picked));
  // Only axis 1 is expected back, paired with its training bins; axis 2 and the two axes of raw 3
  // are not returned.
  ASSERT_EQ(picked->size(), 1u);
  EXPECT_EQ((*picked)[0].first, 1u);
  EXPECT_EQ((*picked)[0].second, r->train.columns[1]);

  cat::CatEncoderStore missing = r->encoders;
  // Erasing the first encoder removes the one for raw 1 and TsEncodingId 0, so looking up axis 1
  // fails with an internal error.
  missing.encoders.erase(missing.encoders.begin());
  auto no_encoder = training_categorical_bins(r->train, missing);
  ASSERT_FALSE(no_encoder.ok());
  EXPECT_EQ(no_encoder.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(no_encoder.error().message(), "categorical encoder TsEncodingId(0) for raw feature FeatureId(1) not found");

  BinnedMatrix truncated = r->train;
  // With one column left, axis 1 still has provenance but no bins.
  truncated.columns.resize(1);
  auto beyond = training_categorical_bins(truncated, r->encoders);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message(), "categorical axis 1 is missing from the fit design");
}

}  // namespace
}  // namespace norva::data
