/*
 * Scores banding states of one table and walks the greedy frontier of states. evaluate pairs
 * moves_with's loss with the state's cell count. walk_frontier extends the frontier in place using
 * one BlockScratch for the whole walk. sub_tables builds the strict-subset lattice of tables by
 * their axes.
 */
#include "core/banding/frontier.hpp"

#include <algorithm>
#include <limits>

#include "core/banding/ix.hpp"

namespace norva::banding {

// Counts are multiplied in double so large grids cannot overflow an integer product. K + 2
// saturates instead of wrapping. Example: cells [10, 3] at levels with K = 3 and K = 1 give
// min(10, 5) × min(3, 3) = 15.
Result<double> state_cells(const Inter& inter, std::span<const std::uint8_t> levels) {
  double cells = 1.0;
  const std::size_t d = inter.cells.size();
  for (std::size_t i = 0; i < d; ++i) {
    // Levels must cover every merged axis of the table.
    if (i >= levels.size()) return index_error("state axis");
    NR_ASSIGN_OR_RETURN(const std::uint64_t k, level_cuts(levels[i]));
    std::uint64_t bands = 0;
    if (__builtin_add_overflow(k, 2, &bands)) bands = std::numeric_limits<std::uint64_t>::max();
    cells *= static_cast<double>(std::min(inter.cells[i], bands));
  }
  return cells;
}

namespace {

Result<FrontierPoint> evaluate(const Fidelity& fidelity, const Inter& inter, std::size_t t,
                               std::vector<std::uint8_t> levels, BlockScratch& scratch) {
  NR_ASSIGN_OR_RETURN(const std::vector<double> moves, fidelity.moves_with(t, levels, scratch));
  FrontierPoint p;
  p.loss = state_loss(moves, fidelity.selection->weights, fidelity.total_weight);
  NR_ASSIGN_OR_RETURN(p.cells, state_cells(inter, levels));
  p.levels = std::move(levels);
  return p;
}

}  // namespace

Result<bool> walk_frontier(double cap, const WalkSettings& settings, std::span<const Inter> inters,
                           const Fidelity& fidelity, std::size_t t, Frontier& frontier) {
  if (t >= inters.size()) return index_error("table");
  const Inter& inter = inters[t];
  BlockScratch scratch;
  // Only an empty frontier is seeded, so a walk stopped at the cap resumes from its last point.
  if (frontier.empty()) {
    NR_ASSIGN_OR_RETURN(FrontierPoint first,
                        evaluate(fidelity, inter, t, std::vector<std::uint8_t>(inter.axes.size(), 0), scratch));
    frontier.push_back(std::move(first));
  }
  for (;;) {
    const FrontierPoint& last = frontier.back();
    // Tolerance is checked before the cap, so a state that is good enough ends the walk as
    // complete even when it exceeds the cap.
    if (last.loss <= settings.step_tolerance) return true;
    if (last.cells > cap) return false;
    std::optional<FrontierPoint> kept;
    double kept_gain = 0.0;
    const std::size_t n = std::min(last.levels.size(), inter.cells.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t level = last.levels[i];
      if (level + 1 >= settings.level_limit) continue;
      NR_ASSIGN_OR_RETURN(const std::uint64_t k, level_cuts(level));
      // Once the cut count reaches the cell count, a raise adds no bands, so that axis is skipped.
      if (k >= inter.cells[i]) continue;
      std::vector<std::uint8_t> raised = last.levels;
      raised[i] = static_cast<std::uint8_t>(level + 1);
      NR_ASSIGN_OR_RETURN(FrontierPoint candidate, evaluate(fidelity, inter, t, std::move(raised), scratch));
      const FrontierPoint& cur = frontier.back();
      // The divisor is at least 1, so a raise that adds no cells still divides by a positive
      // number. The first candidate is kept even when its gain is negative, so a step may raise
      // the loss. The strict > keeps the lowest axis on ties.
      const double gain = (cur.loss - candidate.loss) / std::max(candidate.cells - cur.cells, 1.0);
      if (!kept || gain > kept_gain) {
        kept = std::move(candidate);
        kept_gain = gain;
      }
    }
    if (!kept) return true;
    frontier.push_back(std::move(*kept));
  }
}

// Table u is listed under table i when it has fewer axes and every one of its axes appears in i's.
// Scanning u upward keeps each list ascending.
std::vector<std::vector<std::uint64_t>> sub_tables(std::span<const Inter> inters) {
  std::vector<std::vector<std::uint64_t>> out(inters.size());
  for (std::size_t i = 0; i < inters.size(); ++i) {
    const std::vector<std::uint64_t>& mine = inters[i].axes;
    for (std::size_t u = 0; u < inters.size(); ++u) {
      const std::vector<std::uint64_t>& theirs = inters[u].axes;
      if (theirs.size() >= mine.size()) continue;
      const bool inside = std::all_of(theirs.begin(), theirs.end(), [&](std::uint64_t a) {
        return std::find(mine.begin(), mine.end(), a) != mine.end();
      });
      if (inside) out[i].push_back(u);
    }
  }
  return out;
}

}  // namespace norva::banding
