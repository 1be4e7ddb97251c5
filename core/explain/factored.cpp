// Structure check and exact variance of a factored effect.
//
// The variance is a sum of pairwise box inner products under the product of
// the per-axis weights. On axis j the inner product of two boxes only needs
// the weight mass of the cells in each of the four (low?, low?) quadrants of
// their two masks, so the grid is never expanded:
//
//   <a, e> = Σ over corner pairs (ca, ce) of  Π_j Q_j[mask_a, mask_e][bit_j(ca), bit_j(ce)]
//                                            × p_a[ca] × p_e[ce]
//
// Boxes of one effect share most masks; masks are deduplicated per axis so
// the quadrant masses are computed once per pair of distinct masks.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "core/explain/factored.hpp"

namespace norva::explain {

Status FactoredEffect::validate_shape() const {
  const std::size_t d = u.order();
  if (d < kMinFactoredOrder || d > kMaxFactoredOrder) {
    return NrError::internal(fmt::format("a factored effect needs an order in {}..={}, got {}", kMinFactoredOrder,
                                         kMaxFactoredOrder, d));
  }
  const std::string list = id_list_text(u);
  if (axes.size() != d || per_axis_w.size() != d) {
    return NrError::shape_mismatch(fmt::format("factored effect {}: {} axes / {} weight vectors for order {}", list,
                                               axes.size(), per_axis_w.size(), d));
  }
  const std::size_t corners = std::size_t{1} << d;
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const FactoredBox& box = boxes[b];
    for (double v : box.p) {
      if (!std::isfinite(v)) {
        return NrError::invalid_input(fmt::format("factored effect {} box {}: nonfinite coefficient", u, b));
      }
    }
    if (box.p.size() != corners || box.low.size() != d) {
      return NrError::shape_mismatch(fmt::format("factored effect {} box {}: {} corners / {} masks, expected {} / {}",
                                                 list, b, box.p.size(), box.low.size(), corners, d));
    }
    for (std::size_t j = 0; j < d; ++j) {
      if (box.low[j].size() < axes[j].cells) {
        return NrError::shape_mismatch(fmt::format("factored effect {} box {} axis {}: mask of {} for {} merged cells",
                                                   list, b, j, box.low[j].size(), axes[j].cells));
      }
    }
  }
  for (std::size_t j = 0; j < d; ++j) {
    const std::vector<double>& w = per_axis_w[j];
    double sum = -0.0;
    bool ok = true;
    for (double x : w) {
      if (!std::isfinite(x) || x < 0.0) ok = false;
      sum += x;
    }
    if (!ok || !std::isfinite(sum) || !(sum > 0.0)) {
      return NrError::invalid_input(fmt::format("factored effect {} axis {}: invalid reference weights", u, j));
    }
    if (w.size() < axes[j].cells) {
      return NrError::shape_mismatch(
          fmt::format("factored effect {} axis {}: {} weights for {} merged cells", list, j, w.size(), axes[j].cells));
    }
  }
  return {};
}

namespace {

/// Quadrant masses of one axis: entry (s × L + t) × 4 + 2a + b is the weight
/// of the cells where distinct mask s has flag a and distinct mask t flag b.
struct AxisQuadrants {
  std::vector<std::size_t> mask_id;  // per box, the id of its mask on this axis
  std::size_t n_masks = 0;
  std::vector<double> q;

  const double* pair(std::size_t s, std::size_t t) const { return q.data() + (s * n_masks + t) * 4; }
};

AxisQuadrants axis_quadrants(const std::vector<FactoredBox>& boxes, std::size_t j, const std::vector<double>& w) {
  AxisQuadrants out;
  std::map<std::vector<bool>, std::size_t> ids;
  std::vector<const std::vector<bool>*> distinct;
  out.mask_id.reserve(boxes.size());
  for (const FactoredBox& box : boxes) {
    const auto [it, inserted] = ids.emplace(box.low[j], distinct.size());
    if (inserted) distinct.push_back(&it->first);
    out.mask_id.push_back(it->second);
  }
  const std::size_t L = distinct.size();
  out.n_masks = L;
  out.q.assign(L * L * 4, 0.0);
  for (std::size_t s = 0; s < L; ++s) {
    for (std::size_t t = 0; t < L; ++t) {
      const std::vector<bool>& ms = *distinct[s];
      const std::vector<bool>& mt = *distinct[t];
      const std::size_t n = std::min({ms.size(), mt.size(), w.size()});
      double* quad = out.q.data() + (s * L + t) * 4;
      for (std::size_t c = 0; c < n; ++c) quad[2 * (ms[c] ? 1 : 0) + (mt[c] ? 1 : 0)] += w[c];
    }
  }
  return out;
}

struct Walk {
  std::array<const double*, kMaxFactoredOrder> quad{};  // per axis, the pair's four masses
  std::size_t d = 0;
  const double* pa = nullptr;
  const double* pe = nullptr;
  double acc = 0.0;
};

// Depth-first over the 4^d corner pairs in quadrant order (0,0) (0,1) (1,0)
// (1,1); a branch whose mass is exactly zero is skipped.
void inner_walk(Walk& w, std::size_t j, double mass, std::size_t ca, std::size_t ce) {
  for (unsigned quadrant = 0; quadrant < 4; ++quadrant) {
    const double m = mass * w.quad[j][quadrant];
    if (m == 0.0) continue;
    const std::size_t a_bit = quadrant >> 1;
    const std::size_t e_bit = quadrant & 1;
    const std::size_t na = ca | (a_bit << j);
    const std::size_t ne = ce | (e_bit << j);
    if (j + 1 == w.d) {
      w.acc += (m * w.pa[na]) * w.pe[ne];
    } else {
      inner_walk(w, j + 1, m, na, ne);
    }
  }
}

double inner_tabled(const std::vector<FactoredBox>& boxes, const std::vector<AxisQuadrants>& axes, std::size_t a,
                    std::size_t e) {
  Walk w;
  w.d = axes.size();
  for (std::size_t j = 0; j < w.d; ++j) w.quad[j] = axes[j].pair(axes[j].mask_id[a], axes[j].mask_id[e]);
  w.pa = boxes[a].p.data();
  w.pe = boxes[e].p.data();
  inner_walk(w, 0, 1.0, 0, 0);
  return w.acc;
}

}  // namespace

double FactoredEffect::compute_variance() const {
  if (boxes.empty()) return 0.0;
  const std::size_t d = u.order();
  if (d == 0 || d > kMaxFactoredOrder) return 0.0;  // refused by validate_shape
  std::vector<AxisQuadrants> quads;
  quads.reserve(d);
  for (std::size_t j = 0; j < d; ++j) quads.push_back(axis_quadrants(boxes, j, per_axis_w[j]));
  double total = 0.0;
  for (std::size_t a = 0; a < boxes.size(); ++a) {
    total += inner_tabled(boxes, quads, a, a);
    for (std::size_t e = a + 1; e < boxes.size(); ++e) {
      const double twice = 2.0 * inner_tabled(boxes, quads, a, e);
      total += twice;
    }
  }
  return total;
}

}  // namespace norva::explain
