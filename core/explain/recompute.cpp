// Re-expressing a bank under another reference measure. The purified tables
// are taken as raw effects again, the factored effects are shed again under
// the new weights (orders 8 down to 3, deposits first), and the whole is
// purified anew. Every cell tuple keeps its score up to rounding.

#include <fmt/format.h>

#include <map>
#include <set>

#include "core/banding/repurify_bank.hpp"
#include "core/explain/purify.hpp"
#include "core/explain/raw_bank.hpp"
#include "core/explain/shed.hpp"
#include "core/explain/table_bank.hpp"
#include "core/explain/weights_from_support.hpp"

namespace norva::explain {
namespace {

bool has_band_map(const TableBank& bank) {
  for (const EffectTable& t : bank.tables) {
    for (const AxisId& a : t.axes) {
      if (a.band_of) return true;
    }
  }
  return false;
}

}  // namespace

Result<TableBank> TableBank::recompute_under_with(const RefMeasure& measure,
                                                  std::optional<std::span<const std::vector<double>>> marginals) const {
  // Purifying a sparse table fills it in, and its support is rebuilt densely:
  // each must fit the dense layout cap before any work starts.
  for (const EffectTable& t : tables) NR_TRY(t.values.check_dense_layout());
  // A banded bank keeps its band grids: the banding module re-purifies it.
  if (has_band_map(*this)) return banding::repurify_bank_under_with(*this, measure, marginals);
  const MergedGrids merged = MergedGrids::from_border_grids(merged_grids);

  std::map<std::uint32_t, AxisId> catalogue;
  for (const EffectTable& t : tables) {
    for (const AxisId& a : t.axes) catalogue[a.raw] = a;
  }
  for (const FactoredEffect& e : factored) {
    for (const AxisId& a : e.axes) catalogue[a.raw] = a;
  }

  NR_ASSIGN_OR_RETURN(const WeightCache weights, build_weights_from_support_with(*this, measure, marginals));

  RawBank raw;
  raw.f0 = f0;
  for (const EffectTable& t : tables) {
    const auto it = raw.tables.find(t.u);
    if (it == raw.tables.end()) {
      raw.tables.emplace(t.u, RawTable{t.u, t.axes, t.values});
      continue;
    }
    // A second table of one support adds to the first: replacing it would
    // change the bank's scores.
    NR_ASSIGN_OR_RETURN(std::vector<double> sum, it->second.values.dense_values());
    NR_ASSIGN_OR_RETURN(const std::vector<double> more, t.values.dense_values());
    if (sum.size() != more.size()) {
      return NrError::shape_mismatch(fmt::format("two tables of {} differ in shape: {} vs {} cells", t.u, sum.size(),
                                                 more.size()));
    }
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += more[i];
    NR_ASSIGN_OR_RETURN(it->second.values, Tensor::from_vec(it->second.values.shape(), std::move(sum)));
  }

  PendingDeposits deposits;
  std::vector<FactoredEffect> shed;
  for (std::size_t k = kMaxFactoredOrder; k >= kMinFactoredOrder; --k) {
    std::set<FeatureSet> sets;
    for (const FactoredEffect& e : factored) {
      if (e.u.order() == k) sets.insert(e.u);
    }
    for (const FeatureSet& u : deposits.supports_of_order(k)) sets.insert(u);
    for (const FeatureSet& u : sets) {
      std::vector<FactoredBox> boxes = deposits.take(u);
      const bool deposited = !boxes.empty();
      const FactoredEffect* found = nullptr;
      for (const FactoredEffect& e : factored) {
        if (e.u == u) {
          found = &e;
          break;
        }
      }
      if (found != nullptr) boxes.insert(boxes.end(), found->boxes.begin(), found->boxes.end());

      std::vector<std::vector<double>> per_axis_w;
      per_axis_w.reserve(u.order());
      for (const FeatureId id : u.ids()) {
        if (id.value >= weights.weights.size()) {
          return NrError::internal(fmt::format("weight cache missing raw feature {}", id.value));
        }
        per_axis_w.push_back(weights.weights[id.value]);
      }
      std::vector<AxisId> axes;
      if (found != nullptr) {
        axes = found->axes;
      } else {
        for (const FeatureId id : u.ids()) {
          if (const auto c = catalogue.find(id.value); c != catalogue.end()) {
            axes.push_back(c->second);
          } else {
            NR_ASSIGN_OR_RETURN(AxisId a, merged.axis_id(id.value));
            axes.push_back(std::move(a));
          }
        }
      }
      NR_ASSIGN_OR_RETURN(FactoredEffect effect,
                          shed_boxes_into_raw(u, std::move(per_axis_w), std::move(axes), std::move(boxes), deposited,
                                              merged, raw.tables, deposits));
      shed.push_back(std::move(effect));
    }
  }
  if (!deposits.empty()) {
    return NrError::internal(
        fmt::format("recompute_under left an undelivered deposit for {}", deposits.first()));
  }
  for (FactoredEffect& e : shed) e.variance = e.compute_variance();

  NR_ASSIGN_OR_RETURN(TableBank out, purify_with_budget(std::move(raw), weights, merged, nullptr));
  out.factored = std::move(shed);
  for (EffectTable& t : out.tables) {
    for (AxisId& a : t.axes) {
      if (const auto c = catalogue.find(a.raw); c != catalogue.end()) a = c->second;
    }
    NR_ASSIGN_OR_RETURN(std::optional<Tensor> support, support_for_axes(tables, t.axes));
    if (support) t.support = std::move(*support);
  }
  out.merged_grids = merged_grids;
  return out;
}

}  // namespace norva::explain
