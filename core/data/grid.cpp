#include "core/data/grid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/backend/rng.hpp"
#include "core/data/key_sort.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"

namespace norva::data {

Status BinConfig::validate() const {
  if (max_bin < 2) return NrError::invalid_config(fmt::format("max_bin must be >= 2, got {}", unsigned{max_bin}));
  if (max_bin == 255) {
    return NrError::invalid_config(fmt::format("max_bin must be <= 254, got {}", unsigned{max_bin}));
  }
  if (subsample_for_binning == 0) return NrError::invalid_config("subsample_for_binning must be > 0");
  if (border_family == BorderFamily::HessianWeighted) {
    return NrError::invalid_config(
        "BorderFamily::HessianWeighted is a v1.5 fork (§03.11); v1 supports only EqualCount");
  }
  return {};
}

Status check_sample_weights(std::span<const float> weights) {
  // Branch-free over the rows: the common case passes.
  bool all_valid = true;
  bool any_positive = false;
  for (const float w : weights) {
    all_valid &= util::finite_nonneg(w);  // -0 passes and counts as zero
    any_positive |= w > 0.0f;
  }
  if (all_valid && any_positive) return {};
  return NrError::invalid_input("sample weights must be finite, nonnegative, and have positive total mass");
}

namespace grid {
namespace {

// The border between neighbouring values lo <= hi: their halfway point,
// unless it rounds up to hi (adjacent floats), in which case lo. A border
// therefore lies in [lo, hi) and hi always falls above it.
float midpoint_border(float lo, float hi) {
  const auto m = static_cast<float>((static_cast<double>(lo) + static_cast<double>(hi)) * 0.5);
  return hi > m ? m : lo;
}

// Ascending in the total order, then consecutive borders equal as numbers
// collapse onto the first (so -0 and +0 never both survive).
void sort_dedup(std::vector<float>& borders) {
  std::sort(borders.begin(), borders.end(), [](float a, float b) { return util::total_less(a, b); });
  borders.erase(std::unique(borders.begin(), borders.end(), [](float a, float b) { return a == b; }),
                borders.end());
}

// First index in [lo, hi) whose element fails `pred`, for a range on which
// `pred` holds on a prefix. Stays inside [lo, hi] whatever `pred` does.
template <class Pred>
std::size_t partition_index(std::size_t lo, std::size_t hi, Pred pred) {
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (pred(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Read access to sorted points, either a list of points or the sorted keys
// of a column (core/data/key_sort.hpp), which spare the 16-byte points.
struct PointList {
  std::span<const WeightedPoint> p;
  static constexpr bool kUnitWeights = false;
  std::size_t size() const { return p.size(); }
  float value(std::size_t i) const { return p[i].value; }
  double weight(std::size_t i) const { return p[i].weight; }
};

template <class K>
struct KeyList {
  std::span<const K> k;
  // u32 keys carry no weight: every weight is 1.
  static constexpr bool kUnitWeights = sizeof(K) == 4;
  std::size_t size() const { return k.size(); }
  float value(std::size_t i) const { return keys::value_of_key(static_cast<std::uint32_t>(k[i] >> (kUnitWeights ? 0 : 32))); }
  double weight(std::size_t i) const {
    if constexpr (kUnitWeights) {
      return 1.0;
    } else {
      return static_cast<double>(keys::value_of_key(static_cast<std::uint32_t>(k[i])));
    }
  }
  WeightedPoint point(std::size_t i) const { return {value(i), weight(i)}; }
};

// Number of points whose value is <= b (the sorted order agrees with the
// numeric order, -0/+0 aside, which compare equal here anyway).
template <class Points>
std::size_t count_at_or_below(const Points& sorted, float b) {
  return partition_index(0, sorted.size(), [&](std::size_t i) { return sorted.value(i) <= b; });
}

// Partial Fisher-Yates over the identity permutation: only the first k
// positions are drawn, each from the positions not yet taken. `perm` and
// `marked` are working buffers (their contents are overwritten); Index is
// wide enough for n.
template <class Index, class Mark>
Status draw_sample_indices(std::size_t n, std::size_t k, backend::Pcg128& rng, std::vector<Index>& perm,
                           std::vector<Mark>& marked, std::vector<std::size_t>& picked) {
  NR_TRY(util::try_resize(perm, n, "subsample permutation"));
  for (std::size_t i = 0; i < n; ++i) perm[i] = static_cast<Index>(i);
  for (std::size_t j = 0; j < k; ++j) {
    const std::uint64_t x = rng.next_u64();
    const std::size_t r = j + static_cast<std::size_t>(x % static_cast<std::uint64_t>(n - j));
    std::swap(perm[j], perm[r]);
  }
  // The drawn positions in ascending order, by marking them and reading the
  // marks in order (a linear pass instead of a sort of k indices).
  NR_TRY(util::try_resize(marked, n, "subsample marks"));
  std::fill(marked.begin(), marked.end(), Mark{0});
  for (std::size_t j = 0; j < k; ++j) marked[perm[j]] = 1;
  NR_TRY(util::try_resize(picked, k, "subsample indices"));
  std::size_t at = 0;
  // Exactly k positions are marked, so the loop ends inside [0, n).
  for (std::size_t i = 0; at < k; ++i) {
    picked[at] = i;
    at += static_cast<std::size_t>(marked[i]);
  }
  return {};
}

template <class Points>
Result<std::vector<float>> quantile_borders_of(const Points& sorted, std::uint8_t max_bin, std::vector<double>& cum) {
  const std::size_t n = sorted.size();
  const auto no_mass = [] { return NrError::invalid_input("non-positive total weight in binning subsample"); };
  if (n == 0) return no_mass();

  NR_TRY(util::try_resize(cum, n, "quantile cumulative weights"));
  double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    acc += sorted.weight(i);
    cum[i] = acc;
  }
  const double total = cum[n - 1];
  if (!(total > 0.0)) return no_mass();

  std::vector<float> borders;
  NR_TRY(util::try_reserve(borders, max_bin, "quantile borders"));
  for (unsigned j = 1; j < max_bin; ++j) {
    const double target = static_cast<double>(j) / static_cast<double>(max_bin) * total;
    // h = number of cumulative weights strictly below the target.
    const std::size_t h = partition_index(0, n, [&](std::size_t i) { return cum[i] < target; });
    if (h + 1 >= n) {
      borders.push_back(sorted.value(n - 1));
      continue;
    }
    if (h >= cum.size()) return NrError::internal("quantile cum");
    if (h + 1 >= sorted.size()) return NrError::internal("quantile next");
    // An exact hit splits the weight evenly between points h and h + 1.
    borders.push_back(cum[h] == target ? midpoint_border(sorted.value(h), sorted.value(h + 1)) : sorted.value(h));
  }
  sort_dedup(borders);
  return borders;
}

// The ascending positions of the subsample of min(n, k) of n sorted points;
// they depend only on n, k, the seed and the feature, not on the values.
// `perm` and `marked` are working buffers; a narrow `perm` is used only when
// its entries can hold every position.
template <class Index, class Mark>
Status sample_positions(std::size_t n, std::uint32_t k, std::uint64_t seed, std::uint32_t raw_feature,
                        std::vector<Index>& perm, std::vector<Mark>& marked, std::vector<std::size_t>& out) {
  const std::size_t take = std::min<std::size_t>(n, k);
  out.clear();
  if (take == 0) return {};
  backend::Pcg128 rng = backend::nr_rng(seed, 0, backend::kPurposeGridSubsample, raw_feature);
  if (n - 1 <= std::numeric_limits<Index>::max()) return draw_sample_indices(n, take, rng, perm, marked, out);
  std::vector<std::uint64_t> wide;
  return draw_sample_indices(n, take, rng, wide, marked, out);
}

// The points at `indices` (ascending positions, see sample_positions).
template <class Points>
Status points_at(const Points& sorted, std::span<const std::size_t> indices, std::vector<WeightedPoint>& sample) {
  const std::size_t n = sorted.size();
  const std::size_t take = indices.size();
  sample.clear();
  NR_TRY(util::try_reserve(sample, take, "subsample points"));
  for (std::size_t idx : indices) {
    if (idx >= n) return NrError::internal("subsample index");
    sample.push_back({sorted.value(idx), sorted.weight(idx)});
  }
  return {};
}

template <class Points>
Result<std::vector<float>> refill_of(std::vector<float> borders, const Points& sorted, std::uint8_t max_bin) {
  const std::size_t target = max_bin >= 1 ? std::size_t{max_bin} - 1 : 0;
  const std::size_t n = sorted.size();
  if (borders.size() >= target || n < 2) return borders;

  // prefix(i) = weight of points [0, i); with unit weights the running sum
  // is exactly i, so no table is needed.
  std::vector<double> prefix_table;
  if constexpr (!Points::kUnitWeights) {
    NR_ASSIGN_OR_RETURN(prefix_table, util::try_alloc<double>(n + 1, "refill prefix weights"));
    for (std::size_t i = 0; i < n; ++i) prefix_table[i + 1] = prefix_table[i] + sorted.weight(i);
  }
  const auto prefix = [&](std::size_t i) {
    if constexpr (Points::kUnitWeights) {
      return static_cast<double>(i);
    } else {
      return prefix_table[i];
    }
  };

  // The borders cut the points into segments [s, e) of point indices.
  std::vector<std::size_t> cuts;
  cuts.reserve(borders.size() + 2);
  cuts.push_back(0);
  for (float b : borders) cuts.push_back(count_at_or_below(sorted, b));
  cuts.push_back(n);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<std::pair<std::size_t, std::size_t>> segments;
  segments.reserve(target + 1);
  for (std::size_t i = 1; i < cuts.size(); ++i) segments.emplace_back(cuts[i - 1], cuts[i]);

  const auto value = [&](std::size_t i) { return sorted.value(i); };
  while (borders.size() < target) {
    // The heaviest segment that still holds two distinct values; ties go to
    // the lowest segment.
    std::size_t best = segments.size();
    double best_mass = 0.0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto [s, e] = segments[i];
      if (e - s < 2 || value(s) == value(e - 1)) continue;
      const double mass = prefix(e) - prefix(s);
      if (best == segments.size() || mass > best_mass) {
        best = i;
        best_mass = mass;
      }
    }
    if (best == segments.size()) break;
    const auto [s, e] = segments[best];

    // Half-mass index: the first k >= s + 1 with prefix[k] >= level, capped
    // at e - 1 so both sides keep at least one point.
    const double level = prefix(s) + (prefix(e) - prefix(s)) * 0.5;
    const std::size_t last = std::max(s + 2, e) - 1;
    const std::size_t k = partition_index(s + 1, last, [&](std::size_t i) { return prefix(i) < level; });
    const std::size_t m = std::min(k, e - 1);

    // Nearest value change to m. Runs of equal values are contiguous, so the
    // nearest change at or above m is where the run of value(m - 1) ends, and
    // the nearest at or below m is where the run of value(m) starts. At equal
    // distance the upper change wins.
    const float below = value(m - 1);
    const std::size_t up = partition_index(m, e, [&](std::size_t i) { return value(i) <= below; });
    const float at = value(m);
    const std::size_t down = partition_index(s, m, [&](std::size_t i) { return value(i) < at; });
    const bool has_up = up < e;
    const bool has_down = down > s;
    std::size_t split = 0;
    if (has_up && (!has_down || up - m <= m - down)) {
      split = up;
    } else if (has_down) {
      split = down;
    } else {
      break;
    }

    borders.push_back(midpoint_border(value(split - 1), value(split)));
    segments[best] = {s, split};
    segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(best) + 1, {split, e});
  }
  sort_dedup(borders);
  return borders;
}

template <class Points>
std::vector<float> collapse_of(const Points& sorted, std::span<const float> borders, std::uint32_t min_rows_per_bin) {
  // Rows are counted, not weighed: a border must leave at least
  // min_rows_per_bin rows on each side, the left side counted from the last
  // kept border.
  std::vector<float> kept;
  kept.reserve(borders.size());
  const std::size_t n = sorted.size();
  std::size_t prev_at_or_below = 0;
  std::size_t left = 0;
  for (float b : borders) {
    const std::size_t at_or_below = std::max(count_at_or_below(sorted, b), prev_at_or_below);
    left += at_or_below - prev_at_or_below;
    const std::size_t right = n - at_or_below;
    if (left >= min_rows_per_bin && right >= min_rows_per_bin) {
      kept.push_back(b);
      left = 0;
    }
    prev_at_or_below = at_or_below;
  }
  return kept;
}

}  // namespace

Result<std::vector<float>> quantile_borders(std::span<const WeightedPoint> sorted, std::uint8_t max_bin) {
  std::vector<double> cum;
  return quantile_borders_of(PointList{sorted}, max_bin, cum);
}

Result<std::vector<WeightedPoint>> subsample_sorted(std::span<const WeightedPoint> sorted, std::uint32_t k,
                                                    std::uint64_t seed, std::uint32_t raw_feature) {
  std::vector<std::uint32_t> perm;
  std::vector<std::uint8_t> marked;
  std::vector<std::size_t> indices;
  NR_TRY(sample_positions(sorted.size(), k, seed, raw_feature, perm, marked, indices));
  std::vector<WeightedPoint> sample;
  NR_TRY(points_at(PointList{sorted}, indices, sample));
  return sample;
}

Result<std::vector<float>> refill_borders(std::vector<float> borders, std::span<const WeightedPoint> sorted,
                                          std::uint8_t max_bin) {
  return refill_of(std::move(borders), PointList{sorted}, max_bin);
}

std::vector<float> collapse_rare_bins(std::span<const WeightedPoint> sorted, std::span<const float> borders,
                                      std::uint32_t min_rows_per_bin) {
  return collapse_of(PointList{sorted}, borders, min_rows_per_bin);
}

namespace {

// The borders of a column's sorted finite points with some positive weight.
// `drawn` holds the subsample's positions when the caller drew them already.
template <class Points>
Result<std::vector<float>> borders_of_sorted(const Points& points, const BinConfig& config, std::uint64_t seed,
                                             std::uint32_t raw_feature, bool drawn, GridBuffers& buf) {
  // Distinct values by ==, so -0 and +0 are one value. Listing stops once
  // there are more than max_bin of them: only the midpoint rule needs them.
  std::vector<float> distinct;
  distinct.reserve(std::size_t{config.max_bin} + 1);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const float v = points.value(i);
    if (!distinct.empty() && v == distinct.back()) continue;
    distinct.push_back(v);
    if (distinct.size() > config.max_bin) break;
  }

