/*
 * Scores how much a candidate split would grow the table that a tree's distinct raw features span,
 * and turns that into gain multipliers. `RealizedExtent` collects, for each raw feature, the cut
 * bins used by accepted trees. `multiplier_pair` reads those counts, or the axis grids when no
 * extent is given. It multiplies the counts into a projected cell count and compares that with an
 * order-dependent budget.
 */
#include "core/engine/split/budget.hpp"

#include <cmath>
#include <limits>

#include "core/engine/split/params.hpp"
#include "core/util/float.hpp"

namespace norva::engine::split {

Status RealizedExtent::record_tree(std::span<const Split> splits, std::span<const AxisProvenance> provenance) {
  for (const Split& s : splits) {
    // Checks run split by split, so an earlier split's bin stays set when a later split fails.
    if (s.axis >= provenance.size()) return internal("realized-extent split axis provenance");
    const std::uint32_t raw = provenance[s.axis].raw.value;
    if (raw >= sets_.size()) return internal("realized-extent raw feature index");
    sets_[raw].set(s.bin_le);
  }
  return {};
}

namespace {

constexpr const char* kOverflow = "budget-prior projected cell count overflowed u64";

// Cell products are checked for overflow and return an error instead of wrapping.
Result<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return internal(kOverflow);
  return out;
}

// For example, budget 100, projected 400 and beta 0.5 give (100/400)^0.5 = 0.5.
double multiplier(std::uint64_t projected, std::uint64_t budget, double beta) {
  if (projected <= budget) return 1.0;
  return std::pow(static_cast<double>(budget) / static_cast<double>(projected), beta);
}

}  // namespace

Result<MultiplierPair> TableBudgetPenalty::multiplier_pair(std::uint32_t axis,
                                                           std::span<const std::uint32_t> split_axes,
                                                           std::span<const AxisProvenance> provenance,
                                                           std::span<const data::BorderGrid> grids,
                                                           const RealizedExtent* extent, bool deep) const {
  if (axis >= provenance.size()) return internal("budget-prior candidate axis provenance");
  const std::uint32_t raw_d = provenance[axis].raw.value;
  std::vector<std::uint32_t> raws;
  std::vector<std::uint64_t> cells_of;
  raws.reserve(split_axes.size() + 1);
  cells_of.reserve(split_axes.size() + 1);
  // Axes sharing a raw feature count once, and the first such axis supplies the grid. With an
  // extent, a raw with 3 realized cuts counts 5 cells.
  auto visit = [&](std::uint32_t a) -> Status {
    if (a >= provenance.size()) return internal("budget-prior axis provenance");
    const std::uint32_t r = provenance[a].raw.value;
    for (const std::uint32_t seen : raws) {
      if (seen == r) return {};
    }
    std::uint64_t c = 0;
    if (extent != nullptr) {
      c = static_cast<std::uint64_t>(extent->bins(r).count()) + 2;
    } else {
      if (a >= grids.size()) return internal("budget-prior axis grid");
      c = grids[a].n_bins;
    }
    raws.push_back(r);
    cells_of.push_back(c);
    return {};
  };
  // The candidate goes last, so when its raw is already in the tree it reuses that entry.
  for (const std::uint32_t a : split_axes) NR_TRY(visit(a));
  NR_TRY(visit(axis));

  std::uint64_t p_new = 1;
  std::uint64_t p_old = 1;
  std::optional<std::uint64_t> c_d;
  const std::size_t n = raws.size();
  // p_new multiplies every raw's cells; p_old leaves out the candidate's raw.
  for (std::size_t i = 0; i < n; ++i) {
    NR_ASSIGN_OR_RETURN(p_new, mul(p_new, cells_of[i]));
    if (raws[i] == raw_d) {
      c_d = cells_of[i];
    } else {
      NR_ASSIGN_OR_RETURN(p_old, mul(p_old, cells_of[i]));
    }
  }
  // The budget of a table of order o: the plain budget up to order 3, then
  // divided by order_shrink per further order (at least one cell).
  std::uint64_t budget = cells;
  // For example, cells 1000, order_shrink 2 and 5 raws give 1000 / 2^2 = 250.
  if (n >= 4 && !(order_shrink <= 1.0)) {
    const double shrunk = static_cast<double>(cells) / std::pow(order_shrink, static_cast<double>(n - 3));
    budget = std::max<std::uint64_t>(util::saturating_cast<std::uint64_t>(shrunk), 1);
  }
  MultiplierPair out;
  out.m1 = multiplier(p_new, budget, beta);
  if (!deep) {
    out.m2 = out.m1;
    return out;
  }
  // visit(axis) puts raw_d into raws, so c_d is set unless an earlier step failed.
  if (!c_d) return internal("budget-prior candidate raw");
  std::uint64_t c_plus = 0;
  if (__builtin_add_overflow(*c_d, std::uint64_t{1}, &c_plus)) return internal(kOverflow);
  // The deep case keeps the candidate's raw but with one more cell than it holds now.
  NR_ASSIGN_OR_RETURN(const std::uint64_t p_alt, mul(p_old, c_plus));
  out.m2 = multiplier(p_alt, budget, beta);
  return out;
}

Result<BinSet> realized_bin_set(std::uint32_t axis, std::span<const AxisProvenance> provenance,
                                const RealizedExtent& extent) {
  if (axis >= provenance.size()) return internal("realized-bin axis provenance");
  return extent.bins(provenance[axis].raw.value);
}

}  // namespace norva::engine::split
