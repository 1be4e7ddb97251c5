/*
 * Tests the bisection binner, column binning and the exposure offset. bin::bin and bin::bin_values
 * put NaN in bin 0 and any other value in one plus the count of borders strictly below it. A
 * result over 255 fails with an Internal error. bin_columns checks the config, then column
 * lengths, then weights, and fits one numeric grid per column. Its result is the same under any
 * thread count, while subsamples are drawn per column position. exposure::compute_offset maps
 * positive finite exposures to their logs.
 */
#include "core/data/bin.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::data {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// k borders give n_bins of k + 2, with missing bin 0.
BorderGrid grid_of(std::vector<float> borders) {
  const auto n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  return BorderGrid{std::move(borders), n_bins, 0};
}

TEST(Bin, ValueToBin) {
  struct Case {
    std::vector<float> borders;
    float value;
    std::uint8_t bin;
  };
  // A value equal to a border stays below it: under {1.5, 2.5}, 1.5 is bin 1 and 2.5 is bin 2.
  // -0.0 equals border 0.0, so it also stays in bin 1.
  const Case cases[] = {
      {{1.5f, 2.5f}, 1.0f, 1}, {{1.5f, 2.5f}, 1.5f, 1}, {{1.5f, 2.5f}, 2.0f, 2}, {{1.5f, 2.5f}, 2.5f, 2},
      {{1.5f, 2.5f}, 3.0f, 3}, {{1.5f, 2.5f}, kNaN, 0}, {{1.5f, 2.5f}, kInf, 3}, {{1.5f, 2.5f}, -kInf, 1},
      {{}, -kInf, 1},          {{}, 7.0f, 1},           {{}, kNaN, 0},           {{2.0f}, 2.0f, 1},
      {{2.0f}, 2.5f, 2},       {{2.0f}, kNaN, 0},       {{0.0f}, -0.0f, 1},
  };
  for (const Case& c : cases) {
    const BorderGrid g = grid_of(c.borders);
    auto one = bin::bin(c.value, g);
    ASSERT_TRUE(IsOk(one));
    EXPECT_EQ(*one, c.bin) << "value " << c.value << " under " << c.borders.size() << " borders";
    auto many = bin::bin_values(std::vector<float>{c.value}, g);
    ASSERT_TRUE(IsOk(many));
    EXPECT_EQ(many->at(0), c.bin) << "value " << c.value << " under " << c.borders.size() << " borders";
  }
}

TEST(Bin, BinValuesMatchesLinearCount) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f);
  // Border counts go up to 254, where the top value needs bin 255, still within a byte.
  for (std::size_t n_borders : {0u, 1u, 2u, 3u, 7u, 64u, 253u, 254u}) {
    std::vector<float> borders;
    // Borders step by 18/254 from -9, so even the 254th, about 8.93, lies inside the value range
    // [-10, 10).
    for (std::size_t i = 0; i < n_borders; ++i) borders.push_back(-9.0f + 18.0f * static_cast<float>(i) / 254.0f);
    const BorderGrid g = grid_of(borders);
    std::vector<float> values(2000);
    for (float& v : values) v = u(gen);
    // Hit every border exactly, and the ends.
    values.insert(values.end(), borders.begin(), borders.end());
    values.insert(values.end(), {kNaN, kInf, -kInf, -0.0f});
    auto bins = bin::bin_values(values, g);
    ASSERT_TRUE(IsOk(bins));
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::size_t expected = 0;
      if (!std::isnan(values[i])) {
        expected = 1;
        // Reference count: one plus the borders strictly below the value.
        for (float b : borders) expected += values[i] > b ? 1 : 0;
      }
      ASSERT_EQ((*bins)[i], expected) << "value " << values[i] << " under " << n_borders << " borders";
    }
  }
}

