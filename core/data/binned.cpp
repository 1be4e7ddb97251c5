// Equality of grid and provenance lists, and the axes of one raw column.

#include "core/data/binned.hpp"

namespace norva::data {

bool grids_equal(std::span<const BorderGrid> a, std::span<const BorderGrid> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const BorderGrid& x = a[i];
    const BorderGrid& y = b[i];
    if (x.n_bins != y.n_bins || x.missing_bin != y.missing_bin || x.borders.size() != y.borders.size()) {
      return false;
    }
    // Floating comparison: -0 equals +0 and a NaN border equals nothing.
    for (std::size_t k = 0; k < x.borders.size(); ++k) {
      if (!(x.borders[k] == y.borders[k])) return false;
    }
  }
  return true;
}

bool provenance_equal(std::span<const AxisProvenance> a, std::span<const AxisProvenance> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

std::vector<std::size_t> axes_for_raw(std::span<const AxisProvenance> provenance, FeatureId raw) {
  std::vector<std::size_t> axes;
  for (std::size_t i = 0; i < provenance.size(); ++i) {
    if (provenance[i].raw == raw) axes.push_back(i);
  }
  return axes;
}

}  // namespace norva::data
