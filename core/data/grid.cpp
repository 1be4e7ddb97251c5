#include "core/data/grid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/backend/rng.hpp"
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

namespace grid {
namespace {

// The border between neighbouring values lo <= hi: their halfway point,
// unless it rounds up to hi (adjacent floats), in which case lo. A border
// therefore lies in [lo, hi) and hi always falls above it.
float midpoint_border(float lo, float hi) {
  const auto m = static_cast<float>((static_cast<double>(lo) + static_cast<double>(hi)) * 0.5);
  return hi > m ? m : lo;
}

// Points ascend by value in the IEEE total order (-0 before +0), ties by
// weight in the total order, so the order never depends on input order.
bool point_less(const WeightedPoint& a, const WeightedPoint& b) {
  const std::uint32_t ka = util::total_order_key(a.value);
  const std::uint32_t kb = util::total_order_key(b.value);
  if (ka != kb) return ka < kb;
  return util::total_order_key(a.weight) < util::total_order_key(b.weight);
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

// Number of points whose value is <= b (the sorted order agrees with the
// numeric order, -0/+0 aside, which compare equal here anyway).
std::size_t count_at_or_below(std::span<const WeightedPoint> sorted, float b) {
  return partition_index(0, sorted.size(), [&](std::size_t i) { return sorted[i].value <= b; });
}

// Partial Fisher-Yates over the identity permutation: only the first k
// positions are drawn, each from the positions not yet taken.
template <class Index>
Result<std::vector<std::size_t>> draw_sample_indices(std::size_t n, std::size_t k, backend::Pcg128& rng) {
  NR_ASSIGN_OR_RETURN(auto perm, util::try_alloc<Index>(n, "subsample permutation"));
  for (std::size_t i = 0; i < n; ++i) perm[i] = static_cast<Index>(i);
  for (std::size_t j = 0; j < k; ++j) {
    const std::uint64_t x = rng.next_u64();
    const std::size_t r = j + static_cast<std::size_t>(x % static_cast<std::uint64_t>(n - j));
    std::swap(perm[j], perm[r]);
  }
  NR_ASSIGN_OR_RETURN(auto picked, util::try_alloc<std::size_t>(k, "subsample indices"));
  for (std::size_t j = 0; j < k; ++j) picked[j] = perm[j];
  std::sort(picked.begin(), picked.end());
  return picked;
}

}  // namespace

Result<std::vector<float>> quantile_borders(std::span<const WeightedPoint> sorted, std::uint8_t max_bin) {
  const std::size_t n = sorted.size();
  const auto no_mass = [] { return NrError::invalid_input("non-positive total weight in binning subsample"); };
  if (n == 0) return no_mass();

  NR_ASSIGN_OR_RETURN(auto cum, util::try_alloc<double>(n, "quantile cumulative weights"));
  double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    acc += sorted[i].weight;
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
      borders.push_back(sorted[n - 1].value);
      continue;
    }
    if (h >= cum.size()) return NrError::internal("quantile cum");
    if (h + 1 >= sorted.size()) return NrError::internal("quantile next");
    // An exact hit splits the weight evenly between points h and h + 1.
    borders.push_back(cum[h] == target ? midpoint_border(sorted[h].value, sorted[h + 1].value) : sorted[h].value);
  }
  sort_dedup(borders);
  return borders;
}

Result<std::vector<WeightedPoint>> subsample_sorted(std::span<const WeightedPoint> sorted, std::uint32_t k,
                                                    std::uint64_t seed, std::uint32_t raw_feature) {
  const std::size_t n = sorted.size();
  const std::size_t take = std::min<std::size_t>(n, k);
  if (take == 0) return std::vector<WeightedPoint>{};

  backend::Pcg128 rng = backend::nr_rng(seed, 0, backend::kPurposeGridSubsample, raw_feature);
  auto drawn = n <= std::numeric_limits<std::uint32_t>::max() ? draw_sample_indices<std::uint32_t>(n, take, rng)
                                                               : draw_sample_indices<std::uint64_t>(n, take, rng);
  NR_ASSIGN_OR_RETURN(auto indices, std::move(drawn));

  std::vector<WeightedPoint> sample;
  NR_TRY(util::try_reserve(sample, take, "subsample points"));
  for (std::size_t idx : indices) {
    if (idx >= n) return NrError::internal("subsample index");
    sample.push_back(sorted[idx]);
  }
  return sample;
}