  std::vector<float> borders;
  if (distinct.size() <= config.max_bin) {
    borders.reserve(distinct.size());
    for (std::size_t i = 1; i < distinct.size(); ++i) borders.push_back(midpoint_border(distinct[i - 1], distinct[i]));
  } else if (points.size() <= config.subsample_for_binning) {
    NR_ASSIGN_OR_RETURN(borders, quantile_borders_of(points, config.max_bin, buf.cum));
  } else {
    if (!drawn) {
      std::vector<std::uint32_t> perm;
      std::vector<std::uint8_t> marked;
      NR_TRY(sample_positions(points.size(), config.subsample_for_binning, seed, raw_feature, perm, marked,
                              buf.positions));
    }
    NR_TRY(points_at(points, buf.positions, buf.sample));
    const std::vector<WeightedPoint>& sample = buf.sample;
    const bool sample_has_mass =
        std::any_of(sample.begin(), sample.end(), [](const WeightedPoint& p) { return p.weight > 0.0; });
    if (sample_has_mass) {
      NR_ASSIGN_OR_RETURN(borders, quantile_borders_of(PointList{sample}, config.max_bin, buf.cum));
    } else {
      NR_ASSIGN_OR_RETURN(borders, quantile_borders_of(points, config.max_bin, buf.cum));
    }
  }
  sort_dedup(borders);

