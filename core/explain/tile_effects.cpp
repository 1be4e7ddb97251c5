/*
 * Compiles effect tables, raw tables and factored effects into per-tile evaluators and runs them
 * over the points of a PointTile. reachable_cells gives, per raw feature, how many cells the
 * points can take. The factories use that count to check every reachable cell against each effect.
 * Passing effects get per-axis offset arrays from build_offsets, or, for factored effects, class
 * grids from plan_fold and fill_grid, granted from one budget in effect order. The compiled
 * effects keep pointers into the tables and effects they came from, so those must outlive them.
 * eval dispatches on kind_ and uses EffectScratch for per-point indices.
 */
#include "core/explain/tile_effects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::explain {
namespace {

// Label for the allocation failures reported in this file.
constexpr const char* kAllocLabel = "check point effects";

// Row-major strides of a shape whose cell count fits a u32 flat index, or
// nothing (such a table is evaluated point by point).
std::optional<std::vector<std::uint32_t>> strides_of(std::span<const std::uint32_t> ext) {
  std::vector<std::uint32_t> stride(ext.size(), 1);
  std::uint32_t total = 1;
  for (std::size_t k = ext.size(); k-- > 0;) {
    stride[k] = total;
    if (__builtin_mul_overflow(total, ext[k], &total)) return std::nullopt;
  }
  return stride;
}

// A lookup over a tensor of extents `ext`, the coordinate of reachable cell q
// on axis k being coord(k, q), or false when some reachable cell has no
// coordinate inside its extent.
template <class Coord>
Result<bool> build_offsets(std::span<const std::uint32_t> ext, std::span<const std::uint64_t> reach,
                           std::span<const std::uint32_t> raws, Coord&& coord,
                           std::vector<std::vector<std::uint32_t>>& offsets) {
  const std::optional<std::vector<std::uint32_t>> stride = strides_of(ext);
  if (!stride) return false;
  // A false result can leave offsets partly filled; table_lookup then returns a per-point effect
  // whose eval never reads them, and factored treats it as an internal error.
  NR_TRY(util::try_grow(kAllocLabel, [&] { offsets.resize(raws.size()); }));
  for (std::size_t k = 0; k < raws.size(); ++k) {
    const std::uint64_t n = reach[raws[k]];
    NR_TRY(util::try_grow(kAllocLabel, [&] { offsets[k].resize(n); }));
    for (std::uint64_t q = 0; q < n; ++q) {
      const std::optional<std::uint64_t> c = coord(k, q);
      if (!c || *c >= ext[k]) return false;
      // coord is below ext[k] and the cell count fits u32, so the product stays in u32; summed
      // over the axes, the offsets give the row-major flat index.
      offsets[k][q] = static_cast<std::uint32_t>(*c) * (*stride)[k];
    }
  }
  return true;
}

// The classes of one factored effect's reachable cells, axis by axis.
struct FoldPlan {
  bool lookup_safe = false;                       // no reachable point can make eval fail
  std::vector<std::vector<std::uint32_t>> of;     // per axis, per reachable cell: its class
  std::vector<std::vector<std::uint32_t>> first;  // per axis, per class: its first cell
  std::uint64_t grid_cells = 0;                   // product of the class counts; 0 on overflow
};

// The axes a box reads, as FactoredEffect::eval bounds them.
std::size_t box_axes(const FactoredEffect& e, const FactoredBox& box) {
  return std::min({e.u.order(), box.low.size(), e.axes.size()});
}

Result<FoldPlan> plan_fold(const FactoredEffect& e, std::span<const std::uint64_t> reach) {
  FoldPlan plan;
  // Each check below guards an index eval could take out of range; on the first failure the plan
  // stays unsafe with grid_cells 0.
  for (const AxisId& a : e.axes) {
    if (a.raw >= reach.size()) return plan;
  }
  for (const FactoredBox& box : e.boxes) {
    const std::size_t nb = box_axes(e, box);
    // A corner packs one bit per read axis, so at most 31 axes fit a u32, and p must hold all 2^nb
    // corners.
    if (nb > 31 || box.p.size() < (std::size_t{1} << nb)) return plan;
    for (std::size_t j = 0; j < nb; ++j) {
      // Every reachable cell of an axis must have a mask bit.
      if (box.low[j].size() < reach[e.axes[j].raw]) return plan;
    }
  }
  plan.lookup_safe = true;
  plan.grid_cells = 1;
  NR_TRY(util::try_grow(kAllocLabel, [&] {
    plan.of.resize(e.axes.size());
    plan.first.resize(e.axes.size());
    for (std::size_t j = 0; j < e.axes.size(); ++j) {
      const std::uint64_t n = reach[e.axes[j].raw];
      // Signatures are numbered in order of first appearance. With two boxes whose masks here are
      // [1,1,0,0] and [1,0,0,1], the four cells give four classes. If the second were [1,1,0,0],
      // cells 0 and 1 would be class 0 and cells 2 and 3 class 1.
      std::map<std::vector<bool>, std::uint32_t> classes;
      plan.of[j].resize(n);
      for (std::uint64_t q = 0; q < n; ++q) {
        std::vector<bool> signature;
        for (const FactoredBox& box : e.boxes) {
          if (j < box_axes(e, box)) signature.push_back(box.low[j][q]);
        }
        const auto [it, added] = classes.emplace(std::move(signature), static_cast<std::uint32_t>(classes.size()));
        // The first cell of each class stands for the whole class in fill_grid.
        if (added) plan.first[j].push_back(static_cast<std::uint32_t>(q));
        plan.of[j][q] = it->second;
      }
      // Once zero, the count stays zero, so an overflow on an early axis is not undone by later
      // products.
      if (plan.grid_cells != 0 &&
          __builtin_mul_overflow(plan.grid_cells, static_cast<std::uint64_t>(classes.size()), &plan.grid_cells)) {
        plan.grid_cells = 0;
      }
    }
  }));
  return plan;
}

// The class grid, row-major over the class counts: at every class tuple, the
// boxes' corners at the classes' first cells summed in box order from 0.0,
// as FactoredEffect::eval sums them at any cell of those classes.
Result<std::vector<double>> fill_grid(const FactoredEffect& e, const FoldPlan& plan) {
  const std::size_t d = e.axes.size();
  std::vector<double> grid;
  // Each box's mask at each class's first cell; all cells of a class share every mask, so this bit
  // holds for the whole class.
  std::vector<std::vector<std::vector<std::uint8_t>>> bit(e.boxes.size());  // per box, axis, class
  NR_TRY(util::try_grow(kAllocLabel, [&] {
    grid.resize(plan.grid_cells);
    for (std::size_t b = 0; b < e.boxes.size(); ++b) {
      const FactoredBox& box = e.boxes[b];
      bit[b].resize(box_axes(e, box));
      for (std::size_t j = 0; j < bit[b].size(); ++j) {
        for (const std::uint32_t q : plan.first[j]) bit[b][j].push_back(box.low[j][q] ? 1 : 0);
      }
    }
  }));
  // tuple is an odometer over the class counts, last axis fastest, matching the row-major offsets
  // factored builds for the grid; counts [2, 3] take (0, 2) to (1, 0).
  std::vector<std::uint32_t> tuple(d, 0);
  for (std::uint64_t g = 0; g < plan.grid_cells; ++g) {
    double sum = 0.0;
    for (std::size_t b = 0; b < e.boxes.size(); ++b) {
      std::size_t corner = 0;
      // Bit j of the corner is the box's mask on axis j, the packing eval uses for boxes, and
      // boxes are summed in the same order.
      for (std::size_t j = 0; j < bit[b].size(); ++j) corner |= std::size_t{bit[b][j][tuple[j]]} << j;
      sum += e.boxes[b].p[corner];
    }
    grid[g] = sum;
    for (std::size_t j = d; j-- > 0;) {
      if (++tuple[j] < plan.first[j].size()) break;
      tuple[j] = 0;
    }
  }
  return grid;
}

}  // namespace

