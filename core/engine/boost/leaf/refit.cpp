/*
 * Re-fits the leaf values of all trees jointly by Newton iterations on the whole model's loss.
 * build_membership records each row's leaf in every tree. Raw scores are f0 + offset + Σ_t
 * α_t·θ_(t,leaf), with θ laid out as kRefitStride columns per tree. Each iteration builds
 * ridge-regularised normal equations from the current gradients and hessians and solves them by
 * Cholesky, raising the diagonal jitter as needed. It then line-searches from the old leaves
 * towards the solution on the fit rows' deviance. An optional monotone projection follows, and the
 * caller's trees and raw scores are overwritten only at the very end.
 */
#include "core/engine/boost/leaf/refit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "core/engine/boost/leaf/dense_solve.hpp"
#include "core/engine/boost/sample/rows.hpp"
#include "core/engine/mod/tree_columns.hpp"
#include "core/engine/split/monotone.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"

namespace norva::engine::boost {
namespace {

// Diagonal jitters tried in turn, relative to the largest diagonal entry.
constexpr std::array<double, 4> kJitters = {0.0, 1e-12, 1e-10, 1e-8};
// Each trial halves the step, so the last one tries 2^-31 of the full Newton step.
constexpr int kLineSearchTrials = 32;

// One leaf index per (row, tree), row-major: entry r × T + t.
Result<std::vector<std::uint8_t>> build_membership(const data::BinnedMatrix& matrix,
                                                   std::span<const WeightedTree> trees) {
  const std::size_t n_trees = trees.size();
  const std::size_t n_rows = matrix.n_rows;
  // The membership buffer holds one entry per (row, tree) pair, and the product is checked for
  // overflow before allocating.
  NR_ASSIGN_OR_RETURN(const std::size_t total, util::checked_mul(n_rows, n_trees, "leaf membership shape overflow"));
  NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> membership, util::try_alloc<std::uint8_t>(total, "leaf membership"));
  using Columns = std::decay_t<decltype(*tree_split_columns(trees[0].tree.splits, matrix.columns))>;
  std::vector<Columns> columns;
  columns.reserve(n_trees);
  for (const WeightedTree& wt : trees) {
    NR_ASSIGN_OR_RETURN(Columns c, tree_split_columns(wt.tree.splits, matrix.columns));
    columns.push_back(std::move(c));
  }
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t t = 0; t < n_trees; ++t) {
      NR_ASSIGN_OR_RETURN(const std::size_t leaf,
                          tree_leaf_index_for_row_with_columns(trees[t].tree.splits, columns[t], r));
      // The u8 layout caps leaf indices at 255; leaf_from_membership enforces the tighter
      // kRefitStride bound when reading.
      if (leaf > 255) return NrError::internal("leaf index exceeded u8");
      std::size_t off = 0;
      if (__builtin_mul_overflow(r, n_trees, &off) || __builtin_add_overflow(off, t, &off)) {
        return NrError::internal("leaf membership offset overflow");
      }
      if (off >= membership.size()) return NrError::internal("leaf membership offset escaped");
      membership[off] = static_cast<std::uint8_t>(leaf);
    }
  }
  return membership;
}

// Column t·kRefitStride + leaf of θ belongs to that leaf of tree t.
Result<std::size_t> theta_column(std::size_t t, std::uint8_t leaf) {
  std::size_t c = 0;
  if (__builtin_mul_overflow(t, kRefitStride, &c) || __builtin_add_overflow(c, std::size_t{leaf}, &c)) {
    return NrError::internal("refit column offset overflow");
  }
  return c;
}

Status check_alpha(float a) {
  if (!std::isfinite(a)) return NrError::invalid_input("refit tree alpha must be finite");
  return {};
}