  // The post-passes always see every finite row, never the sample.
  if (config.min_rows_per_bin == 0) {
    NR_ASSIGN_OR_RETURN(borders, refill_of(std::move(borders), points, config.max_bin));
  } else if (!borders.empty()) {
    borders = collapse_of(points, borders, config.min_rows_per_bin);
  }
  return borders;
}

// The finite points of a column as sorted keys (core/data/key_sort.hpp), and
// their borders; no borders when no point has a positive weight (the second
// value is then false).
template <class K>
Result<std::pair<std::vector<float>, bool>> borders_by_keys(std::span<const float> column,
                                                            std::optional<std::span<const float>> weights,
                                                            std::size_t n_finite, const BinConfig& config,
                                                            std::uint64_t seed, std::uint32_t raw_feature,
                                                            std::vector<K>& sorted, std::vector<K>& scratch,
                                                            GridBuffers& buf) {
  // A long column's subsample positions are drawn first, in the two buffers
  // the sort uses next (the permutation in the scratch, the marks in the
  // keys), so that a column never holds more than two entries per point.
  const bool draw_first = n_finite > config.subsample_for_binning;
  if (draw_first) {
    NR_TRY(sample_positions(n_finite, config.subsample_for_binning, seed, raw_feature, scratch, sorted, buf.positions));
  }
  NR_TRY(util::try_resize(sorted, n_finite, "binning points"));
  bool any_mass = false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < column.size(); ++i) {
    const float v = column[i];
    if (!std::isfinite(v)) continue;
    if constexpr (sizeof(K) == 4) {
      sorted[at++] = util::total_order_key(v);
      any_mass = true;
    } else {
      const float w = (*weights)[i];
      sorted[at++] = (std::uint64_t{util::total_order_key(v)} << 32) | util::total_order_key(w);
      any_mass = any_mass || w > 0.0f;
    }
  }
  if (at == 0 || !any_mass) return std::pair<std::vector<float>, bool>({}, false);
  NR_TRY(util::try_resize(scratch, n_finite, "binning sort scratch"));
  keys::radix_sort(std::span<K>(sorted.data(), n_finite), std::span<K>(scratch.data(), n_finite));
  const std::span<const K> keys(sorted.data(), n_finite);
  NR_ASSIGN_OR_RETURN(std::vector<float> borders,
                      borders_of_sorted(KeyList<K>{keys}, config, seed, raw_feature, draw_first, buf));
  return std::pair<std::vector<float>, bool>(std::move(borders), true);
}

}  // namespace

