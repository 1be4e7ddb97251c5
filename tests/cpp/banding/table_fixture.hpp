#pragma once
// A dense effect table over the given axes, for the banding tests that build
// their banks by hand.

#include <cstddef>
#include <utility>
#include <vector>

#include "core/explain/table_bank.hpp"
#include "core/explain/tensor.hpp"

namespace norva::banding::band_test {

/// Support = the raw ids of `axes` in order; `values` and `support` row-major
/// over the axes' cells.
inline explain::EffectTable table(std::vector<explain::AxisId> axes, std::vector<double> values,
                                  std::vector<double> support) {
  explain::EffectTable t;
  std::vector<FeatureId> ids;
  std::vector<std::size_t> shape;
  for (const explain::AxisId& a : axes) {
    ids.push_back(FeatureId{a.raw});
    shape.push_back(a.cells);
  }
  t.u = explain::FeatureSet(ids);
  t.axes = std::move(axes);
  t.values = explain::Tensor::from_vec(shape, std::move(values)).value();
  t.support = explain::Tensor::from_vec(shape, std::move(support)).value();
  return t;
}

}  // namespace norva::banding::band_test
