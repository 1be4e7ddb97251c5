#pragma once
// Border grids: ascending f32 borders that cut one raw numeric column into at
// most 255 one-byte bins. Bin 0 holds missing values; any other value v falls
// into 1 + (number of borders strictly below v).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"

namespace norva::data {

/// Persisted. Every grid built here has n_bins = borders + 2.
struct BorderGrid {
  std::vector<float> borders;
  std::uint16_t n_bins = 2;
  std::uint8_t missing_bin = 0;
};

enum class BorderFamily : std::uint8_t { EqualCount, HessianWeighted };

/// The binning options of a fit; not persisted.
struct BinConfig {
  std::uint32_t subsample_for_binning = 200000;
  std::uint32_t min_rows_per_bin = 0;
  std::uint8_t max_bin = 254;
  BorderFamily border_family = BorderFamily::EqualCount;

  /// The first failing check as an invalid-configuration error.
  Status validate() const;
};

/// One finite value of a column with its weight (1.0 without weights).
struct WeightedPoint {
  float value;
  double weight;
};

/// Element-wise equality of grid lists: equal n_bins, missing_bin and
/// borders by floating comparison (-0 equals +0, NaN equals nothing).
bool grids_equal(std::span<const BorderGrid> a, std::span<const BorderGrid> b);

/// Invalid input "sample weights must be finite, nonnegative, and have
/// positive total mass" unless every weight is finite and >= 0 (-0 counts as
/// zero) and one is above zero.
Status check_sample_weights(std::span<const float> weights);

namespace grid {

/// The grid of one raw numeric column: midpoints between distinct values when
/// there are at most max_bin of them, else weighted quantiles (on a seeded
/// subsample for long columns), then topped up or thinned. NaN and infinite
/// values take no part.
Result<BorderGrid> build_grid(std::span<const float> column, std::optional<std::span<const float>> weights,
                              const BinConfig& config, std::uint64_t seed, std::uint32_t raw_feature);

/// The working buffers of a grid build: two sort keys per finite value (u32
/// without weights, u64 with) and, for long columns, the subsample's
/// positions, points and cumulative weights. A caller building many grids
/// may hand each build a set it allocated once; builds grow a set as needed.
struct GridBuffers {
  std::vector<std::uint32_t> keys32;
  std::vector<std::uint32_t> scratch32;
  std::vector<std::uint64_t> keys64;
  std::vector<std::uint64_t> scratch64;
  std::vector<std::size_t> positions;
  std::vector<WeightedPoint> sample;
  std::vector<double> cum;
};

/// build_grid in the caller's buffers.
Result<BorderGrid> build_grid(std::span<const float> column, std::optional<std::span<const float>> weights,
                              const BinConfig& config, std::uint64_t seed, std::uint32_t raw_feature,
                              GridBuffers& buffers);

/// Weighted quantile borders at j / max_bin, j = 1 .. max_bin - 1, sorted and
/// de-duplicated; fails on no points or a total weight <= 0.
Result<std::vector<float>> quantile_borders(std::span<const WeightedPoint> sorted, std::uint8_t max_bin);

/// At most k of the points, drawn by the (seed, raw_feature) stream, still in sorted order.
Result<std::vector<WeightedPoint>> subsample_sorted(std::span<const WeightedPoint> sorted, std::uint32_t k,
                                                    std::uint64_t seed, std::uint32_t raw_feature);

/// Tops the border list up to max_bin - 1 by splitting the heaviest run of
/// rows that still holds two distinct values; sorted and de-duplicated. Fails
/// only when its scratch buffer cannot be allocated.
Result<std::vector<float>> refill_borders(std::vector<float> borders, std::span<const WeightedPoint> sorted,
                                          std::uint8_t max_bin);

/// The ascending borders that leave at least min_rows_per_bin rows on each
/// side (rows counted, weights ignored).
std::vector<float> collapse_rare_bins(std::span<const WeightedPoint> sorted, std::span<const float> borders,
                                      std::uint32_t min_rows_per_bin);

}  // namespace grid
}  // namespace norva::data
