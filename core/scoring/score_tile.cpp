// Scoring a tile of rows against a compiled bank.
//
// Rows are taken in blocks of kTreeBlock. For each block the trees run in
// model order, kGroup at a time: each tree of a group computes the leaf index
// of every row of the block from the bin columns of its split axes, 16 rows
// per step with branch-free byte compares, and forms its leaf × weight
// products in f64; then every row adds the group's products to its f64 sum,
// one tree after another. Every row therefore sees exactly the additions of
// the single-row scorer, in the same order:
//
//   acc = f64(base);  acc += f64(leaf_t) * f64(alpha_t), t in model order
//   score = f32(acc + corr)   with corr summed from 0.0 over the tables
//
// The block step (add_tree_sums) also serves callers that keep the f64 sums,
// such as the decomposition checks, which seed them with their own values.
// Contiguous row ids read the matrix columns in place; other row lists are
// first gathered, per used axis, into a small column-major scratch block.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/engine/mod/correction.hpp"
#include "core/scoring/tree_bank.hpp"
#include "core/util/checked.hpp"

namespace norva::scoring {
namespace {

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

using SignedBytes16 = std::int8_t __attribute__((vector_size(16)));

// Leaf index of row r, scalar form.
inline std::uint8_t row_index(const std::uint8_t* const* cols, const TreeView& t, unsigned depth, std::size_t r) {
  unsigned i = 0;
  for (unsigned l = 0; l < depth; ++l) i |= t.bit(cols[l][r], l) << l;
  return static_cast<std::uint8_t>(i);
}

// Leaf index of every row of the block, 16 rows per step.
//
// One unsigned comparison x < T decides a level, with
//   missing_left:     x = b,      T = bin_le + 1   (bin 0 passes)
//   not missing_left: x = b - 1,  T = bin_le       (bin 0 wraps to 255, fails)
// both mod 256; bin_le <= 254 keeps T below 256. SSE2 compares signed bytes
// only, so both sides are offset by 0x80, which folds into the addition.
// The bits are gathered from the deepest level down: idx = 2·idx + bit.
template <unsigned D>
void leaf_indices(const std::uint8_t* const* cols, const TreeView& t, std::size_t n, std::uint8_t* idx) {
  Bytes16 add[D];
  SignedBytes16 thr[D];
#pragma GCC unroll 8
  for (unsigned l = 0; l < D; ++l) {
    const bool missing_left = (t.missing_mask >> l) & 1u;
    const unsigned shift = missing_left ? 0u : 0xFFu;
    const unsigned limit = missing_left ? t.bin_le[l] + 1u : t.bin_le[l];
    add[l] = splat16(static_cast<std::uint8_t>(shift + 0x80u));
    thr[l] = reinterpret_cast<SignedBytes16>(splat16(static_cast<std::uint8_t>(limit ^ 0x80u)));
  }
  std::size_t r = 0;
  for (; r + 16 <= n; r += 16) {
    Bytes16 acc = splat16(0);
#pragma GCC unroll 8
    for (unsigned k = 0; k < D; ++k) {
      const unsigned l = D - 1 - k;
      const SignedBytes16 x = reinterpret_cast<SignedBytes16>(load16(cols[l] + r) + add[l]);
      const Bytes16 pass = reinterpret_cast<Bytes16>(thr[l] > x);  // 0xFF where the bit is 1
      acc = acc + acc - pass;
    }
    std::memcpy(idx + r, &acc, sizeof acc);
  }
  for (; r < n; ++r) idx[r] = row_index(cols, t, D, r);
}

// Leaf indices of one tree for the block, dispatched on the depth once per
// tree and block rather than per row.
void tree_indices(const std::uint8_t* const* col_of_axis, const TreeView& t, std::size_t n, std::uint8_t* idx) {
  const std::uint8_t* cols[kMaxLevels];
  const unsigned depth = std::min(t.depth, kMaxLevels);
  bool full_threshold = false;
  for (unsigned l = 0; l < depth; ++l) {
    cols[l] = col_of_axis[t.axis[l]];
    full_threshold |= t.bin_le[l] == 255;
  }
  if (full_threshold) {
    // A threshold of 255 (which no validated grid allows) does not fit the
    // byte comparison above; such a tree takes the scalar walk.
    for (std::size_t r = 0; r < n; ++r) idx[r] = row_index(cols, t, depth, r);
    return;
  }
  switch (t.depth) {
    case 0: std::memset(idx, 0, n); return;
    case 1: return leaf_indices<1>(cols, t, n, idx);
    case 2: return leaf_indices<2>(cols, t, n, idx);
    case 3: return leaf_indices<3>(cols, t, n, idx);
    case 4: return leaf_indices<4>(cols, t, n, idx);
    case 5: return leaf_indices<5>(cols, t, n, idx);
    case 6: return leaf_indices<6>(cols, t, n, idx);
    case 7: return leaf_indices<7>(cols, t, n, idx);
    default: return leaf_indices<8>(cols, t, n, idx);
  }
}

// The product of a leaf and the tree weight is the same for every row that
// reaches the leaf, so it is formed once per tree and block.
void leaf_products(const TreeView& t, double* prod) {
  const double alpha = static_cast<double>(t.alpha);
  const std::size_t n_leaves = std::size_t{1} << std::min(t.depth, kMaxLevels);
  for (std::size_t i = 0; i < n_leaves; ++i) prod[i] = static_cast<double>(t.leaves[i]) * alpha;
}

// Trees are added G at a time: each row's sum stays in a register across
// the G additions, which are still made one after another in model order.
constexpr unsigned kGroup = 8;
constexpr std::size_t kMaxLeaves = std::size_t{1} << kMaxLevels;

// The products of one group of trees and each tree's leaf index per row.
using GroupProducts = const double (*)[kMaxLeaves];
using GroupIndices = const std::uint8_t (*)[kTreeBlock];

template <unsigned G>
void add_products(GroupProducts prod, GroupIndices idx, std::size_t n, double* acc) {
  for (std::size_t r = 0; r < n; ++r) {
    double a = acc[r];
#pragma GCC unroll 16
    for (unsigned g = 0; g < G; ++g) a += prod[g][idx[g][r]];
    acc[r] = a;
  }
}

// Two sums per row receive the same products, each in model order.
template <unsigned G>
void add_products(GroupProducts prod, GroupIndices idx, std::size_t n, double* acc, double* acc2) {
  for (std::size_t r = 0; r < n; ++r) {
    double a = acc[r];
    double b = acc2[r];
#pragma GCC unroll 16
    for (unsigned g = 0; g < G; ++g) {
      const double x = prod[g][idx[g][r]];
      a += x;
      b += x;
    }
    acc[r] = a;
    acc2[r] = b;
  }
}

bool contiguous(std::span<const std::uint32_t> ids) {
  for (std::size_t k = 1; k < ids.size(); ++k) {
    if (ids[k] != ids[0] + k) return false;
  }
  return true;
}

template <class AddGroup>
void add_tree_groups(const ScoringBank& bank, const std::uint8_t* const* col_of_axis, std::size_t n,
                     AddGroup&& add_group) {
  const std::size_t n_trees = bank.n_trees();
  alignas(64) std::uint8_t idx[kGroup][kTreeBlock];
  alignas(64) double prod[kGroup][kMaxLeaves];
  for (std::size_t t0 = 0; t0 < n_trees; t0 += kGroup) {
    const unsigned g_count = static_cast<unsigned>(std::min<std::size_t>(kGroup, n_trees - t0));
    for (unsigned g = 0; g < g_count; ++g) {
      const TreeView t = bank.tree(t0 + g);
      tree_indices(col_of_axis, t, n, idx[g]);
      leaf_products(t, prod[g]);
    }
    add_group(static_cast<GroupProducts>(prod), static_cast<GroupIndices>(idx), g_count);
  }
}

}  // namespace

void add_tree_sums(const ScoringBank& bank, const std::uint8_t* const* col_of_axis, std::size_t n, double* acc) {
  add_tree_groups(bank, col_of_axis, n, [&](GroupProducts prod, GroupIndices idx, unsigned g_count) {
    if (g_count == kGroup) {
      add_products<kGroup>(prod, idx, n, acc);
    } else {
      for (unsigned g = 0; g < g_count; ++g) add_products<1>(prod + g, idx + g, n, acc);
    }
  });
}

void add_tree_sums(const ScoringBank& bank, const std::uint8_t* const* col_of_axis, std::size_t n, double* acc,
                   double* acc2) {
  add_tree_groups(bank, col_of_axis, n, [&](GroupProducts prod, GroupIndices idx, unsigned g_count) {
    if (g_count == kGroup) {
      add_products<kGroup>(prod, idx, n, acc, acc2);
    } else {
      for (unsigned g = 0; g < g_count; ++g) add_products<1>(prod + g, idx + g, n, acc, acc2);
    }
  });
}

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
    // The single-row scorer checks the trees against every row; those checks
    // depend only on the column count, so they are made once here.
    NR_TRY(bank.check_row_width(n_cols));

