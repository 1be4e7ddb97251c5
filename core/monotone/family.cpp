/*
 * Measures the oriented steps of a monotone family's members and supplies the index helpers the
 * repair shares. family_steps measures each dense interaction table by reading its values along
 * every line of the constrained axis. Each factored effect is measured either by evaluating it at
 * every partner configuration or, past a work budget, by a per-box lower bound that keeps no
 * steps. Both layouts store step k of line l at k × lines + l, with lines in row-major order over
 * the partner extents, the order envelope.cpp indexes them in. Faults are reported as internal
 * errors through repair_fault.
 */
#include "core/monotone/family.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace norva::monotone {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Exact measurement of a factored member is attempted up to this many
// configuration × step × box look-ups.
constexpr std::uint64_t kExactFactoredBudget = 25'000'000;

// Checked multiply and add that turn overflow into a repair fault instead of a wrapped index.
Result<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return repair_fault("index overflow");
  return out;
}

Result<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return repair_fault("index overflow");
  return out;
}

// Position of f among the feature set's ids, which is the table axis carrying it; nullopt when f
// is not in the set.
std::optional<std::size_t> axis_of(const explain::FeatureSet& u, FeatureId f) {
  const auto ids = u.ids();
  for (std::size_t a = 0; a < ids.size(); ++a) {
    if (ids[a] == f) return a;
  }
  return std::nullopt;
}

// NaN steps never lower a floor; a floor with no finite step reads 0.0.
void finish_floor(std::vector<double>& floor) {
  for (double& f : floor) {
    if (!std::isfinite(f)) f = 0.0;
  }
}

Result<Steps> dense_steps(const Family& family, const explain::TableBank& bank, std::uint64_t i) {
  if (i >= bank.tables.size()) return repair_fault("dense family table");
  const explain::EffectTable& table = bank.tables[i];
  const auto a_opt = axis_of(table.u, family.feature);
  if (!a_opt) return repair_fault("family table without its feature");
  const std::size_t a = *a_opt;
  const auto extents = extents_u64(table.values);
  if (a >= extents.size()) return repair_fault("step axis");
  if (a >= table.axes.size()) return repair_fault("step axis id");
  if (family.feature.value >= bank.merged_grids.size()) return repair_fault("raw feature outside the merged grids");

  NR_ASSIGN_OR_RETURN(const std::vector<double> v, table.values.dense_values());
  const auto strides = row_major_strides(extents);
  const std::uint64_t t = strides[a];
  NR_ASSIGN_OR_RETURN(const auto map, coord_map(table.axes[a], bank.merged_grids[family.feature.value].n_bins));
  NR_ASSIGN_OR_RETURN(const auto bases, line_bases(extents, a));
  const std::uint64_t lines = bases.size();

  Steps out;
  NR_ASSIGN_OR_RETURN(const std::uint64_t slots, mul(family.n_steps, lines));
  std::vector<double> steps(slots, 0.0);
  out.floor.assign(family.n_steps, std::numeric_limits<double>::infinity());
  for (std::uint64_t k = 0; k < family.n_steps; ++k) {
    // The band map needs at least n_steps + 2 entries, one per merged cell a step reads.
    if (k + 1 >= map.size()) return repair_fault("step low cell");
    if (k + 2 >= map.size()) return repair_fault("step high cell");
    const std::uint64_t lo = map[k + 1];
    const std::uint64_t hi = map[k + 2];
    // Both merged cells fall in one band, so the step is 0 on every line: the slots keep their 0.0
    // and the floor admits 0.
    if (lo == hi) {
      out.floor[k] = std::min(out.floor[k], 0.0);
      continue;
    }
    NR_ASSIGN_OR_RETURN(const std::uint64_t hi_off, mul(hi, t));
    NR_ASSIGN_OR_RETURN(const std::uint64_t lo_off, mul(lo, t));
    NR_ASSIGN_OR_RETURN(const std::uint64_t row, mul(k, lines));
    for (std::uint64_t l = 0; l < lines; ++l) {
      NR_ASSIGN_OR_RETURN(const std::uint64_t hi_ix, add(bases[l], hi_off));
      NR_ASSIGN_OR_RETURN(const std::uint64_t lo_ix, add(bases[l], lo_off));
      if (hi_ix >= v.size()) return repair_fault("step high value");
      if (lo_ix >= v.size()) return repair_fault("step low value");
      const double step = family.sign * (v[hi_ix] - v[lo_ix]);
      const std::uint64_t slot = row + l;
      if (slot >= steps.size()) return repair_fault("step slot");
      steps[slot] = step;
      if (step < out.floor[k]) out.floor[k] = step;
    }
  }
  finish_floor(out.floor);

  // Partners are the remaining axes in axis order with their extents, so row-major strides over
  // partner_dims reproduce the line order of line_bases.
  const std::size_t n_axes = std::min(extents.size(), table.axes.size());
  for (std::size_t q = 0; q < n_axes; ++q) {
    if (q == a) continue;
    const explain::AxisId& axis = table.axes[q];
    if (axis.raw >= bank.merged_grids.size()) return repair_fault("raw feature outside the merged grids");
    NR_ASSIGN_OR_RETURN(auto pmap, coord_map(axis, bank.merged_grids[axis.raw].n_bins));
    out.partners.push_back(FeatureId{axis.raw});
    out.partner_maps.push_back(std::move(pmap));
    out.partner_dims.push_back(extents[q]);
  }
  out.steps = std::move(steps);
  out.eval_cost = 1;
  return out;
}