// Non-gate features keep 1 (only cell 0); a repeated gate entry writes the same count again.
Result<std::vector<std::uint64_t>> reachable_cells(const MergedGrids& merged, std::span<const std::uint32_t> gate) {
  std::vector<std::uint64_t> reach;
  NR_TRY(util::try_grow(kAllocLabel, [&] { reach.assign(merged.axes.size(), 1); }));
  for (const std::uint32_t r : gate) {
    if (r >= merged.axes.size()) return NrError::internal(fmt::format("merged grid missing raw feature {}", r));
    reach[r] = merged.axes[r].cell_count();
  }
  return reach;
}

Result<EffectScratch> EffectScratch::make() {
  EffectScratch s;
  // eval writes n entries here, so n must not exceed kTilePoints.
  NR_TRY(util::try_grow(kAllocLabel, [&] { s.flat.resize(kTilePoints); }));
  return s;
}

// Each failed check returns out as a PerPoint effect with its evaluator already set, so a table
// that cannot be compiled falls back instead of failing.
Result<TileEffect> TileEffect::table_lookup(std::span<const AxisId> axes, const Tensor& values,
                                           std::span<const std::uint64_t> reach, bool banded, PointEval per_point) {
  TileEffect out;
  out.per_point_ = std::move(per_point);
  const std::span<const std::uint32_t> ext = values.extents();
  if (ext.size() != axes.size()) return out;
  for (const AxisId& a : axes) {
    if (a.raw >= reach.size()) return out;
    out.raws_.push_back(a.raw);
  }
  auto coord = [&](std::size_t k, std::uint64_t q) -> std::optional<std::uint64_t> {
    const std::optional<std::vector<std::uint32_t>>& band = axes[k].band_of;
    // Unbanded tables and axes without a band map use the merged cell itself. A band map shorter
    // than the reachable cells sends the table to per-point evaluation.
    if (!banded || !band) return q;
    if (q >= band->size()) return std::nullopt;
    return (*band)[q];
  };
  NR_ASSIGN_OR_RETURN(const bool in_range, build_offsets(ext, reach, out.raws_, coord, out.offsets_));
  if (!in_range) return out;
  if (const Tensor::Dense* d = values.dense()) {
    // A dense backing shorter than the shape would let a lookup read past it.
    if (d->size() < values.len()) return out;
    out.dense_ = d->data();
  } else {
    out.sparse_ = values.sparse();
  }
  out.kind_ = Kind::Lookup;
  return out;
}