    std::vector<const std::uint8_t*> col_of_axis;
    NR_TRY(util::try_reserve(col_of_axis, n_cols, "tree scorer column table"));
    col_of_axis.assign(n_cols, nullptr);
    std::span<const std::uint32_t> used = bank.used_axes();
    std::size_t n_used_here = 0;
    while (n_used_here < used.size() && used[n_used_here] < n_cols) ++n_used_here;
    std::vector<std::uint8_t> gathered;

    alignas(64) double acc[kTreeBlock];
    const auto& corr_bank = bank.correction();

    for (std::size_t start = 0; start < n_good; start += kTreeBlock) {
      const std::size_t n = std::min(kTreeBlock, n_good - start);
      const std::span<const std::uint32_t> ids = rows.subspan(start, n);
      if (contiguous(ids)) {
        for (std::size_t u = 0; u < n_used_here; ++u) {
          col_of_axis[used[u]] = matrix.columns[used[u]].data() + ids[0];
        }
      } else {
        if (gathered.empty() && n_used_here > 0) {
          NR_ASSIGN_OR_RETURN(gathered,
                              util::try_alloc<std::uint8_t>(n_used_here * kTreeBlock, "tree scorer gather block"));
        }
        for (std::size_t u = 0; u < n_used_here; ++u) {
          const std::uint8_t* col = matrix.columns[used[u]].data();
          std::uint8_t* dst = gathered.data() + u * kTreeBlock;
          for (std::size_t r = 0; r < n; ++r) dst[r] = col[ids[r]];
          col_of_axis[used[u]] = dst;
        }
      }
      if (base) {
        for (std::size_t r = 0; r < n; ++r) acc[r] = static_cast<double>((*base)[ids[r]]);
      } else {
        for (std::size_t r = 0; r < n; ++r) acc[r] = 0.0;
      }
      add_tree_sums(bank, col_of_axis.data(), n, acc);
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