// Normal equations A θ = b of one Newton step, ridge on the diagonal.
Status assemble(const RefitData& data, std::span<const WeightedTree> trees, std::span<const std::uint8_t> membership,
                std::span<const float> raw, const loss::GradHess& gh, std::size_t n, std::span<double> a,
                std::span<double> b) {
  const std::size_t n_trees = trees.size();
  for (const std::uint32_t r : data.fit_rows) {
    if (r >= raw.size() || r >= gh.g.size() || r >= gh.h.size()) {
      return NrError::internal("refit gradient row escaped");
    }
    const double g = static_cast<double>(gh.g[r]);
    const double h = static_cast<double>(gh.h[r]);
    if (!std::isfinite(g) || !std::isfinite(h)) return NrError::invalid_input("refit gradients must be finite");
    // Skipping rows with h ≤ 0 also avoids dividing by zero in the working response below.
    if (h <= 0.0) continue;  // a row without curvature carries no information
    double base = static_cast<double>(data.f0);
    if (data.offset) {
      if (r >= data.offset->size()) return NrError::internal("refit offset row escaped");
      base += static_cast<double>((*data.offset)[r]);
    }
    // Working response: the Newton target raw − g/h with the fixed part (f0 plus offset) removed;
    // the trees' weighted leaves are regressed on it with weight h. Example: raw 1.0, g 0.4, h 2
    // and base 0.3 give z = 0.5.
    const double z = static_cast<double>(raw[r]) - g / h - base;
    for (std::size_t t = 0; t < n_trees; ++t) {
      const float at = trees[t].weight;
      NR_TRY(check_alpha(at));
      NR_ASSIGN_OR_RETURN(const std::uint8_t lt, leaf_from_membership(membership, r, t, n_trees));
      NR_ASSIGN_OR_RETURN(const std::size_t c1, theta_column(t, lt));
      if (c1 >= n || c1 >= b.size()) return NrError::internal("vector add escaped");
      const double ath = static_cast<double>(at) * h;
      // The right-hand side gathers h·α_t·z, and entry (c1, c2) gets h·α_t·α_u. A is therefore
      // symmetric, and each row touches n_trees² entries.
      b[c1] += z * ath;
      for (std::size_t u = 0; u < n_trees; ++u) {
        const float au = trees[u].weight;
        NR_TRY(check_alpha(au));
        NR_ASSIGN_OR_RETURN(const std::uint8_t lu, leaf_from_membership(membership, r, u, n_trees));
        NR_ASSIGN_OR_RETURN(const std::size_t c2, theta_column(u, lu));
        NR_TRY(add_matrix(a, n, c1, c2, static_cast<double>(au) * ath));
      }
    }
  }
  return {};
}

// The first jitter under which the Cholesky solve succeeds gives the solution.
Result<std::vector<double>> solve_with_jitter(std::span<const double> a, std::span<const double> b, std::size_t n) {
  // scale starts at 1, so the jitter is never below its absolute value. Example: a largest
  // diagonal of 500 makes the 1e-10 jitter add 5e-8.
  double scale = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    NR_ASSIGN_OR_RETURN(const double d, matrix_get(a, n, i, i));
    scale = std::fmax(scale, std::fabs(d));  // a NaN diagonal entry is ignored
  }
  for (const double jitter : kJitters) {
    // Each attempt starts from a fresh copy of A, so jitters never accumulate.
    NR_ASSIGN_OR_RETURN(std::vector<double> m, util::try_alloc<double>(a.size(), "refit solve matrix"));
    std::copy(a.begin(), a.end(), m.begin());
    if (jitter > 0.0) {
      for (std::size_t i = 0; i < n; ++i) NR_TRY(add_matrix(m, n, i, i, jitter * scale));
    }
    NR_ASSIGN_OR_RETURN(std::optional<std::vector<double>> x, cholesky_solve(m, b, n));
    // An empty result means the factorisation failed, so the next larger jitter is tried.
    if (x) return std::move(*x);
  }
  return NrError::invalid_input("refit normal equations are not positive definite");
}

// Writes θ into every tree's 8 slots, trees and slots in order.
Status write_theta(std::span<WeightedTree> trees, std::span<const double> theta) {
  for (std::size_t t = 0; t < trees.size(); ++t) {
    std::vector<float>& leaves = trees[t].tree.leaves;
    for (std::size_t j = 0; j < kRefitStride; ++j) {
      const std::size_t k = t * kRefitStride + j;
      if (k >= theta.size()) return NrError::internal("refit theta write lookup escaped");
      if (!util::fits_f32(theta[k])) {
        return NrError::invalid_input("refit leaf value is not finite/representable as f32");
      }
      if (j >= leaves.size()) return NrError::internal("refit leaf write escaped");
      leaves[j] = static_cast<float>(theta[k]);
    }
  }
  return {};
}