TEST(Bin, RefusesBinsBeyondAByte) {
  std::vector<float> borders;
  // 255 borders, so a value above all of them would need bin 256.
  for (int i = 0; i < 255; ++i) borders.push_back(static_cast<float>(i));
  const BorderGrid g = grid_of(borders);
  const std::string text = "bin index exceeded u8 (borders.len() > 253?)";

  auto top_ok = bin::bin(253.5f, g);  // 254 borders below: bin 255
  ASSERT_TRUE(IsOk(top_ok));
  EXPECT_EQ(*top_ok, 255);
  // 254.5 is above all 255 borders, and 1 + 255 = 256 does not fit a byte.
  auto over = bin::bin(254.5f, g);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(over.error().message(), text);

  auto fine = bin::bin_values(std::vector<float>{0.5f, kNaN, 253.0f}, g);
  ASSERT_TRUE(IsOk(fine));
  EXPECT_EQ(*fine, (std::vector<std::uint8_t>{2, 0, 254}));
  // 1000 overflows, so the whole call fails with the same message even though 0.5 and 2.0 are in
  // range.
  auto stops = bin::bin_values(std::vector<float>{0.5f, 1000.0f, 2.0f}, g);
  ASSERT_FALSE(stops.ok());
  EXPECT_EQ(stops.error().message(), text);
}

BinConfig config(std::uint8_t max_bin, std::uint32_t subsample = 200000) {
  BinConfig c;
  c.max_bin = max_bin;
  c.subsample_for_binning = subsample;
  return c;
}

TEST(BinColumns, BuildsOneNumericAxisPerColumn) {
  const std::vector<std::vector<float>> cols{{1, 2, 3, kNaN}, {5, 5, kInf, 4}};
  const std::vector<float> w{1, 2, 1, 1};
  auto m = bin::bin_columns(cols, std::span<const float>(w), config(254), 9);
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(m->n_rows, 4u);
  ASSERT_EQ(m->columns.size(), 2u);
  // Column 0, {1, 2, 3, NaN}, gets borders 1.5 and 2.5, so 1, 2 and 3 land in bins 1 to 3 and NaN
  // in 0.
  EXPECT_EQ(m->grids[0].borders, (std::vector<float>{1.5f, 2.5f}));
  EXPECT_EQ(m->columns[0], (std::vector<std::uint8_t>{1, 2, 3, 0}));
  // Column 1, {5, 5, inf, 4}, gets the single border 4.5 between its finite distinct values. 4 is
  // bin 1, while 5 and inf are bin 2.
  EXPECT_EQ(m->grids[1].borders, (std::vector<float>{4.5f}));
  EXPECT_EQ(m->columns[1], (std::vector<std::uint8_t>{2, 2, 2, 1}));
  for (std::uint32_t j = 0; j < 2; ++j) {
    // Axis j is numeric over raw feature j.
    EXPECT_EQ(m->provenance[j], (AxisProvenance{FeatureId{j}, AxisKind::numeric()}));
  }

  // No columns gives zero rows and empty columns, grids and provenance.
  auto empty = bin::bin_columns({}, std::nullopt, config(254), 9);
  ASSERT_TRUE(IsOk(empty));
  EXPECT_EQ(empty->n_rows, 0u);
  EXPECT_TRUE(empty->columns.empty() && empty->grids.empty() && empty->provenance.empty());
}

TEST(BinColumns, FailuresInStepOrder) {
  const std::vector<std::vector<float>> ragged{{1, 2, 3, 4, 5}, {1, 2, 3, 4}};
  const std::vector<std::vector<float>> even{{1, 2, 3}, {4, 5, 6}};
  const std::vector<float> three{1, 1, 1};
  const std::vector<float> two{1, 1};
  const std::vector<float> negative{1, -1, 1};
  struct Case {
    const char* name;
    std::span<const std::vector<float>> columns;
    std::optional<std::span<const float>> weights;
    BinConfig cfg;
    ErrorKind kind;
    std::string message;
  };
  // Each case also carries faults for later steps, so the expected message pins which check runs
  // first. With no columns n_rows is 0, so three weights already mismatch.
  const Case cases[] = {
      {"config before lengths", ragged, std::span<const float>(two), config(1), ErrorKind::InvalidConfig,
       "max_bin must be >= 2, got 1"},
      {"lengths before weights", ragged, std::span<const float>(two), config(254), ErrorKind::ShapeMismatch,
       "feature columns have unequal lengths"},
      {"weights without columns", {}, std::span<const float>(three), config(254), ErrorKind::ShapeMismatch,
       "weight len 3 != n_rows 0"},
      {"weight count", even, std::span<const float>(two), config(254), ErrorKind::ShapeMismatch,
       "weight len 2 != n_rows 3"},
      {"grid error passes through", even, std::span<const float>(negative), config(254), ErrorKind::InvalidInput,
       "sample weights must be finite, nonnegative, and have positive total mass"},
  };
  for (const Case& c : cases) {
    auto m = bin::bin_columns(c.columns, c.weights, c.cfg, 1);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().kind(), c.kind) << c.name;
    EXPECT_EQ(m.error().message(), c.message) << c.name;
  }
}

