/*
 * Re-purifies a dense bank under a new reference measure by turning each effect table into the
 * Banded form that repurify works on, then turning the results back into tables. The copy `work`
 * carries the new measure, so normalized_measure_with derives per-raw-feature cell weights under
 * it; those weights, and their list lengths as merged cell counts, feed both banded_of and
 * emit_table. Tables that repurify creates have no stored axes or support. Their axes come from
 * the last axis seen for each raw feature, and their support comes from a lookup among the input
 * tables, or zeros when marginals were passed.
 */
#include "core/banding/repurify_bank.hpp"

#include <algorithm>
#include <map>
#include <numeric>

#include "core/banding/banded.hpp"
#include "core/banding/emit.hpp"
#include "core/banding/repurify.hpp"
#include "core/explain/weights_from_support.hpp"

namespace norva::banding {
namespace {

using explain::AxisId;
using explain::EffectTable;
using explain::FeatureSet;
using explain::TableBank;

// The table's values or support tensor as a Banded: an axis without a band
// map is labelled cell by cell over its raw feature's merged cells.
Result<Banded> banded_of(const EffectTable& t, const explain::Tensor& tensor,
                         std::span<const std::uint64_t> cell_counts) {
  Banded b;
  b.u = t.u;
  for (const FeatureId id : t.u.ids()) b.axes.push_back(id.value);
  for (const AxisId& axis : t.axes) {
    if (axis.band_of) {
      b.maps.push_back(*axis.band_of);
    } else {
      // An unbanded axis gets an identity map over its raw feature's merged cells, e.g. 4 cells
      // give {0, 1, 2, 3}, so each cell is its own band; a raw id past the weight lists fails
      // here.
      if (axis.raw >= cell_counts.size()) return index_error("cell count");
      std::vector<std::uint32_t> identity(static_cast<std::size_t>(cell_counts[axis.raw]));
      std::iota(identity.begin(), identity.end(), 0u);
      b.maps.push_back(std::move(identity));
    }
    // The count is the axis's own extent in the stored tensor, kept apart from the map, whose
    // length is the raw feature's merged cell count.
    b.counts.push_back(axis.cells);
  }
  NR_ASSIGN_OR_RETURN(const explain::CellValues values, tensor.try_values());
  b.values.assign(values.begin(), values.end());
  return b;
}

}  // namespace

Result<std::vector<std::vector<double>>> normalized_measure_with(
    const TableBank& bank, std::optional<std::span<const std::vector<double>>> marginals) {
  NR_ASSIGN_OR_RETURN(explain::WeightCache cache, explain::build_weights_from_support_with(bank, bank.w, marginals));
  // Each list is scaled to sum 1, e.g. weights {2, 6} become {0.25, 0.75}, as repurify requires of
  // its weight lists.
  for (std::vector<double>& list : cache.weights) {
    double sum = 0.0;
    for (const double w : list) sum += w;
    for (double& w : list) w /= sum;
  }
  return std::move(cache.weights);
}

Result<TableBank> repurify_bank_under_with(const TableBank& bank, const explain::RefMeasure& measure,
                                           std::optional<std::span<const std::vector<double>>> marginals) {
  if (!bank.factored.empty()) return NrError::invalid_input("repurify_bank needs an all-dense bank");

  // The bank is copied so that `w` holds the new measure while the input bank stays unchanged; the
  // weights below are therefore built under `measure`.
  TableBank work;
  work.f0 = bank.f0;
  work.tables = bank.tables;
  work.merged_grids = bank.merged_grids;
  work.w = measure;
  work.joint_total = bank.joint_total;
  NR_ASSIGN_OR_RETURN(const std::vector<std::vector<double>> weights, normalized_measure_with(work, marginals));
  // Indexed by raw feature id, like the weight lists.
  std::vector<std::uint64_t> cell_counts;
  for (const std::vector<double>& list : weights) cell_counts.push_back(list.size());

  // The last axis seen of every raw feature, for tables created below.
  std::map<std::uint32_t, AxisId> feature_axis;
  // insert_or_assign keeps the axis of the last table, in bank order, that uses each raw feature.
  for (const EffectTable& t : work.tables) {
    for (const AxisId& axis : t.axes) feature_axis.insert_or_assign(axis.raw, axis);
  }

  BandedMap values;
  BandedMap supports;
  std::map<FeatureSet, std::vector<AxisId>> axes_of;
  // Values and supports get the same maps, so a support can later be regridded like its table;
  // axes_of records which tables existed before repurify.
  for (const EffectTable& t : work.tables) {
    NR_ASSIGN_OR_RETURN(Banded v, banded_of(t, t.values, cell_counts));
    NR_ASSIGN_OR_RETURN(Banded s, banded_of(t, t.support, cell_counts));
    values.insert_or_assign(t.u, std::move(v));
    supports.insert_or_assign(t.u, std::move(s));
    axes_of.insert_or_assign(t.u, t.axes);
  }

  // repurify may add tables to `values` only; `supports` and `axes_of` keep the input tables
  // alone.
  NR_TRY(repurify(values, work.f0, weights));

  TableBank out;
  out.f0 = work.f0;
  out.merged_grids = bank.merged_grids;
  out.w = measure;
  out.joint_total = bank.joint_total;
  for (auto& [u, table] : values) {
    std::vector<AxisId> templates;
    std::vector<double> support;
    // A miss here marks a table that repurify created.
    const auto stored = axes_of.find(u);
    if (stored != axes_of.end()) {
      templates = stored->second;
      const Banded& old = supports.at(u);
      // repurify can regrid a table onto a finer common refinement, so the old support is
      // regridded onto the same maps and counts to stay aligned cell by cell.
      if (old.counts == table.counts && old.maps == table.maps) {
        support = old.values;
      } else {
        NR_ASSIGN_OR_RETURN(Banded moved, regrid(old, table.maps, table.counts));
        support = std::move(moved.values);
      }
    } else {
      for (const FeatureId id : u.ids()) {
        const auto it = feature_axis.find(id.value);
        if (it == feature_axis.end()) return index_error("recreated effect axis");
        templates.push_back(it->second);
      }
      // A created table starts with a zero support of the product of its band counts.
      NR_ASSIGN_OR_RETURN(const std::uint64_t n, band_cells(table.counts, "band table shape"));
      support.assign(static_cast<std::size_t>(n), 0.0);
    }
    NR_ASSIGN_OR_RETURN(EffectTable emitted,
                        emit_table(std::move(table), templates, cell_counts, weights, std::move(support)));
    if (stored == axes_of.end()) {
      // support_for_axes searches the input tables for a support over these axes; with none found,
      // only a bank with given marginals may keep the zero support.
      NR_ASSIGN_OR_RETURN(std::optional<explain::Tensor> found, explain::support_for_axes(bank.tables, emitted.axes));
      if (found) {
        emitted.support = std::move(*found);
      } else if (!marginals) {
        return NrError::invalid_input("recreated band support requires aligned rows and mass");
      }
    }
    out.tables.push_back(std::move(emitted));
  }
  // Tables come out in FeatureSet order because `values` is a std::map.
  return out;
}

}  // namespace norva::banding