// Projects every tree onto the monotone constraints; when any leaf moved, the
// raw scores are recomputed from the projected leaves into `new_raw`.
Status monotone_pass(const RefitData& data, std::span<WeightedTree> trees, std::span<const std::uint8_t> membership,
                     std::size_t raw_len, std::optional<std::vector<float>>& new_raw) {
  if (!data.monotone_signs) return {};
  bool changed = false;
  for (WeightedTree& wt : trees) {
    std::vector<float> leaves = wt.tree.leaves;
    // The clamp works on a copy, so the loop below can compare against the tree's original leaves.
    NR_TRY(split::clamp_monotone(leaves, wt.tree.splits, wt.tree.depth, data.monotone_signs));
    for (std::size_t j = 0; j < leaves.size(); ++j) {
      if (!(leaves[j] == wt.tree.leaves[j])) changed = true;  // a NaN slot counts as changed
    }
    wt.tree.leaves = std::move(leaves);
  }
  // When no leaf moved, the raw scores already match the leaves.
  if (!changed) return {};
  NR_ASSIGN_OR_RETURN(const std::vector<double> theta,
                      collect_leaf_theta(trees, trees.size(), trees.size() * kRefitStride));
  // Raw is recomputed for every row from all trees, because a moved leaf shifts every row that
  // falls in it.
  NR_ASSIGN_OR_RETURN(std::vector<float> raw, raw_from_theta(data.offset, trees, membership, data.f0, theta));
  if (raw.size() != raw_len) return NrError::internal("refit raw length changed after monotone clamp");
  new_raw = std::move(raw);
  return {};
}

}  // namespace

Result<std::uint8_t> leaf_from_membership(std::span<const std::uint8_t> membership, std::size_t r, std::size_t t,
                                          std::size_t stride) {
  std::size_t off = 0;
  if (__builtin_mul_overflow(r, stride, &off) || __builtin_add_overflow(off, t, &off)) {
    return NrError::internal("leaf membership offset overflow");
  }
  if (off >= membership.size()) return NrError::internal("leaf membership lookup escaped");
  const std::uint8_t leaf = membership[off];
  // A value at or above kRefitStride would address columns belonging to the next tree.
  if (leaf >= kRefitStride) {
    return NrError::internal(fmt::format("leaf membership value {} escaped 0..{} — the ridge refit's fixed "
                                         "{}-column-per-tree stride cannot address it",
                                         leaf, kRefitStride, kRefitStride));
  }
  return leaf;
}

Result<std::vector<double>> collect_leaf_theta(std::span<const WeightedTree> trees, std::size_t n_trees,
                                               std::size_t n) {
  std::vector<double> theta;
  NR_TRY(util::try_reserve(theta, n, "refit theta"));
  for (std::size_t t = 0; t < n_trees && t < trees.size(); ++t) {
    for (const float v : trees[t].tree.leaves) theta.push_back(static_cast<double>(v));
  }
  // Only the total leaf count is checked, and it equals n when the leaves add up to
  // n_trees·kRefitStride.
  if (theta.size() != n) return NrError::internal("refit theta length mismatch");
  return theta;
}

Result<std::vector<float>> raw_from_theta(std::optional<std::span<const float>> offset,
                                          std::span<const WeightedTree> trees,
                                          std::span<const std::uint8_t> membership, float f0,
                                          std::span<const double> theta) {
  const std::size_t n_trees = trees.size();
  // Callers always pass at least one tree; without one there is no row stride.
  if (n_trees == 0) return NrError::internal("refit raw needs at least one tree");
  // The row count comes from the membership size, which holds one entry per (row, tree).
  const std::size_t n_rows = membership.size() / n_trees;
  std::vector<float> out;
  NR_TRY(util::try_reserve(out, n_rows, "refit raw"));
  for (std::size_t i = 0; i < n_rows; ++i) {
    double acc = static_cast<double>(f0);
    if (offset) {
      if (i >= offset->size()) return NrError::internal("refit offset row escaped");
      acc += static_cast<double>((*offset)[i]);
    }
    for (std::size_t t = 0; t < n_trees; ++t) {
      NR_ASSIGN_OR_RETURN(const std::uint8_t leaf, leaf_from_membership(membership, i, t, n_trees));
      NR_ASSIGN_OR_RETURN(const std::size_t k, theta_column(t, leaf));
      if (k >= theta.size()) return NrError::internal("refit theta lookup escaped");
      // Each tree adds its weight times the θ of the row's leaf; the sum stays in f64 and is
      // rounded to f32 once.
      acc += static_cast<double>(trees[t].weight) * theta[k];
    }
    if (!util::within_f32(acc)) return NrError::invalid_input("refit raw score is not finite/representable as f32");
    out.push_back(static_cast<float>(acc));
  }
  return out;
}