// Lower bound of a factored member's smallest step: per box, the smallest
// step over its reachable corners, summed over the boxes.
Status bound_factored(const Family& family, const explain::FactoredEffect& effect, std::size_t a, Steps& out) {
  // The floor starts at 0 and each box adds its smallest reachable step, giving a sum over boxes;
  // eval_cost counts boxes, at least 1.
  out.floor.assign(family.n_steps, 0.0);
  out.eval_cost = std::max<std::uint64_t>(effect.boxes.size(), 1);
  for (const explain::FactoredBox& box : effect.boxes) {
    if (a >= box.low.size()) return repair_fault("box constrained axis");
    // Per other axis, the sides its cells can take: low flag 0, then 1.
    std::vector<std::size_t> others;
    std::vector<std::vector<std::uint64_t>> sides;
    bool some_empty = false;
    for (std::size_t j = 0; j < box.low.size(); ++j) {
      if (j == a) continue;
      std::vector<std::uint64_t> s;
      bool any_false = false;
      bool any_true = false;
      // A side is reachable when some cell of axis j carries that flag value; bit j of a corner
      // index is that flag.
      for (const bool b : box.low[j]) (b ? any_true : any_false) = true;
      if (any_false) s.push_back(0);
      if (any_true) s.push_back(1);
      if (s.empty()) some_empty = true;
      others.push_back(j);
      sides.push_back(std::move(s));
    }
    const auto& cmask = box.low[a];
    for (std::uint64_t k = 0; k < family.n_steps; ++k) {
      if (k + 1 >= cmask.size()) return repair_fault("box low side");
      if (k + 2 >= cmask.size()) return repair_fault("box high side");
      const std::uint64_t lo_bit = cmask[k + 1] ? 1 : 0;
      const std::uint64_t hi_bit = cmask[k + 2] ? 1 : 0;
      // A step whose two cells take the same side, or a box with an axis that has no cells, adds
      // nothing for this step.
      if (lo_bit == hi_bit || some_empty) continue;
      double best = std::numeric_limits<double>::infinity();
      std::vector<std::size_t> pick(others.size(), 0);
      // Tries every combination of reachable sides of the other axes; two other axes with both
      // sides give four corner pairs.
      while (true) {
        std::uint64_t base = 0;
        for (std::size_t o = 0; o < others.size(); ++o) {
          if (pick[o] >= sides[o].size()) return repair_fault("side");
          base |= sides[o][pick[o]] << others[o];
        }
        const std::uint64_t hi_corner = base | (hi_bit << a);
        const std::uint64_t lo_corner = base | (lo_bit << a);
        if (hi_corner >= box.p.size() || lo_corner >= box.p.size()) return repair_fault("box corner");
        const double step = family.sign * (box.p[hi_corner] - box.p[lo_corner]);
        if (step < best) best = step;
        // First other axis varies fastest.
        std::size_t o = 0;
        for (; o < others.size(); ++o) {
          if (++pick[o] < sides[o].size()) break;
          pick[o] = 0;
        }
        if (o == others.size()) break;
      }
      if (std::isfinite(best)) out.floor[k] += best;
    }
  }
  return ok_status();
}