TEST(BinColumns, SameResultForAnyPoolWidth) {
  // Long columns with ties, NaN and a subsample, so every grid path runs.
  std::mt19937 gen(21);
  std::uniform_real_distribution<float> u(0.0f, 50.0f);
  std::vector<std::vector<float>> cols(12, std::vector<float>(3000));
  for (std::size_t j = 0; j < cols.size(); ++j) {
    for (float& v : cols[j]) {
      const float x = u(gen);
      // Every third column holds floor(x/10), only 0 to 4, so it is heavily tied. The other
      // columns are about 2% NaN (one draw in 50).
      v = (j % 3 == 0) ? std::floor(x / 10.0f) : (gen() % 50 == 0 ? kNaN : x);
    }
  }
  std::vector<float> w(3000);
  // Weights run from 0 to 3, so some rows carry zero weight.
  for (float& x : w) x = static_cast<float>(gen() % 4);
  // max_bin 32, with a subsample of 500 from 3000 rows.
  const BinConfig cfg = config(32, 500);

  const auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    BinnedMatrix out;
    arena.execute([&] {
      auto m = bin::bin_columns(cols, std::span<const float>(w), cfg, 77);
      ASSERT_TRUE(m.ok()) << m.error().display();
      out = std::move(*m);
    });
    return out;
  };
  // One thread and eight must give the same bins, borders and bin counts.
  const BinnedMatrix one = run(1);
  const BinnedMatrix eight = run(8);
  EXPECT_EQ(one.columns, eight.columns);
  ASSERT_EQ(one.grids.size(), eight.grids.size());
  for (std::size_t j = 0; j < one.grids.size(); ++j) {
    EXPECT_EQ(one.grids[j].borders, eight.grids[j].borders) << "column " << j;
    EXPECT_EQ(one.grids[j].n_bins, eight.grids[j].n_bins);
  }
  // The subsample is drawn per raw column: equal columns at different
  // positions get different samples.
  std::vector<std::vector<float>> twins{cols[1], cols[1]};
  auto m = bin::bin_columns(twins, std::span<const float>(w), cfg, 77);
  ASSERT_TRUE(IsOk(m));
  // The second twin sits at position 1, as cols[1] did in the full run, so it reproduces that
  // grid. The first twin, at position 0, draws a different sample.
  EXPECT_EQ(m->grids[1].borders, one.grids[1].borders);
  EXPECT_NE(m->grids[0].borders, m->grids[1].borders);
}

TEST(ComputeOffset, LogOfPositiveExposure) {
  auto ok = exposure::compute_offset(std::vector<float>{1.0f, 2.0f, 0.25f}, 3);
  ASSERT_TRUE(IsOk(ok));
  // The expected values come from std::log and are compared exactly; log(1) is 0.
  EXPECT_EQ(*ok, (std::vector<float>{0.0f, std::log(2.0f), std::log(0.25f)}));

  auto len = exposure::compute_offset(std::vector<float>{1.0f, 1.0f}, 3);
  ASSERT_FALSE(len.ok());
  EXPECT_EQ(len.error().kind(), ErrorKind::ShapeMismatch);
  EXPECT_EQ(len.error().message(), "exposure len 2 != n_rows 3");

  // Zero, negative zero, negative, infinite and NaN exposures all fail with one shared message.
  for (float bad : {0.0f, -0.0f, -1.0f, kInf, kNaN}) {
    auto r = exposure::compute_offset(std::vector<float>{1.0f, bad}, 2);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), "exposure entries must be finite and > 0");
  }
}

}  // namespace
}  // namespace norva::data
