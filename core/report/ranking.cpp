/*
 * Builds the ranking report from rows of finite rate, finite actual rate and positive mass.
 * ranking groups these rows twice: by predicted rate for the Gini, the sampled Lorenz curve and
 * the lift bands, and by actual rate for the Gini of the best possible ordering. groups sorts (key
 * bits, row) pairs and merges runs of equal bits. lorenz walks the groups from the highest key
 * down; sample_curve interpolates that curve at evenly spaced mass shares. lift_bands places whole
 * groups into bands by the midpoint of their mass.
 */
#include "core/report/ranking.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/parallel.hpp"

namespace norva::report {

namespace {

// A kept row under its key: equal keys are equal bit for bit, and the row
// index makes the order total, so the parallel sort is deterministic.
struct Keyed {
  std::uint64_t key;
  std::size_t row;
  // Because the key is compared bit for bit, -0.0 and +0.0 rates form separate groups.
  friend bool operator<(const Keyed& a, const Keyed& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; }
};

// The curve sampled at `points` evenly spaced mass shares t_k = k / max(P' - 1, 1),
// linearly between its points, from (0, 0); past the last point its height.
Result<std::vector<double>> sample_curve(std::span<const std::pair<double, double>> curve, std::size_t points) {
  std::vector<double> out;
  if (points == 0 || curve.empty()) return out;
  NR_TRY(util::try_reserve(out, points, "lorenz"));
  // Example: points = 3 samples t = 0, 0.5, 1. points = 1 divides by 1 and samples only t = 0.
  const double d = static_cast<double>(std::max<std::size_t>(points - 1, 1));
  std::pair<double, double> prev{0.0, 0.0};
  std::size_t cur = 0;
  bool exhausted = false;
  for (std::size_t k = 0; k < points; ++k) {
    const double t = static_cast<double>(k) / d;
    // Moves `cur` to the first curve point whose mass share is at least t, keeping the one before
    // it in `prev`. Once t passes the last point, `exhausted` stays set.
    while (!exhausted && t > curve[cur].first) {
      if (cur + 1 < curve.size()) {
        prev = curve[cur];
        ++cur;
      } else {
        exhausted = true;
      }
    }
    const auto [xc, yc] = curve[cur];
    if (exhausted) {
      out.push_back(yc);
    } else if (xc > prev.first) {
      // Example: prev (0, 0), cur (0.4, 0.6), t = 0.2 gives 0.3. At t = 0 this yields 0, since the
      // first point's share is positive.
      out.push_back((t - prev.first) * (yc - prev.second) / (xc - prev.first) + prev.second);
    } else {
      // A segment of zero width takes its end height instead of dividing by zero.
      out.push_back(yc);
    }
  }
  return out;
}

// Equal-mass bands of the groups: a group goes whole into the band holding the
// midpoint of its mass on the cumulative mass scale.
Result<std::vector<LiftBand>> lift_bands(std::span<const Group> gs, std::size_t bands) {
  std::vector<LiftBand> out;
  if (gs.empty()) return out;
  double total = 0.0;
  for (const Group& g : gs) total += g.mass;
  const std::uint64_t last = bands == 0 ? 0 : bands - 1;
  double cumulative = 0.0;
  std::uint64_t prev_band = 0;
  for (const Group& g : gs) {
    std::uint64_t band = 0;
    if (total > 0.0) {
      // Example: bands = 4, total 10, a group of mass 3 after cumulative mass 2 has midpoint 3.5,
      // and 3.5 / 10 × 4 = 1.4 gives band 1. Groups arrive in ascending key order, so the band
      // numbers never fall. A band that no midpoint lands in produces no entry, so the list may be
      // shorter than `bands`. With bands = 0 every group goes to band 0.
      band = util::saturating_cast<std::uint64_t>((g.mass * 0.5 + cumulative) / total * static_cast<double>(bands));
      band = std::min(band, last);
    }
    if (!out.empty() && band == prev_band) {
      LiftBand& b = out.back();
      b.rows += g.rows;
      b.mass += g.mass;
      b.actual += g.actual;
      b.predicted += g.predicted;
      b.variance += g.variance;
      // Keys ascend, so the latest merged group holds the band's highest rate.
      b.rate_max = g.key;
    } else {
      NR_TRY(util::try_grow("lift", [&] {
        out.push_back(LiftBand{g.rows, g.mass, g.actual, g.predicted, g.key, g.key, g.variance});
      }));
    }
    prev_band = band;
    cumulative += g.mass;
  }
  return out;
}

}  // namespace

Result<std::vector<Group>> groups(std::span<const std::size_t> kept, std::span<const double> key,
                                  std::span<const double> rate, std::span<const double> y_rate,
                                  std::span<const double> mass, std::optional<std::span<const double>> variance) {
  // `key` is separate from `rate`, so ranking can group the same rows by predicted or by actual
  // rate while each group's sums stay the same kind.
  std::vector<Keyed> order;
  NR_TRY(util::try_grow("ranking sort", [&] {
    order.reserve(kept.size());
    for (const std::size_t r : kept) order.push_back(Keyed{util::total_order_key(key[r]), r});
  }));
  util::parallel_sort(order.begin(), order.end(), std::less<Keyed>());

  std::vector<Group> out;
  NR_TRY(util::try_grow("ranking groups", [&] {
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::size_t r = order[i].row;
      const double m = mass[r];
      const double y = y_rate[r];
      const double pred = rate[r];
      const double v = variance ? (*variance)[r] : 0.0;
      // Negative actual rates count as 0 in the Lorenz share and keep their sign in `actual`.
      const double pos = (y > 0.0 ? y : 0.0) * m;
      // Adjacent entries of equal bits merge into the last group; any other key starts a new one.
      if (i > 0 && order[i].key == order[i - 1].key) {
        Group& g = out.back();
        g.rows += 1;
        g.mass += m;
        g.actual += m * y;
        g.actual_pos += pos;
        g.predicted += m * pred;
        g.variance += v;
      } else {
        out.push_back(Group{key[r], 1, m, m * y, pos, m * pred, v});
      }
    }
  }));
  return out;
}

