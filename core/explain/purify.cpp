/*
 * Centres raw tables order by order, pushing each slice sum into the table one feature smaller,
 * and packages what remains as a table bank. Working keeps the live tables and their axes under
 * the same FeatureSet keys, along with the intercept that order-1 sums feed. Each batch is taken
 * out of the map, its axes are centred in parallel, its sums are added into sub-tables through
 * move_means and add_mean, and the centred tables are put back. Afterwards, variances and zero
 * supports are computed in parallel, and one grid is emitted per merged axis.
 */
#include "core/explain/purify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "core/explain/centre_axis.hpp"
#include "core/explain/support_steps.hpp"
#include "core/explain/table_variance.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::explain {
namespace {

// Axes entries stay in place while a table is out for centring; the final pass fails when a table
// has none.
struct Working {
  std::map<FeatureSet, Tensor> values;
  std::map<FeatureSet, std::vector<AxisId>> axes;
  double f0 = 0.0;
};

// The single value of a mean of an order-1 table.
Result<double> scalar_of(const Tensor& m) {
  if (m.rank() != 0) return NrError::internal("order-1 mean is not a scalar");
  // A dense result must hold its single value at index 0. A sparse one with no entry at index 0
  // reads as 0.
  if (const Tensor::Dense* d = m.dense()) {
    if (d->empty()) return NrError::internal("order-1 mean is not a scalar");
    return (*d)[0];
  }
  const Tensor::Sparse& s = *m.sparse();
  return !s.empty() && s.front().index == 0 ? s.front().value : 0.0;
}

// Adds a sparse mean into a sparse target entry by entry (cells the mean does
// not store receive exactly zero and do not change), with the density test
// after every addition.
Status add_sparse_mean(Tensor& target, const Tensor& mean, const TableCellBudget* budget) {
  const Tensor::Sparse& old = *target.sparse();
  const Tensor::Sparse& add = *mean.sparse();
  Tensor::Sparse out;
  // Reserving the old size plus the added size covers the case where no index is shared.
  NR_TRY(util::try_reserve(out, old.size() + add.size(), "cascade target"));
  std::size_t oi = 0;
  std::size_t count = old.size();
  // The density test runs only with a budget whose policy is SparseFallback. cap is the floor of
  // cells times the threshold, so 100 cells at 0.25 allow 25 stored entries and the 26th fails.
  const bool check = budget != nullptr && budget->policy.tag == OverflowPolicy::Tag::SparseFallback;
  const double cap = std::floor(static_cast<double>(target.len()) * (check ? budget->policy.density_threshold : 0.0));
  for (const SparseEntry& e : add) {
    if (e.index >= target.len()) return NrError::internal("cascade mean coord out of range");
    while (oi < old.size() && old[oi].index < e.index) out.push_back(old[oi++]);
    const bool present = oi < old.size() && old[oi].index == e.index;
    const double v = e.value + (present ? old[oi].value : 0.0);
    if (present) ++oi;
    if (v != 0.0) out.push_back({e.index, v});
    // count tracks stored entries: a new non-zero sum adds one, and a sum that cancels to zero
    // drops an existing entry.
    count = count + (v != 0.0 ? 1 : 0) - (present ? 1 : 0);
    // Failing here returns before target is replaced, so the target keeps its old entries.
    if (check && static_cast<double>(count) > cap) {
      return NrError::table_budget("sparse decomposition density", target.len(), budget->max_table_cells);
    }
  }
  while (oi < old.size()) out.push_back(old[oi++]);
  const std::span<const std::uint32_t> ext = target.extents();
  target = Tensor::from_parts(std::vector<std::uint32_t>(ext.begin(), ext.end()), std::move(out));
  return {};
}

// target += mean, cell by cell over the target's shape.
Status add_mean(Tensor& target, const Tensor& mean, const TableCellBudget* budget) {
  // Fast path: both tensors are dense, fully stored and of equal extents, so their flat indices
  // line up one to one.
  const Tensor::Dense* td = target.dense();
  const Tensor::Dense* md = mean.dense();
  if (td && md && td->size() == target.len() && md->size() == mean.len() &&
      std::equal(target.extents().begin(), target.extents().end(), mean.extents().begin(), mean.extents().end())) {
    std::vector<double>& t = *target.dense_mut();
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = (*md)[i] + t[i];
    return {};
  }
  // Otherwise the mean must have the target's rank and at least its extent on every axis; mean
  // cells beyond the target's extents are never read.
  if (mean.rank() != target.rank()) return NrError::internal("cascade mean coord out of range");
  for (std::size_t a = 0; a < mean.rank(); ++a) {
    if (mean.extents()[a] < target.extents()[a]) return NrError::internal("cascade mean coord out of range");
  }
  if (target.is_sparse() && mean.is_sparse() &&
      std::equal(target.extents().begin(), target.extents().end(), mean.extents().begin(), mean.extents().end())) {
    return add_sparse_mean(target, mean, budget);
  }
  // General path: an odometer walks every target cell with the last axis fastest, so shape {2,3}
  // visits (0,0), (0,1), (0,2), (1,0). The budget is checked after every addition.
  const std::vector<std::size_t> shape = target.shape();
  std::vector<std::size_t> c(shape.size(), 0);
  const std::uint64_t cells = target.len();
  for (std::uint64_t done = 0; done < cells; ++done) {
    const std::optional<double> m = mean.at(c);
    if (!m) return NrError::internal("cascade mean coord out of range");
    NR_TRY(target.add(c, *m));
    NR_TRY(check_sparse_budget(target, budget));
    for (std::size_t a = c.size(); a-- > 0;) {
      if (++c[a] < shape[a]) break;
      c[a] = 0;
    }
  }
  return {};
}

// Moves the means of one centred table into its sub-tables (or f0).
Status move_means(Working& w, const FeatureSet& u, std::vector<Tensor>& means, const MergedGrids& merged,
                  const TableCellBudget* budget) {
  for (std::size_t k = 0; k < means.size(); ++k) {
    // An order-1 table's sum along its only axis is a scalar and goes into the intercept.
    if (u.order() == 1) {
      NR_ASSIGN_OR_RETURN(const double v, scalar_of(means[k]));
      w.f0 += v;
      continue;
    }
    const FeatureSet target = support_without(u, k);
    if (w.values.find(target) == w.values.end()) {
      NR_ASSIGN_OR_RETURN(std::vector<AxisId> axes, support_axes(merged, target.ids()));
      NR_ASSIGN_OR_RETURN(const std::vector<std::size_t> shape, support_shape(merged.axes, target.ids()));
      // A sparse mean keeps its target sparse, so that a table held sparse
      // for its size never gains a dense sub-table of the same extents.
      Tensor zeros;
      if (means[k].is_sparse()) {
        NR_ASSIGN_OR_RETURN(zeros, Tensor::try_sparse_zeros(shape));
      } else {
        NR_ASSIGN_OR_RETURN(zeros, Tensor::try_zeros(shape));
      }
      w.axes[target] = std::move(axes);
      w.values.emplace(target, std::move(zeros));
    }
    const auto it = w.values.find(target);
    if (it == w.values.end()) return NrError::internal("cascade target vanished");
    NR_TRY(add_mean(it->second, means[k], budget));
  }
  return {};
}

}  // namespace