Result<BorderGrid> build_grid(std::span<const float> column, std::optional<std::span<const float>> weights,
                              const BinConfig& config, std::uint64_t seed, std::uint32_t raw_feature) {
  GridBuffers buffers;
  return build_grid(column, weights, config, seed, raw_feature, buffers);
}

Result<BorderGrid> build_grid(std::span<const float> column, std::optional<std::span<const float>> weights,
                              const BinConfig& config, std::uint64_t seed, std::uint32_t raw_feature,
                              GridBuffers& buffers) {
  NR_TRY(config.validate());
  if (weights) {
    if (weights->size() != column.size()) {
      return NrError::shape_mismatch(fmt::format("weight len {} != column len {}", weights->size(), column.size()));
    }
    NR_TRY(check_sample_weights(*weights));
  }

  // NaN and infinite values take no part in the grid.
  std::size_t n_finite = 0;
  for (float v : column) n_finite += std::isfinite(v) ? 1 : 0;
  auto found = weights ? borders_by_keys(column, weights, n_finite, config, seed, raw_feature, buffers.keys64,
                                         buffers.scratch64, buffers)
                       : borders_by_keys(column, weights, n_finite, config, seed, raw_feature, buffers.keys32,
                                         buffers.scratch32, buffers);
  NR_ASSIGN_OR_RETURN(auto result, std::move(found));
  if (!result.second) return BorderGrid{{}, 2, 0};
  std::vector<float> borders = std::move(result.first);

  if (borders.size() > std::numeric_limits<std::uint16_t>::max() - 2) return NrError::internal("n_bins exceeded u16");
  const auto n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  return BorderGrid{std::move(borders), n_bins, 0};
}

}  // namespace grid
}  // namespace norva::data
