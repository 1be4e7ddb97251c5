// build_grid against a plain reference: every finite point sorted by a
// stable comparison sort on (value, weight) in the IEEE total order, then
// the same distinct-value, quantile, subsample and post-pass steps on the
// list of points. The fast path sorts integer keys instead; both must give
// the same borders bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/data/grid.hpp"
#include "core/util/float.hpp"

namespace norva::data {
namespace {

// Reference grid: non-finite values are dropped, unweighted rows get weight 1, and if no finite
// row has positive weight the result is an empty two-bin grid. Points are stably sorted by the
// total-order key of the value, then of the weight. Up to max_bin distinct values give midpoint
// borders. More than that go to quantiles over all points, or over a seeded subsample once there
// are more points than subsample_for_binning.
Result<BorderGrid> reference_grid(std::span<const float> column, std::optional<std::span<const float>> weights,
                                  const BinConfig& config, std::uint64_t seed, std::uint32_t raw) {
  std::vector<WeightedPoint> points;
  for (std::size_t i = 0; i < column.size(); ++i) {
    if (!std::isfinite(column[i])) continue;
    points.push_back({column[i], weights ? static_cast<double>((*weights)[i]) : 1.0});
  }
  const bool any_mass = std::any_of(points.begin(), points.end(), [](const WeightedPoint& p) { return p.weight > 0.0; });
  if (points.empty() || !any_mass) return BorderGrid{{}, 2, 0};
  std::stable_sort(points.begin(), points.end(), [](const WeightedPoint& a, const WeightedPoint& b) {
    const auto ka = util::total_order_key(a.value);
    const auto kb = util::total_order_key(b.value);
    if (ka != kb) return ka < kb;
    return util::total_order_key(a.weight) < util::total_order_key(b.weight);
  });
  std::vector<float> distinct;
  for (const WeightedPoint& p : points) {
    // == treats -0 and +0 as one value, even though the sort puts -0 first.
    if (!distinct.empty() && p.value == distinct.back()) continue;
    distinct.push_back(p.value);
    // The scan only needs to know whether the count exceeds max_bin, so it stops at max_bin + 1
    // values.
    if (distinct.size() > config.max_bin) break;
  }
  std::vector<float> borders;
  if (distinct.size() <= config.max_bin) {
    for (std::size_t i = 1; i < distinct.size(); ++i) {
      const float lo = distinct[i - 1];
      const float hi = distinct[i];
      const auto m = static_cast<float>((static_cast<double>(lo) + static_cast<double>(hi)) * 0.5);
      // The midpoint is taken in double and rounded to float; if it rounds to hi, lo is used
      // instead, so every border stays below hi. For 1.0 and the next float up, the border is 1.0.
      borders.push_back(hi > m ? m : lo);
    }
  } else if (points.size() <= config.subsample_for_binning) {
    NR_ASSIGN_OR_RETURN(borders, grid::quantile_borders(points, config.max_bin));
  } else {
    NR_ASSIGN_OR_RETURN(auto sample, grid::subsample_sorted(points, config.subsample_for_binning, seed, raw));
    const bool mass = std::any_of(sample.begin(), sample.end(), [](const WeightedPoint& p) { return p.weight > 0.0; });
    // If the sample drew only weightless points, the quantiles are taken over every point instead.
    NR_ASSIGN_OR_RETURN(borders, grid::quantile_borders(mass ? std::span<const WeightedPoint>(sample)
                                                             : std::span<const WeightedPoint>(points),
                                                        config.max_bin));
  }
  std::sort(borders.begin(), borders.end(), [](float a, float b) { return util::total_less(a, b); });
  // After the total-order sort -0 comes before +0, and == merges them, keeping -0.
  borders.erase(std::unique(borders.begin(), borders.end(), [](float a, float b) { return a == b; }), borders.end());
  // With no row minimum, borders are topped up toward max_bin; otherwise bins with too few rows
  // are merged.
  if (config.min_rows_per_bin == 0) {
    NR_ASSIGN_OR_RETURN(borders, grid::refill_borders(std::move(borders), points, config.max_bin));
  } else if (!borders.empty()) {
    borders = grid::collapse_rare_bins(points, borders, config.min_rows_per_bin);
  }
  // Two bins more than there are borders, with missing_bin 0.
  const auto n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  return BorderGrid{std::move(borders), n_bins, 0};
}

// Borders are shown as bit patterns, so -0 against +0 or different NaN payloads count as a
// mismatch; an error becomes its display text, so matching errors on both sides also compare
// equal.
std::string bits(const Result<BorderGrid>& g) {
  if (!g.ok()) return g.error().display();
  std::string out = std::to_string(g->n_bins) + ":";
  for (const float b : g->borders) out += std::to_string(std::bit_cast<std::uint32_t>(b)) + ",";
  return out;
}

TEST(GridOracle, KeySortedGridsMatchTheStableSortReference) {
  std::mt19937_64 rng(17);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Columns: continuous, few distinct values, heavy ties with signed zeros,
  // a mix of tiny and huge magnitudes, and values on a coarse lattice.
  for (int shape = 0; shape < 5; ++shape) {
    // A subsample of 500 is smaller than 900 and 6000 rows, so those sizes take the sampled path,
    // while 40 rows never do.
    for (const std::size_t n : {40u, 900u, 6000u}) {
      std::vector<float> col(n);
      for (float& v : col) {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        switch (shape) {
          case 0: v = static_cast<float>(u * 10.0 - 3.0); break;
          case 1: v = static_cast<float>(rng() % 9); break;
          case 2: v = rng() % 4 == 0 ? ((rng() & 1) != 0 ? -0.0f : 0.0f) : static_cast<float>(rng() % 700) * 0.5f; break;
          case 3: v = static_cast<float>(std::ldexp(u - 0.5, static_cast<int>(rng() % 60) - 30)); break;
          default: v = static_cast<float>(rng() % 300) - 150.0f; break;
        }
        // About one value in 50 becomes NaN and another one in 50 becomes an infinity; both kinds
        // must be dropped.
        const auto odd = rng() % 50;
        if (odd == 0) v = nan;
        if (odd == 1) v = (rng() & 1) != 0 ? inf : -inf;
      }
      std::vector<float> w(n);
      // About one weight in seven is zero; the others run from 0.25 to 3.25 in steps of 0.75.
      for (float& x : w) x = rng() % 7 == 0 ? 0.0f : static_cast<float>(rng() % 5) * 0.75f + 0.25f;
      for (const bool weighted : {false, true}) {
        for (const std::uint32_t min_rows : {0u, 7u}) {
          for (const std::uint32_t subsample : {200000u, 500u}) {
            for (const std::uint8_t max_bin : {std::uint8_t{16}, std::uint8_t{254}}) {
              BinConfig c;
              c.max_bin = max_bin;
              c.min_rows_per_bin = min_rows;
              c.subsample_for_binning = subsample;
              std::optional<std::span<const float>> wv;
              if (weighted) wv = std::span<const float>(w);
              SCOPED_TRACE("shape " + std::to_string(shape) + " n " + std::to_string(n) + " weighted " +
                           std::to_string(weighted) + " min_rows " + std::to_string(min_rows) + " subsample " +
                           std::to_string(subsample) + " max_bin " + std::to_string(max_bin));
              // Both sides get seed 9 and raw 3, so a sampled path draws the same subsample on
              // each side.
              EXPECT_EQ(bits(grid::build_grid(col, wv, c, 9, 3)), bits(reference_grid(col, wv, c, 9, 3)));
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace norva::data