Result<std::optional<Lorenz>> lorenz(std::span<const Group> gs) {
  if (gs.empty()) return std::optional<Lorenz>();
  double total_mass = 0.0;
  double total_pos = 0.0;
  for (const Group& g : gs) total_mass += g.mass;
  for (const Group& g : gs) total_pos += g.actual_pos;
  // Without positive mass or positive actual, the shares below would divide by zero, so no curve
  // is returned.
  if (total_mass <= 0.0 || total_pos <= 0.0) return std::optional<Lorenz>();

  Lorenz out;
  NR_TRY(util::try_reserve(out.points, gs.size(), "lorenz"));
  // Highest keys first: the curve rises steepest when the predicted order
  // puts the largest actuals first.
  double x = 0.0;
  double y = 0.0;
  double area = 0.0;
  for (std::size_t i = gs.size(); i-- > 0;) {
    const double x_new = x + gs[i].mass / total_mass;
    const double y_new = y + gs[i].actual_pos / total_pos;
    // Trapezoid area under the curve. Example: groups (mass 0.5, all positive actual) then (mass
    // 0.5, none) give points (0.5, 1) and (1, 1), area 0.25 + 0.5 = 0.75, and Gini 2 × 0.75 − 1 =
    // 0.5.
    area = area + (y_new + y) * (x_new - x) * 0.5;
    out.points.emplace_back(x_new, y_new);
    x = x_new;
    y = y_new;
  }
  const double gini = (area + area) - 1.0;
  // A non-finite Gini is reported as 0.
  out.gini = std::isfinite(gini) ? gini : 0.0;
  return std::optional<Lorenz>(std::move(out));
}

Result<RankingReport> ranking(std::span<const double> rate, std::span<const double> y_rate,
                              std::span<const double> mass, std::optional<std::span<const double>> variance,
                              std::size_t bands, std::size_t points) {
  const std::size_t n_var = variance ? variance->size() : rate.size();
  if (rate.size() != y_rate.size() || rate.size() != mass.size() || n_var != y_rate.size()) {
    return NrError::shape_mismatch(fmt::format("ranking: {} rates, {} actual rates, {} masses, {} variances",
                                               rate.size(), y_rate.size(), mass.size(), n_var));
  }
  // Checked before any row is scanned, since sample_curve allocates the full list of `points`
  // samples.
  if (points > kMaxLorenzPoints) {
    return NrError::invalid_input(
        fmt::format("ranking: points = {} is above {}, the most Lorenz samples", points, kMaxLorenzPoints));
  }

  std::vector<std::size_t> kept;
  NR_TRY(util::try_grow("ranking rows", [&] {
    for (std::size_t r = 0; r < rate.size(); ++r) {
      // Subnormal masses count; zero, negative and non-finite masses do not.
      if (std::isfinite(rate[r]) && std::isfinite(y_rate[r]) && std::isfinite(mass[r]) && mass[r] > 0.0) {
        kept.push_back(r);
      }
    }
  }));

  RankingReport out;
  // Counts only the rows that pass the filter above.
  out.rows = kept.size();
  NR_ASSIGN_OR_RETURN(const std::vector<Group> by_rate, groups(kept, rate, rate, y_rate, mass, variance));
  NR_ASSIGN_OR_RETURN(const std::optional<Lorenz> curve, lorenz(by_rate));
  if (curve) {
    out.gini = curve->gini;
    NR_ASSIGN_OR_RETURN(out.lorenz, sample_curve(curve->points, points));
  }
  {
    // Grouping by the actual rate gives the Gini of the best possible ordering. The block frees
    // these groups before the lift bands are built.
    NR_ASSIGN_OR_RETURN(const std::vector<Group> by_actual, groups(kept, y_rate, rate, y_rate, mass, variance));
    NR_ASSIGN_OR_RETURN(const std::optional<Lorenz> perfect, lorenz(by_actual));
    if (perfect) out.gini_perfect = perfect->gini;
  }
  NR_ASSIGN_OR_RETURN(out.lift, lift_bands(by_rate, bands));
  return out;
}

}  // namespace norva::report
