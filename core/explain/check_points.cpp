/*
 * Computes the tolerance and magnitude that the decomposition checks use, collects the gate
 * features, and enumerates or samples check points over the gate features' merged cells.
 * CheckPoints::make fixes the gate, its cell counts and whether points are sampled. After that,
 * tuple gives one point and write_cells gives a run of points in columns, and both yield the same
 * cells for the same point index. Everything here reads only the model, the tables and the merged
 * grids passed in.
 */
#include "core/explain/check_points.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/explain/support_steps.hpp"

namespace norva::explain {

// D starts at 3 and is replaced by the deepest tree whenever there is a tree. For example, T = 10
// and D = 6 gives (40 × 2) × 2^-23, about 9.5e-6; with no trees it gives 4 × 2^-23.
double decomposition_tolerance(const engine::Model& model) {
  std::size_t d = 3;
  bool any = false;
  std::size_t deepest = 0;
  for (const engine::WeightedTree& wt : model.trees) {
    deepest = std::max(deepest, engine::distinct_raw_count(wt.tree.splits, model.provenance));
    any = true;
  }
  if (any) d = deepest;
  const double t = static_cast<double>(std::max<std::size_t>(1, model.trees.size()));
  return ((t * 4.0) * (static_cast<double>(std::max<std::size_t>(3, d)) / 3.0)) * 0x1.0p-23;
}

// Each tree adds its largest absolute leaf times its absolute weight. For example, leaves {−2,
// 0.5} with weight 0.1 add 0.2.
double ensemble_magnitude(const engine::Model& model) {
  // std::max keeps its first argument against a NaN, so NaN counts nothing.
  double m = std::fabs(static_cast<double>(model.f0));
  for (const engine::WeightedTree& wt : model.trees) {
    double top = 0.0;
    for (const float v : wt.tree.leaves) top = std::max(top, std::fabs(static_cast<double>(v)));
    m += top * std::fabs(static_cast<double>(wt.weight));
  }
  if (model.correction) {
    for (const engine::CorrectionTable& t : model.correction->tables) {
      double top = 0.0;
      for (const double v : t.values) top = std::max(top, std::fabs(v));
      m += top;
    }
  }
  return m;
}

// Duplicates collapse in the std::set, so a feature shared by splits and tables appears once, in
// ascending order.
Result<std::vector<std::uint32_t>> gate_features(const engine::Model& model, std::span<const EffectTable> tables) {
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> feats, model_features(model));
  std::set<std::uint32_t> all(feats.begin(), feats.end());
  for (const EffectTable& t : tables) {
    for (const FeatureId f : t.u.ids()) all.insert(f.value);
  }
  return std::vector<std::uint32_t>(all.begin(), all.end());
}

// A feature reached by splits, raw tables and factored effects alike is listed once.
Result<std::vector<std::uint32_t>> raw_gate_features(const engine::Model& model, const RawBank& raw,
                                                     std::span<const FactoredEffect> factored) {
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> feats, model_features(model));
  std::set<std::uint32_t> all(feats.begin(), feats.end());
  for (const auto& [u, t] : raw.tables) {
    for (const FeatureId f : u.ids()) all.insert(f.value);
  }
  for (const FactoredEffect& e : factored) {
    for (const FeatureId f : e.u.ids()) all.insert(f.value);
  }
  return std::vector<std::uint32_t>(all.begin(), all.end());
}

// Each gate entry must index merged.axes; any entry that does not ends the build with an internal
// error.
Result<CheckPoints> CheckPoints::make(const MergedGrids& merged, std::span<const std::uint32_t> gate) {
  CheckPoints p;
  p.gate_.assign(gate.begin(), gate.end());
  std::uint64_t product = 1;
  for (const std::uint32_t r : gate) {
    if (r >= merged.axes.size()) return NrError::internal(fmt::format("merged grid missing raw feature {}", r));
    const std::uint64_t c = merged.axes[r].cell_count();
    p.counts_.push_back(c);
    // On overflow the product saturates at the u64 maximum, which is above the cap and so still
    // selects sampling.
    if (__builtin_mul_overflow(product, c, &product)) product = std::numeric_limits<std::uint64_t>::max();
  }
  p.sampled_ = product > kCheckPointCap;
  // An empty gate leaves the product at 1: a single point with no cells.
  p.n_points_ = p.sampled_ ? kCheckPointCap : product;
  return p;
}

void CheckPoints::tuple(std::uint64_t t, std::span<std::size_t> out) const {
  // Each feature's cell is a hash of t and its position l, reduced modulo its count, so features
  // vary independently and a tuple can repeat.
  if (sampled_) {
    for (std::size_t l = 0; l < counts_.size(); ++l) {
      const std::uint64_t z = t * kGamma + static_cast<std::uint64_t>(l) * kMix;
      const std::uint64_t x = (z ^ (z >> 30)) * kMix;
      out[l] = static_cast<std::size_t>((x ^ (x >> 27)) % counts_[l]);
    }
    return;
  }
  // Odometer position t: the last feature fastest.
  for (std::size_t l = counts_.size(); l-- > 0;) {
    out[l] = static_cast<std::size_t>(t % counts_[l]);
    t /= counts_[l];
  }
}

void CheckPoints::write_cells(std::uint64_t first, std::size_t n, std::span<std::uint32_t* const> columns) const {
  const std::size_t g = counts_.size();
  // Uses the same formula as tuple with t = first + i, so the columns agree point by point with
  // tuple. Each columns[l] must hold n entries.
  if (sampled_) {
    for (std::size_t l = 0; l < g; ++l) {
      const std::uint64_t mix = static_cast<std::uint64_t>(l) * kMix;
      std::uint32_t* col = columns[l];
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t z = (first + i) * kGamma + mix;
        const std::uint64_t x = (z ^ (z >> 30)) * kMix;
        col[i] = static_cast<std::uint32_t>((x ^ (x >> 27)) % counts_[l]);
      }
    }
    return;
  }
  // The odometer of point `first`, then one step per point.
  std::vector<std::size_t> cells(g);
  tuple(first, cells);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t l = 0; l < g; ++l) columns[l][i] = static_cast<std::uint32_t>(cells[l]);
    // Carry from the last feature. For example, counts {2, 3} step from (0, 2) to (1, 0), which
    // matches what tuple gives for the next index.
    for (std::size_t l = g; l-- > 0;) {
      if (++cells[l] < counts_[l]) break;
      cells[l] = 0;
    }
  }
}

}  // namespace norva::explain
