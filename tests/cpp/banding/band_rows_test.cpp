#include "core/banding/band_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "core/backend/rng.hpp"

namespace norva::banding {
namespace {

using Cells = std::vector<std::vector<std::uint32_t>>;

// Expected streams come from an independent implementation of the seeding
// and the draws (checked against NumPy's PCG64 core step).
TEST(BandRng, SeedsAndDrawsBitExactly) {
  backend::Pcg128 zero = backend::pcg_from_u64(0);
  EXPECT_EQ(zero.next_u64(), 0x20ae25dad4e2bc53ull);
  EXPECT_EQ(zero.next_u64(), 0x58f938e12bbf69fbull);
  EXPECT_EQ(zero.next_u64(), 0xb5b235d60cf8e231ull);
  backend::Pcg128 g = backend::pcg_from_u64(42);
  EXPECT_EQ(g.next_u64(), 0x39fcb970a3001809ull);
  EXPECT_EQ(g.next_u64(), 0x3d3618972c55d911ull);
  EXPECT_EQ(g.next_u64(), 0xc2c5fa789a8b6a2dull);
}

struct Rows {
  Cells cells;
  std::vector<double> h, mass, target;
  BandRows view() const { return BandRows{cells, h, mass, target, 1.0, 1.0}; }
};

TEST(CheckBandRows, NamesTheFirstBadRowOfTheFirstBadList) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> h, mass, target;
    std::string want;  // empty: accepted
  };
  const std::vector<double> ok = {1.0, 0.5, 2.0};
  const std::vector<Case> cases = {
      {{1, -0.0, 0}, {0, -0.0, 1}, {-3, 0, 1e300}, ""},
      // h is a curvature: never negative, like the mass.
      {{1, 0.5, -1}, ok, ok, "invalid input: h[2] must be finite and >= 0, got -1"},
      {{1, -0.5, -1}, ok, ok, "invalid input: h[1] must be finite and >= 0, got -0.5"},
      {{kNaN, 1, 1}, ok, ok, "invalid input: h[0] must be finite and >= 0, got NaN"},
      {{1, kInf, 1}, ok, ok, "invalid input: h[1] must be finite and >= 0, got inf"},
      {ok, {1, -1, 1}, ok, "invalid input: mass[1] must be finite and >= 0, got -1"},
      {ok, ok, {1, 1, -kInf}, "invalid input: target[2] must be finite, got -inf"},
      // h is checked first, then mass, then target.
      {{1, 1, -2}, {-1, 1, 1}, {kNaN, 1, 1}, "invalid input: h[2] must be finite and >= 0, got -2"},
      {ok, {1, 1, kNaN}, {kNaN, 1, 1}, "invalid input: mass[2] must be finite and >= 0, got NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Cells cells = {std::vector<std::uint32_t>(3, 0)};
    const Status st = check_band_rows(BandRows{cells, c.h, c.mass, c.target, 1.0, 1.0});
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().display();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().display(), c.want);
    }
  }
}