Status fully_corrective_refit(const std::optional<boosters::RidgeRefit>& refit, const RefitData& data,
                              std::span<WeightedTree> trees, std::span<float> raw) {
  // With no refit config or no trees, the trees and raw scores are left as they are.
  if (!refit || trees.empty()) return {};
  const std::size_t n_trees = trees.size();
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> membership, build_membership(data.matrix, trees));

  // The refit works on copies: the caller's trees and raw scores change only
  // once the whole call has succeeded, so a failure leaves both as they were.
  std::vector<WeightedTree> work(trees.begin(), trees.end());
  std::optional<std::vector<float>> new_raw;  // set once an iteration or the monotone pass replaces raw
  auto current_raw = [&]() -> std::span<const float> {
    return new_raw ? std::span<const float>(*new_raw) : std::span<const float>(raw);
  };

  // With max_iter 0, only the monotone pass runs.
  if (refit->max_iter > 0) {
    NR_ASSIGN_OR_RETURN(const std::size_t n, util::checked_mul(n_trees, kRefitStride, "refit column offset overflow"));
    NR_ASSIGN_OR_RETURN(const std::size_t nn, util::checked_mul(n, n, "refit normal matrix shape overflow"));
    loss::GradHess gh;
    for (unsigned iter = 1; iter <= refit->max_iter; ++iter) {
      const std::span<const float> cur = current_raw();
      NR_TRY(data.loss.grad_hess(data.y, cur, data.w, gh));
      if (gh.g.size() != cur.size() || gh.h.size() != cur.size()) {
        return NrError::shape_mismatch("refit GradHess length does not match raw");
      }
      NR_ASSIGN_OR_RETURN(std::vector<double> a, util::try_alloc<double>(nn, "refit normal matrix"));
      NR_ASSIGN_OR_RETURN(std::vector<double> b, util::try_alloc<double>(n, "refit rhs"));
      NR_TRY(assemble(data, work, membership, cur, gh, n, a, b));
      // The ridge l2 goes on every diagonal entry after assembly. With l2 > 0, a leaf that no fit
      // row reaches solves to 0.
      for (std::size_t i = 0; i < n; ++i) NR_TRY(add_matrix(a, n, i, i, static_cast<double>(refit->l2)));
      NR_ASSIGN_OR_RETURN(const std::vector<double> x, solve_with_jitter(a, b, n));

      NR_ASSIGN_OR_RETURN(const std::vector<double> theta_old, collect_leaf_theta(work, n_trees, n));
      if (theta_old.size() != x.size()) return NrError::shape_mismatch("refit theta interpolation length mismatch");
      NR_ASSIGN_OR_RETURN(const double d0, deviance_for_rows(data.loss, data.y, cur, data.w, data.fit_rows));
      // The tolerance scales with the deviance: d0 = 1000 gives tol ≈ 1.0e-7. A step may raise the
      // deviance by at most tol.
      const double tol = (std::fabs(d0) + 1.0) * 1e-10;

      // Halving line search from the current leaves towards the solution.
      std::optional<std::pair<std::vector<double>, std::vector<float>>> taken;
      double d_taken = 0.0;
      double s = 1.0;
      for (int trial = 0; trial < kLineSearchTrials; ++trial, s *= 0.5) {
        NR_ASSIGN_OR_RETURN(std::vector<double> theta_s, util::try_alloc<double>(n, "refit theta interpolation"));
        // s = 1 takes the solution x itself, and each failed trial halves the distance from the
        // current leaves.
        for (std::size_t i = 0; i < n; ++i) theta_s[i] = (x[i] - theta_old[i]) * s + theta_old[i];
        NR_ASSIGN_OR_RETURN(std::vector<float> raw_s, raw_from_theta(data.offset, work, membership, data.f0, theta_s));
        NR_ASSIGN_OR_RETURN(const double d_s, deviance_for_rows(data.loss, data.y, raw_s, data.w, data.fit_rows));
        if (std::isfinite(d_s) && d_s <= d0 + tol) {
          taken.emplace(std::move(theta_s), std::move(raw_s));
          d_taken = d_s;
          break;
        }
      }
      if (!taken) break;  // no step size helps: keep this iteration's starting point

      // The accepted θ goes into the working trees, and its raw scores become the next iteration's
      // starting point.
      NR_TRY(write_theta(work, taken->first));
      if (taken->second.size() != cur.size()) return NrError::internal("refit raw length changed");
      new_raw = std::move(taken->second);
      // The loop stops once a step changes the deviance by no more than tol.
      if (std::fabs(d0 - d_taken) <= tol) break;
    }
  }
  // This runs even when no Newton step was taken, so the constraints are enforced on the trees as
  // given.
  NR_TRY(monotone_pass(data, work, membership, raw.size(), new_raw));

  // The commit is reached only after every earlier step has succeeded.
  for (std::size_t t = 0; t < n_trees; ++t) trees[t].tree.leaves = std::move(work[t].tree.leaves);
  // Raw is copied back only when an iteration or the monotone pass replaced it, and its length was
  // checked equal to raw's above.
  if (new_raw) std::copy(new_raw->begin(), new_raw->end(), raw.begin());
  return {};
}

}  // namespace norva::engine::boost
