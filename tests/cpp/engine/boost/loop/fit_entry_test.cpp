/*
 * Tests the entry stage shared by the single-output and multiclass fits. The first test applies
 * each broken input to fit_single and to fit_multiclass_single and requires both to report the
 * same error text, so these checks behave alike in both loops. The second test calls
 * open_fit_entry directly and inspects what it settles: a view of the caller's weights or unit
 * weights, exposure offsets when asked for, the model axes, monotone signs, and the
 * train/validation split. That split is compared with carve_validation_rows_stratified for the
 * same seed and strata, or taken from a fixed holdout mask.
 */
#include "core/engine/boost/loop/fit_entry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/data/bin.hpp"
#include "core/engine/boost/loop/fit_single.hpp"
#include "core/engine/boost/loop/multiclass_single.hpp"
#include "tests/cpp/engine/boost/fit_fixtures.hpp"

namespace norva::engine::boost {
namespace {

using testing::make_planted;
using testing::PlantedData;

// Two-class data: the planted target's sign as the class id.
PlantedData two_class_data() {
  // 40 rows on 3 axes with 8 bins; the continuous planted target is thresholded at 0 into labels 1
  // and 0, which both the squared-error fit and the two-class fit accept.
  PlantedData d = make_planted({.n_rows = 40, .n_axes = 3, .n_bins = 8, .seed = 6});
  for (float& v : d.y) v = v > 0.0f ? 1.0f : 0.0f;
  return d;
}

// Each case makes one change to a fresh copy of valid data, spec and a two-tree config, so that
// change alone decides the error.
TEST(FitEntry, BothLoopsReportTheSharedChecksAlike) {
  const PlantedData base = two_class_data();
  const std::vector<float> w39(39, 1.0f);
  const std::vector<float> zero_w(40, 0.0f);
  // Rows 0 to 29 are held out. Together with all-zero weights this leaves the training rows 30 to
  // 39 with no positive weight.
  const auto holdout = std::make_unique<bool[]>(40);
  for (int r = 0; r < 40; ++r) holdout[r] = r < 30;
  struct Case {
    const char* name;
    std::function<void(Config&, PlantedData&, FitSpec&)> change;
    std::string display;
  };
  // Names run f0 to f2 for three axes, so the monotone entry for f3 lies outside the model.
  const Case cases[] = {
      {"config", [](Config& c, PlantedData&, FitSpec&) { c.n_trees = 0; }, "invalid config: n_trees must be > 0"},
      {"matrix", [](Config&, PlantedData& d, FitSpec&) { d.matrix.columns[2].pop_back(); },
       "shape mismatch: BinnedMatrix column 2 len 39 != n_rows 40"},
      {"target", [](Config&, PlantedData& d, FitSpec&) { d.y.pop_back(); }, "shape mismatch: y len 39 != n_rows 40"},
      {"weights", [&](Config&, PlantedData&, FitSpec& s) { s.weights = w39; },
       "shape mismatch: weight len 39 != n_rows 40"},
      {"monotone", [](Config&, PlantedData&, FitSpec& s) { s.monotone["f3"] = {}; },
       "invalid config: monotone feature `f3` is outside 3 model axes"},
      {"no training mass", [&](Config&, PlantedData&, FitSpec& s) {
         s.weights = zero_w;
         s.fixed_holdout = std::span<const bool>(holdout.get(), 40);
       },
       "invalid input: training partition has no positive sample weight"},
  };
  // Class labels for the two-class fit; both loops get the same matrix, target and spec.
  const std::vector<std::string> labels = {"no", "yes"};
  for (const Case& c : cases) {
    Config config;
    config.n_trees = 2;
    PlantedData d = base;
    FitSpec spec = d.spec(loss::Loss::squared_error());
    c.change(config, d, spec);
    auto single = fit_single(config, d.matrix, d.y, spec, {});
    auto multi = fit_multiclass_single(config, d.matrix, d.y, 2, labels, spec, {});
    ASSERT_FALSE(single.ok()) << c.name;
    ASSERT_FALSE(multi.ok()) << c.name;
    EXPECT_EQ(single.error().display(), c.display) << c.name;
    EXPECT_EQ(multi.error().display(), c.display) << c.name;
  }
}

// Poisson data with weights and exposure. The entry must view the caller's weight buffer rather
// than copy it, and derive offsets from exposure only when asked. It must list all four axes and
// carve validation rows exactly as carve_validation_rows_stratified does with seed 13 and the
// loss's strata.
TEST(FitEntry, SettlesWeightsOffsetsAxesAndRows) {
  const PlantedData d = make_planted({.n_rows = 50, .n_axes = 4, .n_bins = 8, .seed = 2, .family = testing::Family::Poisson,
                                      .weights = true, .exposure = true});
  FitSpec spec = d.spec(loss::Loss::poisson());
  spec.seed = 13;
  spec.monotone["f2"] = constraints::MonoSign::NonDecreasing;
  Config config;
  config.validation_fraction = 0.2f;
  const std::vector<std::uint32_t> strata = *es_strata_for_loss(loss::LossId::Poisson, d.y).value();
  const std::span<const std::uint32_t> strata_view(strata);

  for (const bool with_offsets : {true, false}) {
    auto e = open_fit_entry(config, d.matrix, spec, with_offsets, strata_view);
    ASSERT_TRUE(e.ok()) << e.error().display();
    EXPECT_EQ(e->n_rows, 50u);
    // Pointer equality proves the entry's weights are a view of the caller's buffer.
    EXPECT_EQ(e->weights().data(), d.weights->data());
    EXPECT_EQ(e->offsets.has_value(), with_offsets);
    if (with_offsets) {
      // The offsets equal the exposure transform computed directly for 50 rows.
      EXPECT_EQ(*e->offsets, *data::exposure::compute_offset(*d.exposure, 50));
    }
    EXPECT_EQ(e->axes, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // One monotone feature makes the entry constrained, and there is one sign per model axis.
    EXPECT_TRUE(e->constrained);
    ASSERT_EQ(e->signs.size(), 4u);
    // The same row count, fraction, seed and strata, so the split must match exactly, with or
    // without offsets.
    auto want = carve_validation_rows_stratified(50, 0.2f, 13, strata_view);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(e->split.train, want->train);
    EXPECT_EQ(e->split.validation, want->validation);
  }

  // Without weights every row weighs 1; a fixed holdout replaces the carved share.
  FitSpec plain(loss::Loss::poisson());
  bool mask[50] = {};
  mask[3] = mask[40] = true;
  plain.fixed_holdout = std::span<const bool>(mask, 50);
  // with_offsets is true here, yet this spec has no exposure, so no offsets are produced.
  auto e = open_fit_entry(config, d.matrix, plain, true, std::nullopt);
  ASSERT_TRUE(e.ok()) << e.error().display();
  EXPECT_EQ(std::vector<float>(e->weights().begin(), e->weights().end()), std::vector<float>(50, 1.0f));
  EXPECT_FALSE(e->offsets.has_value());
  EXPECT_FALSE(e->constrained);
  // The mask's true rows become the validation rows in ascending order and the other 48 train;
  // validation_fraction carves nothing here.
  EXPECT_EQ(e->split.validation, (std::vector<std::uint32_t>{3, 40}));
  EXPECT_EQ(e->split.train.size(), 48u);
}

}  // namespace
}  // namespace norva::engine::boost