TEST(BandSampleRows, ShufflesEveryRowThenDrawsPseudoCellsFromTheSameStream) {
  Rows r;
  r.cells = {std::vector<std::uint32_t>(10)};
  std::iota(r.cells[0].begin(), r.cells[0].end(), 0u);
  for (auto& c : r.cells[0]) c %= 4;
  r.h.resize(10);
  std::iota(r.h.begin(), r.h.end(), 1.0);
  r.mass = r.target = r.h;
  const std::vector<std::vector<double>> weights = {{0.25, 0.25, 0.25, 0.25}};

  const RowSample s = sample_rows(r.view(), weights, 7, 10, 3, 0.01).value();
  EXPECT_EQ(s.selection, (std::vector<std::uint64_t>{8, 4, 6, 1, 9, 3, 5, 7, 2, 0}));
  EXPECT_EQ(s.halves, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
  // Uniforms 0.7715.., 0.5138.., 0.6308.. against the cdf 0.25, 0.5, 0.75, 1.
  EXPECT_EQ(s.pseudo.cells[0], (std::vector<std::uint32_t>{3, 2, 2}));
  EXPECT_EQ(s.sel.weights[0], 9.0);
  EXPECT_EQ(s.h_all, 55.0);
  EXPECT_EQ(s.h_half[0], 9.0 + 5.0 + 7.0 + 2.0 + 10.0);
  EXPECT_EQ(s.pseudo.weights, std::vector<double>(3, 0.01 * 55.0 / 3.0));
  EXPECT_EQ(s.pseudo_weight[1], 0.01 * s.h_half[1] / 3.0);

  // A cap below the row count keeps a prefix of the same shuffle; an odd
  // count gives its extra row to half 1.
  const RowSample cut = sample_rows(r.view(), weights, 7, 5, 0, 0.01).value();
  EXPECT_EQ(cut.selection, (std::vector<std::uint64_t>{8, 4, 6, 1, 9}));
  EXPECT_EQ(cut.halves, (std::vector<std::uint8_t>{0, 0, 1, 1, 1}));
  EXPECT_TRUE(cut.pseudo.weights.empty());
  EXPECT_EQ(cut.pseudo_weight[0], 0.01 * (9.0 + 5.0));

  const RowSample none = sample_rows(Rows{{{}}, {}, {}, {}}.view(), weights, 7, 10, 0, 0.01).value();
  EXPECT_TRUE(none.selection.empty());
  EXPECT_EQ(none.h_all, 0.0);
}

TEST(AxisPositions, OrdersCategoricalLevelsByMeanTarget) {
  explain::AxisId plain{0, {1.0f, 2.0f}, 4, std::nullopt, std::nullopt};
  explain::AxisId joint{1, {}, 4, std::vector<TsEncodingId>{TsEncodingId{0}}, std::nullopt};
  explain::AxisId joint3{2, {}, 3, std::vector<TsEncodingId>{TsEncodingId{0}}, std::nullopt};
  explain::AxisId joint7{3, {}, 7, std::vector<TsEncodingId>{TsEncodingId{0}}, std::nullopt};
  const std::vector<std::optional<explain::AxisId>> templates = {plain, joint, joint3, joint7};
  const std::vector<std::uint64_t> counts = {4, 4, 3, 7};
  Rows r;
  // Feature 1: cell means 2, 1, 3. Feature 3: cell 1 mean 2, cell 2 mean 1,
  // cell 3 mean 3, cell 4 no mass (last), cell 5 mean 0, cell 6 mean 1 (tied
  // with cell 2, after it).
  r.cells = {{1, 2, 3, 1, 2, 3, 0}, {1, 2, 3, 2, 2, 3, 0}, {1, 2, 1, 2, 1, 2, 0}, {1, 2, 3, 5, 1, 3, 6}};
  r.target = {2.0, 1.0, 3.0, 0.0, 2.0, 3.0, 1.0};
  r.mass = {1, 1, 1, 1, 1, 1, 1};
  r.h = r.mass;
  const AxisPositions p = axis_positions(templates, counts, r.view()).value();
  EXPECT_EQ(p.positions[0], (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(p.positions[1], (std::vector<std::uint32_t>{0, 2, 1, 3}));
  EXPECT_EQ(p.positions[2], (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(p.positions[3], (std::vector<std::uint32_t>{0, 4, 2, 5, 6, 1, 3}));
  EXPECT_EQ(p.reordered, (std::vector<std::uint32_t>{1, 3}));
}

// NaN means (from overflowing mass × target sums) sort after every number,
// levels without mass included, in cell order among themselves; the numbers
// keep their order and their ties.
TEST(AxisPositions, NanMeansSortLastInCellOrder) {
  explain::AxisId joint{0, {}, 9, std::vector<TsEncodingId>{TsEncodingId{0}}, std::nullopt};
  const std::vector<std::optional<explain::AxisId>> templates = {joint};
  const std::vector<std::uint64_t> counts = {9};
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kBig = 1e308;
  struct Case {
    const char* name;
    std::vector<double> means;  // cells 1..8; a NaN mean comes from ±1e308 targets on 1e308 mass
    std::vector<std::uint32_t> positions;
  };
  // Cell 4 never has mass (+inf); cells 2 and 6 tie.
  const std::vector<Case> cases = {
      {"first", {kNaN, 1.0, -2.0, 0.0, 3.0, 1.0, 0.5, 2.0}, {0, 8, 3, 1, 7, 6, 4, 2, 5}},
      {"middle", {0.5, 1.0, kNaN, 0.0, 3.0, 1.0, kNaN, 2.0}, {0, 1, 2, 7, 6, 5, 3, 8, 4}},
      {"last", {0.5, 1.0, -2.0, 0.0, 3.0, 1.0, 2.0, kNaN}, {0, 2, 3, 1, 7, 6, 4, 5, 8}},
      {"all", {kNaN, kNaN, kNaN, 0.0, kNaN, kNaN, kNaN, kNaN}, {0, 2, 3, 4, 1, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    Rows r;
    r.cells = {{}};
    for (std::uint32_t x = 1; x <= 8; ++x) {
      if (x == 4) continue;
      const double mean = c.means[x - 1];
      if (std::isnan(mean)) {
        r.cells[0].insert(r.cells[0].end(), {x, x});
        r.target.insert(r.target.end(), {kBig, -kBig});
        r.mass.insert(r.mass.end(), {kBig, kBig});
      } else {
        r.cells[0].push_back(x);
        r.target.push_back(mean);
        r.mass.push_back(1.0);
      }
    }
    r.h = r.mass;
    const AxisPositions p = axis_positions(templates, counts, r.view()).value();
    EXPECT_EQ(p.positions[0], c.positions) << c.name;
  }
}

}  // namespace
}  // namespace norva::banding
