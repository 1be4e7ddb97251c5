#include "core/explain/check_points.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "core/explain/support_steps.hpp"
#include "core/util/parallel.hpp"

namespace norva::explain {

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

Result<std::vector<std::uint32_t>> gate_features(const engine::Model& model, std::span<const EffectTable> tables) {
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> feats, model_features(model));
  std::set<std::uint32_t> all(feats.begin(), feats.end());
  for (const EffectTable& t : tables) {
    for (const FeatureId f : t.u.ids()) all.insert(f.value);
  }
  return std::vector<std::uint32_t>(all.begin(), all.end());
}

Result<CheckPoints> CheckPoints::make(const MergedGrids& merged, std::span<const std::uint32_t> gate) {
  CheckPoints p;
  p.merged_ = &merged;
  p.gate_.assign(gate.begin(), gate.end());
  std::uint64_t product = 1;
  for (const std::uint32_t r : gate) {
    if (r >= merged.axes.size()) return NrError::internal(fmt::format("merged grid missing raw feature {}", r));
    const std::uint64_t c = merged.axes[r].cell_count();
    p.counts_.push_back(c);
    if (__builtin_mul_overflow(product, c, &product)) product = std::numeric_limits<std::uint64_t>::max();
  }
  p.sampled_ = product > kCheckPointCap;
  p.n_points_ = p.sampled_ ? kCheckPointCap : product;
  return p;
}

void CheckPoints::tuple(std::uint64_t t, std::span<std::size_t> out) const {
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

PointRows CheckPoints::fresh_rows() const {
  PointRows rows;
  rows.x_cells.assign(merged_->axes.size(), 0);
  rows.bins.assign(merged_->n_axes, 0);
  return rows;
}

Status CheckPoints::fill(std::uint64_t t, PointRows& rows) const {
  std::size_t cells[64];
  std::vector<std::size_t> spill;
  std::span<std::size_t> tup(cells, std::min<std::size_t>(gate_.size(), 64));
  if (gate_.size() > 64) {
    spill.resize(gate_.size());
    tup = spill;
  }
  tuple(t, tup);
  for (std::size_t i = 0; i < gate_.size(); ++i) {
    if (i >= tup.size()) return NrError::internal("check tuple shorter than feats");
    const std::uint32_t r = gate_[i];
    if (r >= merged_->axes.size()) return NrError::internal(fmt::format("merged grid missing raw feature {}", r));
    if (r >= rows.x_cells.size()) return NrError::internal("x_cells raw index escaped");
    rows.x_cells[r] = static_cast<std::uint32_t>(tup[i]);
    NR_TRY(merged_->axes[r].write_rep_bins(tup[i], rows.bins));
  }
  return {};
}

Status CheckPoints::for_each(const std::function<Status(std::uint64_t, const PointRows&)>& body) const {
  // A chunk stops at its first failing point; the first failing chunk wins.
  return util::map_row_chunks(static_cast<std::size_t>(n_points_), 0,
                              [&](std::size_t begin, std::size_t end) -> Status {
                                PointRows rows = fresh_rows();
                                for (std::size_t t = begin; t < end; ++t) {
                                  std::fill(rows.x_cells.begin(), rows.x_cells.end(), 0u);
                                  std::fill(rows.bins.begin(), rows.bins.end(), std::uint8_t{0});
                                  NR_TRY(fill(t, rows));
                                  NR_TRY(body(t, rows));
                                }
                                return {};
                              });
}

Result<double> tree_sum(const engine::Model& model, std::span<const std::uint8_t> bins, double start) {
  double acc = start;
  for (const engine::WeightedTree& wt : model.trees) {
    NR_ASSIGN_OR_RETURN(const float leaf, wt.tree.lookup(bins));
    acc += static_cast<double>(leaf) * static_cast<double>(wt.weight);
  }
  return acc;
}

Result<double> ensemble_value(const engine::Model& model, std::span<const std::uint8_t> bins) {
  NR_ASSIGN_OR_RETURN(const double trees, tree_sum(model, bins, static_cast<double>(model.f0)));
  NR_ASSIGN_OR_RETURN(const double corr, model.correction_delta(bins));
  return trees + corr;
}

}  // namespace norva::explain
