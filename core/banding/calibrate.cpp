/*
 * Turns per-table loss/cells frontiers into chosen levels at a price, and searches for the price
 * that meets an MSE budget. select_states picks each frontier's cheapest point, then raises
 * sub-table levels along the lattice; calibrate_price calls it repeatedly through try_price and
 * scores each selection with fidelity.combined_mse.
 */
#include "core/banding/calibrate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/banding/ix.hpp"

namespace norva::banding {

Result<Selection> select_states(const SelectionContext& ctx, double price) {
  Selection out;
  for (const Frontier& f : ctx.frontiers) {
    // An empty frontier gives an empty state so that states stay aligned with the frontier index.
    if (f.empty()) {
      out.states.emplace_back();
      out.at_last.push_back(false);
      continue;
    }
    std::size_t best = 0;
    double best_value = f[0].cells * price + f[0].loss;
    for (std::size_t i = 1; i < f.size(); ++i) {
      const double v = f[i].cells * price + f[i].loss;
      // Strict comparison keeps the earliest point on ties. Example at price 2: (cells 4, loss 10)
      // scores 18, (cells 1, loss 17) scores 19, so the first wins.
      if (v < best_value) {
        best = i;
        best_value = v;
      }
    }
    out.states.push_back(f[best].levels);
    out.at_last.push_back(best + 1 == f.size());
  }

  const std::size_t n = ctx.inters.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Wider tables come first so that a table's levels are already final before it passes them down;
  // the stable sort keeps input order among tables of equal width.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return ctx.inters[a].axes.size() > ctx.inters[b].axes.size();
  });
  for (const std::size_t t : order) {
    if (t >= ctx.inters.size()) return index_error("table");
    if (t >= out.states.size()) return index_error("state");
    if (t >= ctx.subs.size()) return index_error("sub tables");
    // A copy, so t's levels are read as they stood even when a sub-table index equals t.
    const std::vector<std::uint8_t> mine = out.states[t];
    const std::vector<std::uint64_t>& axes_t = ctx.inters[t].axes;
    for (const std::uint64_t s : ctx.subs[t]) {
      if (s >= ctx.inters.size()) return index_error("table");
      if (s >= out.states.size()) return index_error("state");
      const std::vector<std::uint64_t>& axes_s = ctx.inters[s].axes;
      std::vector<std::uint8_t>& theirs = out.states[s];
      for (std::size_t u = 0; u < axes_s.size(); ++u) {
        const auto it = std::find(axes_t.begin(), axes_t.end(), axes_s[u]);
        if (it == axes_t.end()) continue;
        const auto k = static_cast<std::size_t>(it - axes_t.begin());
        if (k >= mine.size() || u >= theirs.size()) return index_error("state axis");
        // Levels are only ever raised, never lowered.
        theirs[u] = std::max(theirs[u], mine[k]);
      }
    }
  }
  return out;
}

Result<std::optional<Calibration>> calibrate_price(const SelectionContext& ctx, const Fidelity& fidelity,
                                                   double budget) {
  double s_max = 0.0;
  for (const Frontier& f : ctx.frontiers) {
    for (std::size_t i = 1; i < f.size(); ++i) {
      // Loss drop per added cell, with the cell gap floored at 1; NaN slopes, such as from
      // infinite losses, are skipped.
      const double slope = (f[i - 1].loss - f[i].loss) / std::max(f[i].cells - f[i - 1].cells, 1.0);
      if (!std::isnan(slope)) s_max = std::max(s_max, slope);
    }
  }
  // The floor keeps lo and hi positive, so the geometric midpoint and the ratio hi / lo stay
  // defined.
  s_max = std::max(s_max, std::numeric_limits<double>::min());

  auto try_price = [&](double price) -> Result<std::pair<Selection, double>> {
    NR_ASSIGN_OR_RETURN(Selection sel, select_states(ctx, price));
    NR_ASSIGN_OR_RETURN(const double mse, fidelity.combined_mse(sel.states));
    return std::pair{std::move(sel), mse};
  };

  double lo = 1e-12 * s_max;
  NR_ASSIGN_OR_RETURN(auto at_lo, try_price(lo));
  // If even a near-zero price misses the budget, no price can meet it and none is returned.
  if (at_lo.second > budget) return std::optional<Calibration>{};
  double hi = 2.0 * s_max;
  NR_ASSIGN_OR_RETURN(auto at_hi, try_price(hi));
  if (at_hi.second <= budget) {
    return std::optional<Calibration>{Calibration{std::move(at_hi.first), at_hi.second, hi, 2}};
  }
  std::uint32_t rounds = 2;
  Calibration best{std::move(at_lo.first), at_lo.second, lo, 0};
  for (;;) {
    // Geometric bisection: with lo = 1e-6 and hi = 1, mid = 1e-3.
    const double mid = std::sqrt(lo * hi);
    NR_ASSIGN_OR_RETURN(auto at_mid, try_price(mid));
    ++rounds;
    if (at_mid.second <= budget) {
      lo = mid;
      best.selection = std::move(at_mid.first);
      best.mse = at_mid.second;
    } else {
      hi = mid;
    }
    // rounds counts the two end probes, so at most 24 midpoints are tried.
    if (hi / lo < 1.05 || rounds == 26) break;
  }
  // The reported price is lo, the largest price found to meet the budget; best.selection matches
  // it.
  best.price = lo;
  best.rounds = rounds;
  return std::optional<Calibration>{std::move(best)};
}

}  // namespace norva::banding