// Partners are all other features of the effect, each with an identity map over its merged cells,
// so the effect is evaluated on merged cells directly.
Result<Steps> factored_steps(const Family& family, const explain::TableBank& bank, std::uint64_t j) {
  if (j >= bank.factored.size()) return repair_fault("factored family table");
  const explain::FactoredEffect& effect = bank.factored[j];
  const auto a_opt = axis_of(effect.u, family.feature);
  if (!a_opt) return repair_fault("factored family table without its feature");
  const std::size_t a = *a_opt;

  Steps out;
  const auto ids = effect.u.ids();
  for (std::size_t q = 0; q < ids.size(); ++q) {
    if (q == a) continue;
    const FeatureId f = ids[q];
    if (f.value >= bank.merged_grids.size()) return repair_fault("raw feature outside the merged grids");
    const std::uint64_t n = bank.merged_grids[f.value].n_bins;
    std::vector<std::uint64_t> identity(n);
    for (std::uint64_t c = 0; c < n; ++c) identity[c] = c;
    out.partners.push_back(f);
    out.partner_maps.push_back(std::move(identity));
    out.partner_dims.push_back(n);
  }

  // Configurations K, saturating: an overflow sends the member to bound mode.
  std::uint64_t configs = 1;
  bool over = false;
  for (const std::uint64_t d : out.partner_dims) over = over || __builtin_mul_overflow(configs, d, &configs);
  std::uint64_t work = 0;
  over = over || __builtin_mul_overflow(configs, family.n_steps, &work);
  over = over || __builtin_mul_overflow(work, std::max<std::uint64_t>(effect.boxes.size(), 1), &work);
  // Past 25e6 configuration × step × box look-ups, or on overflow, the member is bounded and
  // returns with `steps` empty; e.g. two 100-cell partners, 10 steps and 300 boxes make 3e7.
  if (over || work > kExactFactoredBudget) {
    NR_TRY(bound_factored(family, effect, a, out));
    return out;
  }

  // One cell per raw feature of the merged grids; the partner positions and the constrained
  // feature are set below, the rest stay 0.
  std::vector<std::uint32_t> cells(bank.merged_grids.size(), 0);
  if (family.feature.value >= cells.size()) return repair_fault("factored j");
  const auto strides = row_major_strides(out.partner_dims);
  std::vector<double> steps(configs * family.n_steps, 0.0);
  out.floor.assign(family.n_steps, std::numeric_limits<double>::infinity());
  for (std::uint64_t l = 0; l < configs; ++l) {
    for (std::size_t p = 0; p < out.partners.size(); ++p) {
      const std::uint32_t f = out.partners[p].value;
      if (f >= cells.size()) return repair_fault("factored partner");
      // Decodes configuration l into partner cells row-major, first partner slowest, and l is
      // stored at slot k × configs + l as the dense layout does.
      const std::uint64_t c = (l / strides[p]) % out.partner_dims[p];
      // Cells above the u32 range are clamped to its largest value.
      cells[f] = c > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                               : static_cast<std::uint32_t>(c);
    }
    for (std::uint64_t k = 0; k < family.n_steps; ++k) {
      cells[family.feature.value] = static_cast<std::uint32_t>(k + 1);
      NR_ASSIGN_OR_RETURN(const double lo, effect.eval(cells));
      cells[family.feature.value] = static_cast<std::uint32_t>(k + 2);
      NR_ASSIGN_OR_RETURN(const double hi, effect.eval(cells));
      const double step = family.sign * (hi - lo);
      const std::uint64_t slot = k * configs + l;
      if (slot >= steps.size()) return repair_fault("factored slot");
      steps[slot] = step;
      if (step < out.floor[k]) out.floor[k] = step;
    }
  }
  finish_floor(out.floor);
  out.steps = std::move(steps);
  out.eval_cost = 1;
  return out;
}

}  // namespace

