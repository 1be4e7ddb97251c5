/*
 * Tests measure_mass, which gives per-row mass only under the exposure-marginal measure: w times
 * exp(offset), or plain w when no offset is given. Also tests offsets_from_exposure, which turns
 * exposures into log offsets and rejects the first non-finite or non-positive entry.
 */
#include "core/prune/row_mass.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace norva::prune {
namespace {

TEST(MeasureMass, ExposureMarginalsOnly) {
  std::vector<float> w(100), offset(80);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.5f + static_cast<float>(i);
  for (std::size_t i = 0; i < offset.size(); ++i) offset[i] = 0.01f * static_cast<float>(i);
  const auto exposure = explain::RefMeasure::exposure_marginals(0.001f);
  const auto with = measure_mass(exposure, w, std::span<const float>(offset));
  ASSERT_TRUE(with.has_value());
  // The mass has offset's 80 rows, not w's 100.
  ASSERT_EQ(with->size(), 80u);
  EXPECT_EQ((*with)[7], std::exp(offset[7]) * w[7]);
  EXPECT_EQ(measure_mass(exposure, w, std::nullopt), std::optional<std::vector<float>>(w));
  // Product-marginal and uniform measures get no row mass, with or without an offset.
  EXPECT_FALSE(measure_mass(explain::RefMeasure::product_marginals(1.0f), w, std::span<const float>(offset)));
  EXPECT_FALSE(measure_mass(explain::RefMeasure::uniform(), w, std::nullopt));
}

TEST(OffsetsFromExposure, LogarithmsOrTheFirstBadRow) {
  const std::vector<float> good = {1.0f, 2.0f, 0.5f};
  const auto off = offsets_from_exposure(good);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ((*off)[1], std::log(2.0f));
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> e;
    const char* text;
  };
  const Case cases[] = {
      {{1.0f, 0.0f, -1.0f}, "invalid input: exposure[1] must be finite and > 0, got 0"},
      {{1.0f, 2.0f, -0.5f}, "invalid input: exposure[2] must be finite and > 0, got -0.5"},
      {{nan}, "invalid input: exposure[0] must be finite and > 0, got NaN"},
      {{1.0f, inf}, "invalid input: exposure[1] must be finite and > 0, got inf"},
  };
  // Each message names the first bad index: {1,0,-1} reports 0 at index 1, not -1 at index 2.
  for (const Case& c : cases) EXPECT_EQ(offsets_from_exposure(c.e).error().display(), c.text);
}

}  // namespace
}  // namespace norva::prune
