#pragma once
// The additive model the table side works on. For a row whose merged cell is
// known on every raw feature:
//
//   value = f0 + Σ tables[i].eval(cells) + Σ factored[j].eval(cells)
//
// added in exactly that order. Banks are values: operations on a bank build a
// new one.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/data/grid.hpp"
#include "core/error/error.hpp"
#include "core/explain/effect_table.hpp"
#include "core/explain/factored.hpp"
#include "core/explain/ref_measure.hpp"

namespace norva::explain {

struct TableBank {
  double f0 = 0.0;
  std::vector<EffectTable> tables;  // ascending FeatureSet order when built by purification
  /// One grid per raw feature, indexed by raw id: its merged borders with
  /// n_bins = borders + 2, or a placeholder without borders whose n_bins is
  /// the joint cell count of a multi-channel categorical feature.
  std::vector<data::BorderGrid> merged_grids;
  RefMeasure w;
  std::vector<FactoredEffect> factored;
  /// Total variance of the rows' values under the joint measure; set only by
  /// the joint-variance measurement and never persisted.
  std::optional<double> joint_total;

  /// The same additive model purified under another reference measure. The
  /// weights come from `marginals` (one mass list per raw feature, one mass
  /// per merged cell) or, without them, from the bank's support tensors. The
  /// tables become raw effects again, the factored effects are shed anew
  /// (orders 8 down to 3) and everything is purified under the new weights;
  /// scores are unchanged up to rounding. A bank with a banded table axis
  /// keeps its band grids: it is re-purified by the banding module, which
  /// takes all-dense banks only.
  Result<TableBank> recompute_under_with(const RefMeasure& measure,
                                         std::optional<std::span<const std::vector<double>>> marginals) const;

  /// Re-measures the bank on rows given as one merged-cell column per raw
  /// feature (every column one entry per row): the marginals are the rows'
  /// mass per merged cell (1 per row without `mass`), and every table's
  /// support becomes the rows' mass per table cell.
  Result<TableBank> recentre_on(std::span<const std::vector<std::uint32_t>> cell_columns,
                                std::optional<std::span<const float>> mass, const RefMeasure& measure) const;
};

}  // namespace norva::explain
