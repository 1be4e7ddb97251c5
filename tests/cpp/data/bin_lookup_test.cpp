/*
 * Checks BinLookup, a table-based binner, against the plain border rule. The first test builds
 * grids from fixed lists and random draws. For each grid it feeds edge values, every border with
 * its two float neighbours, and random values, then compares the contiguous, strided, u32-output
 * and bin_values_fast results with the rule. The second test lists grids that BinLookup::build
 * declines: too many, unsorted, repeated or non-finite borders. It shows that bin_values_fast
 * still returns the bisection's overflow error on such a grid.
 */
#include "core/data/bin_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::data::bin {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// n_bins is set to the border count plus two, e.g. 5 for three borders.
BorderGrid grid_of(std::vector<float> borders, std::uint8_t missing = 0) {
  const auto n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  return BorderGrid{std::move(borders), n_bins, missing};
}

// The rule itself: NaN takes the missing bin, anything else one plus the
// borders strictly below it.
std::uint8_t naive_bin(float v, const BorderGrid& g) {
  if (std::isnan(v)) return g.missing_bin;
  std::size_t below = 0;
  for (const float b : g.borders) below += b < v ? 1 : 0;
  return static_cast<std::uint8_t>(1 + below);
}

// The comparator treats any pair that is not strictly increasing as duplicates, so equal values,
// including 0 and -0, collapse to one. Truncating to cap then leaves ascending, distinct borders.
std::vector<float> ascending_unique(std::vector<float> v, std::size_t cap) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end(), [](float a, float b) { return !(a < b); }), v.end());
  if (v.size() > cap) v.resize(cap);
  return v;
}