Result<std::vector<TileEffect>> TileEffect::tables(std::span<const EffectTable> tables,
                                                   std::span<const std::uint64_t> reach) {
  // Tables compile independently, one result per index; the evaluator captures the caller's table
  // by reference.
  return util::parallel_map(tables.size(), [&](std::size_t i) {
    const EffectTable& t = tables[i];
    return table_lookup(t.axes, t.values, reach, true, [&t](std::span<const std::uint32_t> x) { return t.eval(x); });
  });
}

Result<std::vector<TileEffect>> TileEffect::raw_tables(const RawBank& raw, std::span<const std::uint64_t> reach) {
  std::vector<const RawTable*> list;
  for (const auto& [u, t] : raw.tables) list.push_back(&t);
  return util::parallel_map(list.size(), [&](std::size_t i) {
    const RawTable& t = *list[i];
    return table_lookup(t.axes, t.values, reach, false,
                        [&t](std::span<const std::uint32_t> x) { return raw_table_value(t, x); });
  });
}

Result<std::vector<TileEffect>> TileEffect::factored(std::span<const FactoredEffect> effects,
                                                     std::span<const std::uint64_t> reach, std::uint64_t n_points) {
  NR_ASSIGN_OR_RETURN(std::vector<FoldPlan> plans,
                      util::parallel_map(effects.size(), [&](std::size_t i) { return plan_fold(effects[i], reach); }));
  // Grids are granted in effect order, so which effects get one does not
  // depend on the thread count (their values would not either way).
  std::vector<char> grid(effects.size(), 0);
  std::uint64_t budget = kFactoredGridBudget;
  for (std::size_t i = 0; i < effects.size(); ++i) {
    const std::uint64_t g = plans[i].grid_cells;
    // A grid must be nonzero, smaller than the point count, and fit what is left of the 2^22
    // budget. With enough points, grids of 3,000,000, 2,000,000 and 1,000,000 cells go as follows:
    // the first leaves 1,194,304, the second is refused and summed box by box, and the third is
    // granted.
    if (plans[i].lookup_safe && g != 0 && g < n_points && g <= budget) {
      grid[i] = 1;
      budget -= g;
    }
  }
  return util::parallel_map(effects.size(), [&](std::size_t i) -> Result<TileEffect> {
    const FactoredEffect& e = effects[i];
    FoldPlan& plan = plans[i];
    TileEffect out;
    if (!plan.lookup_safe) {
      out.per_point_ = [&e](std::span<const std::uint32_t> x) { return e.eval(x); };
      return out;
    }
    for (const AxisId& a : e.axes) out.raws_.push_back(a.raw);
    if (grid[i]) {
      NR_ASSIGN_OR_RETURN(out.grid_, fill_grid(e, plan));
      std::vector<std::uint32_t> classes;
      for (const std::vector<std::uint32_t>& f : plan.first) classes.push_back(static_cast<std::uint32_t>(f.size()));
      auto coord = [&](std::size_t j, std::uint64_t q) -> std::optional<std::uint64_t> { return plan.of[j][q]; };
      // plan_fold numbered every reachable cell, so a cell outside its classes means the plan and
      // the grid disagree.
      NR_ASSIGN_OR_RETURN(const bool in_range, build_offsets(classes, reach, out.raws_, coord, out.offsets_));
      if (!in_range) return NrError::internal("factored class grid escaped its classes");
      out.dense_ = out.grid_.data();
      out.kind_ = Kind::Lookup;
      return out;
    }
    // Masks are copied as bytes over the reachable cells so eval can index them by tile cell; p
    // stays a pointer into the box.
    NR_TRY(util::try_grow(kAllocLabel, [&] {
      for (const FactoredBox& box : e.boxes) {
        Box b;
        b.p = box.p.data();
        b.low.resize(box_axes(e, box));
        for (std::size_t j = 0; j < b.low.size(); ++j) {
          const std::uint64_t n = reach[e.axes[j].raw];
          b.low[j].resize(n);
          for (std::uint64_t q = 0; q < n; ++q) b.low[j][q] = box.low[j][q] ? 1 : 0;
        }
        out.boxes_.push_back(std::move(b));
      }
    }));
    out.kind_ = Kind::Boxes;
    return out;
  });
}

