#pragma once
// The additive model the table side works on. For a row whose merged cell is
// known on every raw feature:
//
//   value = f0 + Σ tables[i].eval(cells) + Σ factored[j].eval(cells)
//
// added in exactly that order. Banks are values: operations on a bank build a
// new one.

#include <optional>
#include <vector>

#include "core/data/grid.hpp"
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
};

}  // namespace norva::explain