Result<std::vector<float>> refill_borders(std::vector<float> borders, std::span<const WeightedPoint> sorted,
                                          std::uint8_t max_bin) {
  const std::size_t target = max_bin >= 1 ? std::size_t{max_bin} - 1 : 0;
  const std::size_t n = sorted.size();
  if (borders.size() >= target || n < 2) return borders;

  // prefix[i] = weight of points [0, i).
  NR_ASSIGN_OR_RETURN(auto prefix, util::try_alloc<double>(n + 1, "refill prefix weights"));
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + sorted[i].weight;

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

  const auto value = [&](std::size_t i) { return sorted[i].value; };
  while (borders.size() < target) {
    // The heaviest segment that still holds two distinct values; ties go to
    // the lowest segment.
    std::size_t best = segments.size();
    double best_mass = 0.0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto [s, e] = segments[i];
      if (e - s < 2 || value(s) == value(e - 1)) continue;
      const double mass = prefix[e] - prefix[s];
      if (best == segments.size() || mass > best_mass) {
        best = i;
        best_mass = mass;
      }
    }
    if (best == segments.size()) break;
    const auto [s, e] = segments[best];

    // Half-mass index: the first k >= s + 1 with prefix[k] >= level, capped
    // at e - 1 so both sides keep at least one point.
    const double level = prefix[s] + (prefix[e] - prefix[s]) * 0.5;
    const std::size_t last = std::max(s + 2, e) - 1;
    const std::size_t k = partition_index(s + 1, last, [&](std::size_t i) { return prefix[i] < level; });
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

std::vector<float> collapse_rare_bins(std::span<const WeightedPoint> sorted, std::span<const float> borders,
                                      std::uint32_t min_rows_per_bin) {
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

Result<BorderGrid> build_grid(std::span<const float> column, std::optional<std::span<const float>> weights,
                              const BinConfig& config, std::uint64_t seed, std::uint32_t raw_feature) {
  NR_TRY(config.validate());
  if (weights) {
    if (weights->size() != column.size()) {
      return NrError::shape_mismatch(fmt::format("weight len {} != column len {}", weights->size(), column.size()));
    }
    const auto bad_weights = [] {
      return NrError::invalid_input("sample weights must be finite, nonnegative, and have positive total mass");
    };
    bool any_positive = false;
    for (float w : *weights) {
      if (!std::isfinite(w) || w < 0.0f) return bad_weights();  // -0.0 passes as zero
      any_positive = any_positive || w > 0.0f;
    }
    if (!any_positive) return bad_weights();
  }

  // NaN and infinite values take no part in the grid.
  std::size_t n_finite = 0;
  for (float v : column) n_finite += std::isfinite(v) ? 1 : 0;
  std::vector<WeightedPoint> points;
  NR_TRY(util::try_reserve(points, n_finite, "binning points"));
  bool any_mass = false;
  for (std::size_t i = 0; i < column.size(); ++i) {
    if (!std::isfinite(column[i])) continue;
    const double w = weights ? static_cast<double>((*weights)[i]) : 1.0;
    points.push_back({column[i], w});
    any_mass = any_mass || w > 0.0;
  }
  if (points.empty() || !any_mass) return BorderGrid{{}, 2, 0};

  std::stable_sort(points.begin(), points.end(), point_less);

  // Distinct values by ==, so -0 and +0 are one value. Listing stops once
  // there are more than max_bin of them: only the midpoint rule needs them.
  std::vector<float> distinct;
  distinct.reserve(std::size_t{config.max_bin} + 1);
  for (const WeightedPoint& p : points) {
    if (!distinct.empty() && p.value == distinct.back()) continue;
    distinct.push_back(p.value);
    if (distinct.size() > config.max_bin) break;
  }

  std::vector<float> borders;
  if (distinct.size() <= config.max_bin) {
    borders.reserve(distinct.size());
    for (std::size_t i = 1; i < distinct.size(); ++i) borders.push_back(midpoint_border(distinct[i - 1], distinct[i]));
  } else if (points.size() <= config.subsample_for_binning) {
    NR_ASSIGN_OR_RETURN(borders, quantile_borders(points, config.max_bin));
  } else {
    NR_ASSIGN_OR_RETURN(auto sample, subsample_sorted(points, config.subsample_for_binning, seed, raw_feature));
    const bool sample_has_mass =
        std::any_of(sample.begin(), sample.end(), [](const WeightedPoint& p) { return p.weight > 0.0; });
    if (sample_has_mass) {
      NR_ASSIGN_OR_RETURN(borders, quantile_borders(sample, config.max_bin));
    } else {
      NR_ASSIGN_OR_RETURN(borders, quantile_borders(points, config.max_bin));
    }
  }
  sort_dedup(borders);

  // The post-passes always see every finite row, never the sample.
  if (config.min_rows_per_bin == 0) {
    NR_ASSIGN_OR_RETURN(borders, refill_borders(std::move(borders), points, config.max_bin));
  } else if (!borders.empty()) {
    borders = collapse_rare_bins(points, borders, config.min_rows_per_bin);
  }

  if (borders.size() > std::numeric_limits<std::uint16_t>::max() - 2) return NrError::internal("n_bins exceeded u16");
  const auto n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  return BorderGrid{std::move(borders), n_bins, 0};
}

}  // namespace grid
}  // namespace norva::data