Result<TableBank> purify_with_budget(RawBank raw, const WeightCache& weights, const MergedGrids& merged,
                                     const TableCellBudget* budget) {
  Working w;
  w.f0 = raw.f0;
  for (auto& [u, table] : raw.tables) {
    // Tables are moved out of raw; the end hint only affects insertion cost.
    w.axes.emplace_hint(w.axes.end(), u, std::move(table.axes));
    w.values.emplace_hint(w.values.end(), u, std::move(table.values));
  }
  // raw.tables now holds only moved-from tables.
  raw.tables.clear();

  // Sets are collected per order from the live map, so targets created while order o is centred
  // are picked up in the o-1 pass. Tables above order 8 are never selected and stay uncentred.
  for (std::size_t order = 8; order >= 1; --order) {
    std::vector<FeatureSet> sets;
    for (const auto& [u, t] : w.values) {
      if (u.order() == order) sets.push_back(u);
    }
    // Batches of up to kPurifyBatch sets are taken in map order; the last batch may be shorter.
    for (std::size_t start = 0; start < sets.size(); start += kPurifyBatch) {
      const std::size_t end = std::min(sets.size(), start + kPurifyBatch);
      std::vector<Tensor> batch;
      batch.reserve(end - start);
      // Tables leave the map while they are centred. move_means adds only into sets of order o-1,
      // so it never touches a table of the current batch.
      for (std::size_t i = start; i < end; ++i) {
        const auto it = w.values.find(sets[i]);
        if (it == w.values.end()) return NrError::internal("purify support vanished");
        batch.push_back(std::move(it->second));
        w.values.erase(it);
      }
      // Each task owns its table; the means come back in batch order.
      NR_ASSIGN_OR_RETURN(std::vector<std::vector<Tensor>> means,
                          util::parallel_map(batch.size(), [&](std::size_t b) -> Result<std::vector<Tensor>> {
                            const FeatureSet& u = sets[start + b];
                            std::vector<Tensor> out;
                            out.reserve(u.order());
                            for (std::size_t k = 0; k < u.order(); ++k) {
                              // centre_table_axis is applied to axes 0 through order-1 in turn on
                              // the same table, and each call returns that axis's sums.
                              NR_ASSIGN_OR_RETURN(Tensor m, centre_table_axis(u, batch[b], k, weights, budget));
                              out.push_back(std::move(m));
                            }
                            return out;
                          }));
      for (std::size_t b = 0; b < batch.size(); ++b) {
        NR_TRY(move_means(w, sets[start + b], means[b], merged, budget));
      }
      // The centred tables go back under their keys; their axes entries were never removed.
      for (std::size_t b = 0; b < batch.size(); ++b) w.values.emplace(sets[start + b], std::move(batch[b]));
    }
  }

  // Remaining tables are moved out in map order, so the parallel results keep FeatureSet order.
  std::vector<std::pair<FeatureSet, Tensor>> left;
  left.reserve(w.values.size());
  for (auto& [u, t] : w.values) left.emplace_back(u, std::move(t));
  NR_ASSIGN_OR_RETURN(std::vector<EffectTable> tables,
                      util::parallel_map(left.size(), [&](std::size_t i) -> Result<EffectTable> {
                        auto& [u, values] = left[i];
                        const auto axes = w.axes.find(u);
                        if (axes == w.axes.end()) return NrError::internal("table lost its axes");
                        NR_ASSIGN_OR_RETURN(const double variance, table_variance(u, values, weights));
                        const std::vector<std::size_t> shape = values.shape();
                        EffectTable t;
                        // The support is a zero tensor with the table's shape and storage kind.
                        if (values.is_sparse()) {
                          NR_ASSIGN_OR_RETURN(t.support, Tensor::try_sparse_zeros(shape));
                        } else {
                          NR_ASSIGN_OR_RETURN(t.support, Tensor::try_zeros(shape));
                        }
                        t.u = u;
                        t.axes = axes->second;
                        t.values = std::move(values);
                        t.variance = variance;
                        return t;
                      }));

  TableBank bank;
  // Each merged axis becomes a BorderGrid with its borders, missing bin 0 and its cell count,
  // which must fit in u16 (at most 65535).
  for (const MergedAxis& axis : merged.axes) {
    const std::uint64_t cells = axis.cell_count();
    if (cells > std::numeric_limits<std::uint16_t>::max()) {
      return NrError::internal("merged grid n_bins exceeded u16");
    }
    data::BorderGrid g;
    g.borders = axis.borders;
    g.n_bins = static_cast<std::uint16_t>(cells);
    g.missing_bin = 0;
    bank.merged_grids.push_back(std::move(g));
  }
  bank.f0 = w.f0;
  bank.tables = std::move(tables);
  bank.w = weights.measure;
  return bank;
}

}  // namespace norva::explain
