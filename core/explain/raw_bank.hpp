#pragma once
// The unpurified decomposition: an intercept and one raw tensor per feature
// set over the merged cells of its features, iterated in FeatureSet order.

#include <map>
#include <vector>

#include "core/explain/axis_id.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/tensor.hpp"

namespace norva::explain {

/// The raw effect of one support: row-major over the merged cells of its
/// features (last axis fastest); dense, or sparse holding its non-zero cells.
struct RawTable {
  FeatureSet u;
  std::vector<AxisId> axes;  // one per feature of u, same order
  Tensor values;
};

struct RawBank {
  double f0 = 0.0;
  std::map<FeatureSet, RawTable> tables;
};

}  // namespace norva::explain
