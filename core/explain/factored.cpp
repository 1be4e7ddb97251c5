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
//
// With many boxes over few distinct masks the effect is instead laid out over
// its atoms (per axis, the cells that no mask tells apart) and the weighted
// sum of squares is taken over the atom tuples; the cheaper of the two is
// used, chosen from the effect alone.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>

#include "core/explain/factored.hpp"

namespace norva::explain {

Status FactoredEffect::validate_shape() const {
  const std::size_t d = u.order();
  if (d < kMinFactoredOrder || d > kMaxFactoredOrder) {
    return NrError::invalid_input(fmt::format("a factored effect needs an order in {}..={}, got {}",
                                              kMinFactoredOrder, kMaxFactoredOrder, d));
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

// The distinct masks of axis j and every box's mask id; no masses yet.
AxisQuadrants axis_mask_ids(const std::vector<FactoredBox>& boxes, std::size_t j) {
  AxisQuadrants out;
  std::map<std::vector<bool>, std::size_t> ids;
  out.mask_id.reserve(boxes.size());
  for (const FactoredBox& box : boxes) {
    const auto [it, inserted] = ids.emplace(box.low[j], out.n_masks);
    if (inserted) ++out.n_masks;
    out.mask_id.push_back(it->second);
  }
  return out;
}

// Fills the quadrant masses of every pair of distinct masks.
void fill_quadrants(AxisQuadrants& out, const std::vector<FactoredBox>& boxes, std::size_t j,
                    const std::vector<double>& w) {
  std::vector<const std::vector<bool>*> distinct(out.n_masks, nullptr);
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    if (distinct[out.mask_id[b]] == nullptr) distinct[out.mask_id[b]] = &boxes[b].low[j];
  }
  const std::size_t L = out.n_masks;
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

// Atoms of one axis: cells with the same flag in every distinct mask of the
// axis. The effect is constant on every tuple of atoms.
struct AxisAtoms {
  std::vector<double> weight;           // per atom, the weight of its cells
  std::vector<std::uint8_t> flag;       // atom × n_masks + mask id
  std::size_t n_masks = 0;
};

AxisAtoms axis_atoms(const std::vector<FactoredBox>& boxes, std::size_t j, const std::vector<double>& w,
                     const AxisQuadrants& masks) {
  std::vector<const std::vector<bool>*> distinct(masks.n_masks, nullptr);
  for (std::size_t b = 0; b < boxes.size(); ++b) distinct[masks.mask_id[b]] = &boxes[b].low[j];
  std::size_t n = w.size();
  for (const std::vector<bool>* m : distinct) n = std::min(n, m->size());
  AxisAtoms out;
  out.n_masks = masks.n_masks;
  // Signature bytes (one per mask) to atom id; ids follow first appearance.
  std::unordered_map<std::string, std::size_t> ids;
  std::string sig(masks.n_masks, '\0');
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t s = 0; s < masks.n_masks; ++s) sig[s] = (*distinct[s])[c] ? 1 : 0;
    const auto [it, inserted] = ids.emplace(sig, out.weight.size());
    if (inserted) {
      out.weight.push_back(0.0);
      out.flag.insert(out.flag.end(), sig.begin(), sig.end());
    }
    out.weight[it->second] += w[c];
  }
  return out;
}

// Σ over atom tuples of (Π atom weights) × value², the values built box by
// box over the tuples (row-major, last axis fastest).
double atom_second_moment(const std::vector<FactoredBox>& boxes, const std::vector<AxisQuadrants>& quads,
                          const std::vector<AxisAtoms>& atoms, std::size_t n_tuples) {
  const std::size_t d = atoms.size();
  std::vector<double> value(n_tuples, 0.0);
  std::array<std::vector<std::size_t>, kMaxFactoredOrder> bit;  // per axis and atom, the corner bit
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    for (std::size_t j = 0; j < d; ++j) {
      const AxisAtoms& a = atoms[j];
      const std::size_t id = quads[j].mask_id[b];
      bit[j].resize(a.weight.size());
      for (std::size_t t = 0; t < a.weight.size(); ++t) bit[j][t] = std::size_t{a.flag[t * a.n_masks + id]} << j;
    }
    const double* p = boxes[b].p.data();
    std::array<std::size_t, kMaxFactoredOrder> at{};
    std::array<std::size_t, kMaxFactoredOrder + 1> corner{};
    for (std::size_t flat = 0; flat < n_tuples; ++flat) {
      for (std::size_t j = 0; j < d; ++j) corner[j + 1] = corner[j] | bit[j][at[j]];
      value[flat] += p[corner[d]];
      for (std::size_t j = d; j-- > 0;) {
        if (++at[j] < atoms[j].weight.size()) break;
        at[j] = 0;
      }
    }
  }
  double total = 0.0;
  std::array<std::size_t, kMaxFactoredOrder> at{};
  for (std::size_t flat = 0; flat < n_tuples; ++flat) {
    double w = 1.0;
    for (std::size_t j = 0; j < d; ++j) w *= atoms[j].weight[at[j]];
    total += w * value[flat] * value[flat];
    for (std::size_t j = d; j-- > 0;) {
      if (++at[j] < atoms[j].weight.size()) break;
      at[j] = 0;
    }
  }
  return total;
}

// Atom tuples beyond this many are never laid out.
constexpr std::size_t kMaxAtomTuples = std::size_t{1} << 22;

}  // namespace

double FactoredEffect::compute_variance() const {
  if (boxes.empty()) return 0.0;
  const std::size_t d = u.order();
  if (d == 0 || d > kMaxFactoredOrder) return 0.0;  // refused by validate_shape
  std::vector<AxisQuadrants> quads;
  quads.reserve(d);
  for (std::size_t j = 0; j < d; ++j) quads.push_back(axis_mask_ids(boxes, j));

  // Many boxes over few distinct masks (a deep tree's region boxes, merged
  // deposits): laying the effect out over its atoms costs boxes × atom
  // tuples instead of boxes² corner walks.
  std::vector<AxisAtoms> atoms;
  atoms.reserve(d);
  std::size_t n_tuples = 1;
  for (std::size_t j = 0; j < d && n_tuples <= kMaxAtomTuples; ++j) {
    atoms.push_back(axis_atoms(boxes, j, per_axis_w[j], quads[j]));
    n_tuples *= std::max<std::size_t>(atoms.back().weight.size(), 1);
  }
  const double n_boxes = static_cast<double>(boxes.size());
  const double pair_cost = n_boxes * (n_boxes + 1.0) * 0.5 * std::pow(3.0, static_cast<double>(d));
  if (n_tuples <= kMaxAtomTuples && n_boxes * static_cast<double>(n_tuples) < pair_cost) {
    for (const AxisAtoms& a : atoms) {
      if (a.weight.empty()) return 0.0;  // an axis without cells
    }
    return atom_second_moment(boxes, quads, atoms, n_tuples);
  }
  for (std::size_t j = 0; j < d; ++j) fill_quadrants(quads[j], boxes, j, per_axis_w[j]);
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