std::optional<TileEffect::DenseLookup> TileEffect::dense_lookup() const {
  // Only dense lookups of one to kFusedRank axes qualify; sparse and rank-0 lookups do not.
  if (kind_ != Kind::Lookup || dense_ == nullptr || raws_.empty() || raws_.size() > kFusedRank) return std::nullopt;
  DenseLookup d;
  d.rank = raws_.size();
  for (std::size_t k = 0; k < d.rank; ++k) {
    d.raws[k] = raws_[k];
    d.offsets[k] = offsets_[k].data();
  }
  d.values = dense_;
  return d;
}

std::size_t TileEffect::eval(PointTile& tile, std::size_t n, double* v, std::uint64_t first, StageFault& fault,
                             EffectScratch& scratch) const {
  switch (kind_) {
    case Kind::Lookup: {
      std::uint32_t* flat = scratch.flat.data();
      if (raws_.empty()) std::fill_n(flat, n, 0u);
      for (std::size_t k = 0; k < raws_.size(); ++k) {
        const std::uint32_t* off = offsets_[k].data();
        const std::uint32_t* cells = tile.cells(raws_[k]);
        // The first axis assigns and later axes add, so flat needs no separate clear.
        if (k == 0) {
          for (std::size_t i = 0; i < n; ++i) flat[i] = off[cells[i]];
        } else {
          for (std::size_t i = 0; i < n; ++i) flat[i] += off[cells[i]];
        }
      }
      if (dense_ != nullptr) {
        for (std::size_t i = 0; i < n; ++i) v[i] = dense_[flat[i]];
      } else {
        // Each point binary-searches the ascending entries; an absent entry reads 0.0.
        const std::vector<SparseEntry>& s = *sparse_;
        for (std::size_t i = 0; i < n; ++i) {
          const auto it = std::lower_bound(s.begin(), s.end(), flat[i],
                                           [](const SparseEntry& e, std::uint64_t f) { return e.index < f; });
          v[i] = it != s.end() && it->index == flat[i] ? it->value : 0.0;
        }
      }
      return n;
    }
    case Kind::Boxes: {
      // Each point's sum takes the boxes in order, from 0.0.
      std::uint32_t* corner = scratch.flat.data();
      // Same corner packing and box order as fill_grid, so a folded and an unfolded effect give
      // the same sums.
      std::fill_n(v, n, 0.0);
      for (const Box& box : boxes_) {
        std::fill_n(corner, n, 0u);
        for (std::size_t j = 0; j < box.low.size(); ++j) {
          const std::uint8_t* low = box.low[j].data();
          const std::uint32_t* cells = tile.cells(raws_[j]);
          for (std::size_t i = 0; i < n; ++i) corner[i] |= std::uint32_t{low[cells[i]]} << j;
        }
        for (std::size_t i = 0; i < n; ++i) v[i] += box.p[corner[i]];
      }
      return n;
    }
    case Kind::PerPoint:
      for (std::size_t i = 0; i < n; ++i) {
        const Result<double> value = per_point_(tile.cell_row(i));
        if (!value.ok()) {
          // The fault gets the global index first + i; v[0..i) are written and the rest is
          // untouched.
          fault.offer(first + i, value.error());
          return i;
        }
        v[i] = *value;
      }
      return n;
  }
  return n;
}