TEST(BinLookup, EqualsTheBorderRuleOnEveryKindOfGrid) {
  std::mt19937 gen(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::pair<std::string, std::vector<float>>> grids = {
      {"none", {}},
      {"one", {0.5f}},
      {"zero", {0.0f}},
      {"minus zero", {-1.0f, -0.0f}},
      {"three", {-2.0f, 0.0f, 3.0f}},
  };
  std::vector<float> normal_borders, wide, clustered, years, negative;
  for (int i = 0; i < 254; ++i) normal_borders.push_back(normal(gen));
  // ldexp scales draws in [-0.5, 0.5) by powers of two from 2^-100 to 2^99, which spreads the
  // borders over many magnitudes.
  for (int i = 0; i < 254; ++i) wide.push_back(std::ldexp(unit(gen) - 0.5f, static_cast<int>(gen() % 200) - 100));
  // Neighbouring floats: many borders per bucket, bisected.
  float c = 1.0f;
  for (int i = 0; i < 40; ++i) clustered.push_back(c = std::nextafter(c, kInf));
  for (int i = 0; i < 40; ++i) clustered.push_back(3.0f + 0.01f * static_cast<float>(i));
  // 200 evenly spaced borders that are already ascending and distinct, so they skip
  // ascending_unique.
  for (int i = 0; i < 200; ++i) years.push_back(1900.5f + static_cast<float>(i));
  for (int i = 0; i < 254; ++i) negative.push_back(-std::exp(3.0f * normal(gen)));
  grids.push_back({"normal", ascending_unique(normal_borders, 254)});
  grids.push_back({"wide", ascending_unique(wide, 254)});
  grids.push_back({"clustered", ascending_unique(clustered, 254)});
  grids.push_back({"years", years});
  grids.push_back({"negative", ascending_unique(negative, 254)});
  for (const auto& [name, borders] : grids) {
    // Running with missing bin 7 as well as 0 shows that NaN follows the grid's chosen missing bin
    // rather than a fixed index.
    for (const std::uint8_t missing : {std::uint8_t{0}, std::uint8_t{7}}) {
      const BorderGrid g = grid_of(borders, missing);
      auto lookup = BinLookup::build(g);
      ASSERT_TRUE(IsOk(lookup));
      ASSERT_TRUE(lookup->has_value()) << name;
      // -kNaN has the sign bit set, so both NaN signs must reach the missing bin. 1e-40 and its
      // negative are subnormal.
      std::vector<float> values = {kNaN, -kNaN, kInf, -kInf, 0.0f, -0.0f, 1e-40f, -1e-40f, 3e38f, -3e38f};
      for (const float b : borders) {
        values.insert(values.end(), {b, std::nextafter(b, kInf), std::nextafter(b, -kInf)});
      }
      for (int i = 0; i < 3000; ++i) {
        const float lo = borders.empty() ? -1.0f : borders.front();
        const float hi = borders.empty() ? 1.0f : borders.back();
        // 1.2u - 0.1 lies in [-0.1, 1.1), so these values reach 10% of the border span below the
        // lowest border and above the highest.
        values.push_back(lo + (hi - lo) * (1.2f * unit(gen) - 0.1f));
        values.push_back(std::ldexp(normal(gen), static_cast<int>(gen() % 60) - 30));
      }
      // Every second value, through the stride.
      std::vector<float> strided(2 * values.size(), -123.0f);
      // The odd slots keep -123. A lookup that ignored the stride of 2 would bin that filler and
      // disagree with the contiguous bins.
      for (std::size_t i = 0; i < values.size(); ++i) strided[2 * i] = values[i];
      std::vector<std::uint8_t> bins(values.size()), every_second(values.size());
      (*lookup)->bin(values.data(), 1, values.size(), bins.data());
      (*lookup)->bin(strided.data(), 2, values.size(), every_second.data());
      // The same lookup again, writing u32 bins that must equal the u8 ones.
      std::vector<std::uint32_t> wide(values.size());
      (*lookup)->bin(values.data(), 1, values.size(), wide.data());
      auto whole = bin_values_fast(values, g);
      ASSERT_TRUE(IsOk(whole));
      // The column holds at least kLookupRows values, the length the second test also uses for its
      // long column passed to bin_values_fast.
      ASSERT_GE(values.size(), kLookupRows);
      for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(bins[i], naive_bin(values[i], g)) << name << " value " << values[i];
        ASSERT_EQ(every_second[i], bins[i]) << name << " value " << values[i];
        ASSERT_EQ(wide[i], bins[i]) << name << " value " << values[i];
        ASSERT_EQ((*whole)[i], bins[i]) << name << " value " << values[i];
      }
    }
  }
}

TEST(BinLookup, LeavesOtherGridsToTheBisection) {
  std::vector<float> many;
  for (int i = 0; i < 255; ++i) many.push_back(static_cast<float>(i));
  // Refused grids: 255 borders, descending borders, repeated borders, an infinite border and a NaN
  // border.
  const std::vector<std::vector<float>> refused = {many, {2.0f, 1.0f}, {1.0f, 1.0f}, {0.0f, kInf}, {kNaN}};
  for (const auto& borders : refused) {
    auto lookup = BinLookup::build(grid_of(borders));
    ASSERT_TRUE(IsOk(lookup));
    EXPECT_FALSE(lookup->has_value()) << borders.size() << " borders";
  }
  // Long columns on such grids still get the bisection's bins and errors.
  const std::vector<float> above(kLookupRows, 1000.0f);
  // 1000 lies above all 255 borders, so the count gives 1 + 255 = 256, which does not fit a u8,
  // and the bisection's Internal error comes back unchanged.
  EXPECT_TRUE(IsNrError(bin_values_fast(above, grid_of(many)), ErrorKind::Internal,
                        "internal bug: bin index exceeded u8 (borders.len() > 253?)"));
  // Dropping to 254 borders (0 to 253) makes the same ascending grid acceptable, so the limit lies
  // between 254 and 255 borders.
  many.pop_back();
  auto lookup = BinLookup::build(grid_of(many));
  ASSERT_TRUE(IsOk(lookup));
  EXPECT_TRUE(lookup->has_value());
}

}  // namespace
}  // namespace norva::data::bin
