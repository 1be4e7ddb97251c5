// Scoring a tile of rows against a compiled bank.
//
// Rows are taken in blocks of kBlock. For each block the trees run in model
// order; each tree first computes the leaf index of every row of the block
// from the bin columns of its split axes, 16 rows per step with branch-free
// byte compares, then adds its leaf × weight products (precomputed once per
// block in f64) to the rows' f64 sums. Every row therefore sees exactly the
// additions of the single-row scorer, in the same order:
//
//   acc = f64(base);  acc += f64(leaf_t) * f64(alpha_t), t in model order
//   score = f32(acc + corr)   with corr summed from 0.0 over the tables
//
// Contiguous row ids read the matrix columns in place; other row lists are
// first gathered, per used axis, into a small column-major scratch block.

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "core/engine/mod/correction.hpp"
#include "core/scoring/tree_bank.hpp"
#include "core/util/checked.hpp"

namespace norva::scoring {
namespace {

constexpr std::size_t kBlock = 512;
constexpr unsigned kMaxLevels = 8;

// One tree as the block kernel sees it, whatever its layout.
struct TreeView {
  unsigned depth = 0;
  std::uint32_t axis[kMaxLevels] = {};
  std::uint8_t bin_le[kMaxLevels] = {};
  std::uint8_t missing_mask = 0;
  float alpha = 0.0f;
  const float* leaves = nullptr;
};

TreeView view_of(const PackedTree& t) {
  TreeView v;
  v.depth = t.depth;
  for (unsigned l = 0; l < 3; ++l) {
    v.axis[l] = t.feat[l];
    v.bin_le[l] = t.bin_le[l];
  }
  v.missing_mask = t.missing_mask;
  v.alpha = t.alpha;
  v.leaves = t.leaves;
  return v;
}

TreeView view_of(const ArenaTree& t, const float* arena) {
  TreeView v;
  v.depth = t.depth;
  for (unsigned l = 0; l < kMaxLevels; ++l) {
    v.axis[l] = t.feat[l];
    v.bin_le[l] = t.bin_le[l];
  }
  v.missing_mask = t.missing_mask;
  v.alpha = t.alpha;
  v.leaves = arena + t.leaf_offset;
  return v;
}

TreeView view_of(const WideTree& t) {
  TreeView v;
  v.depth = t.depth;
  for (unsigned l = 0; l < kMaxLevels; ++l) {
    v.axis[l] = t.feat[l];
    v.bin_le[l] = t.bin_le[l];
  }
  v.missing_mask = t.missing_mask;
  v.alpha = t.alpha;
  v.leaves = t.leaves.data();
  return v;
}

// Sixteen bytes processed as one value: plain SSE2 on x86-64, NEON on ARM.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

inline Bytes16 load16(const std::uint8_t* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline Bytes16 splat16(std::uint8_t x) {
  Bytes16 v;
  std::memset(&v, x, sizeof v);
  return v;
}

// Leaf index of every row of the block. A row's bit at level l is
//   (b <= bin_le) XOR (b == 0 AND NOT missing_left)
// because the missing bin 0 always passes b <= bin_le, and the XOR turns it
// into missing_left.
template <unsigned D>
void leaf_indices(const std::uint8_t* const* cols, const TreeView& t, std::size_t n, std::uint8_t* idx) {
  Bytes16 le[D];
  Bytes16 flip[D];
  for (unsigned l = 0; l < D; ++l) {
    le[l] = splat16(t.bin_le[l]);
    flip[l] = splat16(((t.missing_mask >> l) & 1u) ? 0x00 : 0xFF);
  }
  const Bytes16 zero = splat16(0);
  std::size_t r = 0;
  for (; r + 16 <= n; r += 16) {
    Bytes16 acc = zero;
    for (unsigned l = 0; l < D; ++l) {
      const Bytes16 b = load16(cols[l] + r);
      const Bytes16 pass = reinterpret_cast<Bytes16>(b <= le[l]);
      const Bytes16 missing = reinterpret_cast<Bytes16>(b == zero);
      acc |= (pass ^ (missing & flip[l])) & splat16(static_cast<std::uint8_t>(1u << l));
    }
    std::memcpy(idx + r, &acc, sizeof acc);
  }
  for (; r < n; ++r) {
    unsigned i = 0;
    for (unsigned l = 0; l < D; ++l) {
      const std::uint8_t b = cols[l][r];
      const unsigned bit = b == 0 ? (t.missing_mask >> l) & 1u : static_cast<unsigned>(b <= t.bin_le[l]);
      i |= bit << l;
    }
    idx[r] = static_cast<std::uint8_t>(i);
  }
}

// Adds one tree's weighted leaf to every row sum of the block.
template <unsigned D>
void add_tree(const std::uint8_t* const* col_of_axis, const TreeView& t, std::size_t n, std::uint8_t* idx,
              double* acc) {
  const std::uint8_t* cols[D];
  for (unsigned l = 0; l < D; ++l) cols[l] = col_of_axis[t.axis[l]];
  leaf_indices<D>(cols, t, n, idx);
  // The product of a leaf and the weight is the same for every row that
  // reaches the leaf, so it is formed once per block.
  double prod[std::size_t{1} << D];
  const double alpha = static_cast<double>(t.alpha);
  for (std::size_t i = 0; i < (std::size_t{1} << D); ++i) prod[i] = static_cast<double>(t.leaves[i]) * alpha;
  for (std::size_t r = 0; r < n; ++r) acc[r] += prod[idx[r]];
}

void add_tree_any(const std::uint8_t* const* col_of_axis, const TreeView& t, std::size_t n, std::uint8_t* idx,
                  double* acc) {
  switch (t.depth) {
    case 0: {
      const double p = static_cast<double>(t.leaves[0]) * static_cast<double>(t.alpha);
      for (std::size_t r = 0; r < n; ++r) acc[r] += p;
      return;
    }
    case 1: return add_tree<1>(col_of_axis, t, n, idx, acc);
    case 2: return add_tree<2>(col_of_axis, t, n, idx, acc);
    case 3: return add_tree<3>(col_of_axis, t, n, idx, acc);
    case 4: return add_tree<4>(col_of_axis, t, n, idx, acc);
    case 5: return add_tree<5>(col_of_axis, t, n, idx, acc);
    case 6: return add_tree<6>(col_of_axis, t, n, idx, acc);
    case 7: return add_tree<7>(col_of_axis, t, n, idx, acc);
    default: return add_tree<8>(col_of_axis, t, n, idx, acc);
  }
}

// The checks the single-row scorer makes on every row depend only on the
// bank and the column count, so they are made once, before the first row.
Status check_trees(const ScoringBank& bank, std::size_t n_cols) {
  switch (bank.layout()) {
    case Layout::Packed:
      for (const PackedTree& t : bank.packed()) {
        for (unsigned l = 0; l < t.depth; ++l) {
          if (l >= 3) return NrError::internal("packed tree level escaped feat array");
          if (t.feat[l] >= n_cols) {
            return NrError::shape_mismatch(fmt::format("row has no axis {} for packed scoring", t.feat[l]));
          }
        }
      }
      break;
    case Layout::Arena:
      for (const ArenaTree& t : bank.arena_trees()) {
        for (unsigned l = 0; l < t.depth; ++l) {
          if (l >= kMaxLevels) return NrError::internal("arena tree level escaped feat array");
          if (t.feat[l] >= n_cols) {
            return NrError::shape_mismatch(fmt::format("row has no axis {} for arena scoring", t.feat[l]));
          }
        }
        const std::size_t last = static_cast<std::size_t>(t.leaf_offset) + (std::size_t{1} << t.depth) - 1;
        if (last >= bank.arena().size()) {
          return NrError::internal(
              fmt::format("arena leaf index {} escaped the leaf arena (len {})", last, bank.arena().size()));
        }
      }
      break;
    case Layout::Wide:
      for (const WideTree& t : bank.wide()) {
        for (unsigned l = 0; l < t.depth; ++l) {
          if (l >= kMaxLevels) return NrError::internal("wide tree level escaped feat array");
          if (t.feat[l] >= n_cols) {
            return NrError::shape_mismatch(fmt::format("row has no axis {} for wide scoring", t.feat[l]));
          }
        }
        if ((std::size_t{1} << t.depth) > t.leaves.size()) {
          return NrError::internal("wide leaf index escaped the tree's leaf table");
        }
      }
      break;
  }
  return {};
}

template <class Fn>
void for_each_tree(const ScoringBank& bank, Fn&& fn) {
  switch (bank.layout()) {
    case Layout::Packed:
      for (const PackedTree& t : bank.packed()) fn(view_of(t));
      break;
    case Layout::Arena:
      for (const ArenaTree& t : bank.arena_trees()) fn(view_of(t, bank.arena().data()));
      break;
    case Layout::Wide:
      for (const WideTree& t : bank.wide()) fn(view_of(t));
      break;
  }
}

bool contiguous(std::span<const std::uint32_t> ids) {
  for (std::size_t k = 1; k < ids.size(); ++k) {
    if (ids[k] != ids[0] + k) return false;
  }
  return true;
}

}  // namespace

Status score_tile(const ScoringBank& bank, const data::BinnedMatrix& matrix, std::span<const std::uint32_t> rows,
                  std::optional<std::span<const float>> base, std::span<float> out) {
  const std::size_t n_rows = matrix.n_rows;
  if (out.size() != rows.size()) {
    return NrError::shape_mismatch(fmt::format("out len {} != rows len {}", out.size(), rows.size()));
  }
  if (base && base->size() != n_rows) {
    return NrError::shape_mismatch(fmt::format("offset len {} != n_rows {}", base->size(), n_rows));
  }
  const std::size_t n_cols = matrix.columns.size();
  for (std::size_t j = 0; j < n_cols; ++j) {
    if (matrix.columns[j].size() != n_rows) {
      return NrError::shape_mismatch(
          fmt::format("column {} len {} != n_rows {}", j, matrix.columns[j].size(), n_rows));
    }
  }
  // Rows are scored in list order up to the first id outside the matrix,
  // which is then reported.
  std::size_t n_good = 0;
  while (n_good < rows.size() && rows[n_good] < n_rows) ++n_good;
  if (n_good > 0) {
    NR_TRY(check_trees(bank, n_cols));

    std::vector<const std::uint8_t*> col_of_axis;
    NR_TRY(util::try_reserve(col_of_axis, n_cols, "tree scorer column table"));
    col_of_axis.assign(n_cols, nullptr);
    std::span<const std::uint32_t> used = bank.used_axes();
    std::size_t n_used_here = 0;
    while (n_used_here < used.size() && used[n_used_here] < n_cols) ++n_used_here;
    std::vector<std::uint8_t> gathered;

    alignas(64) double acc[kBlock];
    alignas(64) std::uint8_t idx[kBlock];
    const auto& corr_bank = bank.correction();

    for (std::size_t start = 0; start < n_good; start += kBlock) {
      const std::size_t n = std::min(kBlock, n_good - start);
      const std::span<const std::uint32_t> ids = rows.subspan(start, n);
      if (contiguous(ids)) {
        for (std::size_t u = 0; u < n_used_here; ++u) {
          col_of_axis[used[u]] = matrix.columns[used[u]].data() + ids[0];
        }
      } else {
        if (gathered.empty() && n_used_here > 0) {
          NR_ASSIGN_OR_RETURN(gathered, util::try_alloc<std::uint8_t>(n_used_here * kBlock, "tree scorer gather block"));
        }
        for (std::size_t u = 0; u < n_used_here; ++u) {
          const std::uint8_t* col = matrix.columns[used[u]].data();
          std::uint8_t* dst = gathered.data() + u * kBlock;
          for (std::size_t r = 0; r < n; ++r) dst[r] = col[ids[r]];
          col_of_axis[used[u]] = dst;
        }
      }
      if (base) {
        for (std::size_t r = 0; r < n; ++r) acc[r] = static_cast<double>((*base)[ids[r]]);
      } else {
        for (std::size_t r = 0; r < n; ++r) acc[r] = 0.0;
      }
      for_each_tree(bank, [&](const TreeView& t) { add_tree_any(col_of_axis.data(), t, n, idx, acc); });
      if (corr_bank) {
        for (std::size_t r = 0; r < n; ++r) {
          NR_ASSIGN_OR_RETURN(const double corr, engine::correction_sum(*corr_bank, n_cols, [&](std::uint32_t axis) {
                                return col_of_axis[axis][r];
                              }));
          out[start + r] = static_cast<float>(acc[r] + corr);
        }
      } else {
        // The correction sum of a bank without tables is 0.0; adding it keeps
        // the single-row scorer's result bit for bit (it turns -0 into +0).
        for (std::size_t r = 0; r < n; ++r) out[start + r] = static_cast<float>(acc[r] + 0.0);
      }
    }
  }
  if (n_good < rows.size()) {
    return NrError::shape_mismatch(fmt::format("row id {} outside n_rows {}", rows[n_good], n_rows));
  }
  return {};
}

}  // namespace norva::scoring