// Same Horner form as Tensor::flat_index, but axis a's coordinate is the row's cell of that axis's
// raw feature: extents [2, 3] with cells 1 and 2 give 5.
Result<double> raw_table_value(const RawTable& t, std::span<const std::uint32_t> x_cells) {
  const std::span<const std::uint32_t> ext = t.values.extents();
  if (t.axes.size() != ext.size()) return NrError::internal("raw checkpoint coord out of range");
  std::uint64_t flat = 0;
  for (std::size_t a = 0; a < t.axes.size(); ++a) {
    const std::uint32_t raw = t.axes[a].raw;
    if (raw >= x_cells.size()) return NrError::internal("raw checkpoint x_cells missing raw");
    const std::uint32_t c = x_cells[raw];
    if (c >= ext[a] || __builtin_mul_overflow(flat, static_cast<std::uint64_t>(ext[a]), &flat) ||
        __builtin_add_overflow(flat, static_cast<std::uint64_t>(c), &flat)) {
      return NrError::internal("raw checkpoint coord out of range");
    }
  }
  if (const Tensor::Dense* d = t.values.dense()) {
    // A from_parts tensor may hold fewer dense values than its shape.
    if (flat >= d->size()) return NrError::internal("raw checkpoint coord out of range");
    return (*d)[flat];
  }
  const Tensor::Sparse& s = *t.values.sparse();
  const auto it = std::lower_bound(s.begin(), s.end(), flat,
                                   [](const SparseEntry& e, std::uint64_t f) { return e.index < f; });
  return it != s.end() && it->index == flat ? it->value : 0.0;
}

}  // namespace norva::explain
