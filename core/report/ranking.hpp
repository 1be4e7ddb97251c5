#pragma once
// Ranking report: how well a predicted rate orders rows against their actual
// rate under a mass. Rows are grouped by key under the IEEE total order, the
// groups give the Lorenz curve (highest keys first) with its Gini, and
// equal-mass lift bands over the predicted rate.
//
//   kept rows ──sort by (key, row)──> groups g_1 < g_2 < ... < g_n
//                                        │
//      Lorenz: walk g_n ... g_1, point += (mass / M, actual_pos / P)
//      lift:   group -> band holding the midpoint of its mass, never split
//
// Only the sorts run on the worker pool; the comparator is a total order with
// the row index breaking ties, so nothing depends on the number of threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error/error.hpp"

namespace norva::report {

/// The kept rows sharing one key value (bit for bit).
struct Group {
  double key = 0.0;
  std::uint64_t rows = 0;
  double mass = 0.0;
  double actual = 0.0;      // sum of mass × actual rate
  double actual_pos = 0.0;  // sum of mass × max(actual rate, 0)
  double predicted = 0.0;   // sum of mass × predicted rate
  double variance = 0.0;    // sum of the per-row variance
};

/// One equal-mass band of consecutive predicted rates.
struct LiftBand {
  std::uint64_t rows = 0;
  double mass = 0.0;
  double actual = 0.0;
  double predicted = 0.0;
  double rate_min = 0.0;
  double rate_max = 0.0;
  double variance = 0.0;
};

struct RankingReport {
  std::uint64_t rows = 0;
  double gini = 0.0;
  double gini_perfect = 0.0;
  std::vector<LiftBand> lift;
  std::vector<double> lorenz;
};

/// The Lorenz curve of a grouping: one (mass share, positive-actual share)
/// point per group, highest keys first, and its Gini.
struct Lorenz {
  double gini = 0.0;
  std::vector<std::pair<double, double>> points;
};

/// Groups of the kept rows by `key` in ascending total order; ties between
/// rows go to the lower row index. `variance` empty means 0 for every row.
Result<std::vector<Group>> groups(std::span<const std::size_t> kept, std::span<const double> key,
                                  std::span<const double> rate, std::span<const double> y_rate,
                                  std::span<const double> mass, std::optional<std::span<const double>> variance);

/// The Lorenz curve of `groups`, or nothing when there are no groups or no
/// positive mass or positive actual.
Result<std::optional<Lorenz>> lorenz(std::span<const Group> groups);

/// The most Lorenz samples a report takes: a million samples (8 MB) resolve
/// the curve far below any share a reader can see, and the list is allocated
/// at its full length, so a larger count is refused before anything is built.
inline constexpr std::size_t kMaxLorenzPoints = 1'000'000;

/// The ranking report of predicted `rate` against `y_rate` under `mass`.
/// `points` above kMaxLorenzPoints is invalid input naming `points`.
Result<RankingReport> ranking(std::span<const double> rate, std::span<const double> y_rate,
                              std::span<const double> mass, std::optional<std::span<const double>> variance,
                              std::size_t bands, std::size_t points);

}  // namespace norva::report