NrError repair_fault(std::string_view label) { return NrError::internal(fmt::format("monotone repair: {}", label)); }

// The last stride is 1 and each earlier one multiplies in the next extent: [2,3,4] gives [12,4,1];
// an overflowing product saturates.
std::vector<std::uint64_t> row_major_strides(std::span<const std::uint64_t> extents) {
  std::vector<std::uint64_t> strides(extents.size(), 1);
  for (std::size_t i = extents.size(); i-- > 1;) {
    std::uint64_t s = 0;
    strides[i - 1] = __builtin_mul_overflow(strides[i], extents[i], &s) ? kMaxU64 : s;
  }
  return strides;
}

std::vector<std::uint64_t> extents_u64(const explain::Tensor& t) {
  const auto e = t.extents();
  return {e.begin(), e.end()};
}

// E.g. shape [2,3,4] along axis 1: stride 4, extent 3, 24 cells, blocks start at 0 and 12, bases
// 0–3 and 12–15, eight lines = 24 / 3. A zero extent makes the total 0 and returns no bases before
// the division.
Result<std::vector<std::uint64_t>> line_bases(std::span<const std::uint64_t> shape, std::uint64_t axis) {
  if (axis >= shape.size()) return repair_fault("line axis");
  const auto strides = row_major_strides(shape);
  const std::uint64_t t = strides[axis];
  const std::uint64_t e = shape[axis];
  std::uint64_t total = 1;
  for (const std::uint64_t d : shape) {
    NR_ASSIGN_OR_RETURN(total, mul(total, d));
  }
  std::vector<std::uint64_t> bases;
  if (total == 0) return bases;
  bases.reserve(total / e);
  // Cells with coordinate 0 on the axis: blocks of t consecutive cells, one
  // block every t × e cells.
  for (std::uint64_t block = 0; block < total; block += t * e) {
    for (std::uint64_t g = block; g < block + t; ++g) bases.push_back(g);
  }
  return bases;
}

// Without a band map the coordinate is the merged cell itself; with one it is the band the merged
// cell falls in. Fails if the map is shorter than n or a cell index passes the u32 range.
Result<std::vector<std::uint64_t>> coord_map(const explain::AxisId& axis, std::uint64_t n) {
  std::vector<std::uint64_t> out(n);
  for (std::uint64_t m = 0; m < n; ++m) {
    if (m > std::numeric_limits<std::uint32_t>::max()) return repair_fault("merged cell exceeds u32");
    if (!axis.band_of) {
      out[m] = m;
    } else {
      if (m >= axis.band_of->size()) return repair_fault("merged cell outside the band map");
      out[m] = (*axis.band_of)[m];
    }
  }
  return out;
}

// Reads the main table's dense values as one line indexed by merged cell, with the same k + 1, k +
// 2 pairing as the members.
Result<std::vector<double>> main_steps(const explain::EffectTable& main, const Family& family) {
  NR_ASSIGN_OR_RETURN(const std::vector<double> v, main.values.dense_values());
  std::vector<double> out(family.n_steps);
  for (std::uint64_t k = 0; k < family.n_steps; ++k) {
    if (k + 1 >= v.size()) return repair_fault("main low");
    if (k + 2 >= v.size()) return repair_fault("main high");
    out[k] = family.sign * (v[k + 2] - v[k + 1]);
  }
  return out;
}

// Any member's failure stops the whole family.
Result<std::vector<Steps>> family_steps(const Family& family, const explain::TableBank& bank) {
  std::vector<Steps> out;
  out.reserve(family.interactions.size() + family.factored.size());
  for (const std::uint64_t i : family.interactions) {
    NR_ASSIGN_OR_RETURN(Steps s, dense_steps(family, bank, i));
    out.push_back(std::move(s));
  }
  for (const std::uint64_t j : family.factored) {
    NR_ASSIGN_OR_RETURN(Steps s, factored_steps(family, bank, j));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace norva::monotone
