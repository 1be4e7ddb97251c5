/*
 * Refines the leaf values of a freshly grown oblivious tree with further Newton steps on the rows
 * that reached it. The entry point first gives each member row a leaf, either from a supplied
 * row-to-leaf map or by walking the tree's splits. It then picks a path by loss: squared error
 * takes a path whose trial deviances come from three per-leaf sums. Every other loss gathers the
 * member rows and offers them to the closed-form log-link refinement before falling back to the
 * row-by-row Newton path. Each path hands newton_refine three callbacks: per-leaf gradient and
 * hessian sums at the current leaves, a trial's deviance, and a hook run after acceptance so the
 * next sums see the new leaves. Only tree.leaves is written; y, weights and base_raw are only
 * read.
 */
#include "core/engine/boost/leaf/leaf_refine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/engine/boost/leaf/leaf_step.hpp"
#include "core/engine/boost/leaf/loglink_closed.hpp"
#include "core/engine/boost/prof.hpp"
#include "core/engine/boost/sample/rows.hpp"
#include "core/engine/mod/tree_columns.hpp"
#include "core/util/checked.hpp"

namespace norva::engine::boost {
namespace {

// Smoothing is on only for a strictly positive path_smooth; only then are per-leaf row counts
// built, since newton_step_deltas reads them only in that case.
bool smoothing(const split::GrowParams& params) { return params.credibility.path_smooth > 0.0f; }

// 2^depth; every per-leaf accumulator has 256 slots, so a deeper tree cannot be addressed.
Result<std::size_t> leaf_count(const ObliviousTree& tree) {
  // Example: depth 3 returns 8 leaves; depth 8 returns 256, which still fits both the slot arrays
  // and the u8 leaf index, while depth 9 is rejected before any accumulator is touched.
  if (tree.depth > 8) {
    return NrError::internal(fmt::format("leaf refinement tree depth {} exceeds 8", static_cast<unsigned>(tree.depth)));
  }
  return std::size_t{1} << tree.depth;
}

// One leaf per member row, from the grower's map or by walking the tree.
Result<std::vector<std::uint8_t>> member_leaves(const data::BinnedMatrix& matrix,
                                                std::span<const std::uint32_t> member_rows,
                                                const ObliviousTree& tree, std::size_t n_leaves,
                                                std::optional<std::span<const std::uint8_t>> leaf_map) {
  std::vector<std::uint8_t> membership;
  NR_TRY(util::try_reserve(membership, member_rows.size(), "leaf refinement membership gather"));
  // The map is indexed by row id over all rows, not by member position, so each member row is
  // bounds-checked against the map, and the leaf it stores must also lie below this tree's
  // n_leaves.
  if (leaf_map) {
    for (const std::uint32_t r : member_rows) {
      if (r >= leaf_map->size()) return NrError::internal("leaf refinement precomputed membership row escaped");
      const std::uint8_t l = (*leaf_map)[r];
      if (l >= n_leaves) return NrError::internal("leaf refinement precomputed membership escaped depth");
      membership.push_back(l);
    }
    return membership;
  }
  // Split columns are resolved once for the whole tree, then each member row is walked through the
  // splits to its leaf.
  NR_ASSIGN_OR_RETURN(const auto columns, tree_split_columns(tree.splits, matrix.columns));
  for (const std::uint32_t r : member_rows) {
    NR_ASSIGN_OR_RETURN(const std::size_t l, tree_leaf_index_for_row_with_columns(tree.splits, columns, r));
    if (l >= n_leaves) return NrError::internal("leaf refinement membership escaped depth");
    // The walk yields a size_t; the narrowing to u8 is checked so a leaf index can never wrap.
    if (l > 255) return NrError::internal("leaf refinement membership exceeded u8");
    membership.push_back(static_cast<std::uint8_t>(l));
  }
  return membership;
}

// Exact squared-error deviance of a leaf vector from three per-leaf sums:
//   0.5·Σ w (e + v_l)² = Σ_l (S1_l·v_l + S3_l + 0.5·v_l²·S2_l),  e = base − y.
struct QuadraticSums {
  std::array<double, kLeafSlots> s1{};  // Σ e·w
  std::array<double, kLeafSlots> s2{};  // Σ w
  std::array<double, kLeafSlots> s3{};  // Σ 0.5·w·e²

  // Example: one row of weight 2 with base 1 and target 3 gives e = −2, so S1 = −4, S2 = 2, S3 =
  // 4. Leaf value 2 yields −8 + 4 + 4 = 0 (raw 3 hits the target), and leaf value 0 yields 4 =
  // 0.5·2·(−2)². Leaves missing from the span count as 0, and slots at or past n_leaves are
  // ignored.
  double deviance(std::span<const float> leaves, std::size_t n_leaves) const {
    double total = 0.0;
    for (std::size_t l = 0; l < n_leaves && l < kLeafSlots; ++l) {
      const double v = l < leaves.size() ? static_cast<double>(leaves[l]) : 0.0;
      total += s1[l] * v + s3[l] + v * 0.5 * v * s2[l];
    }
    // Rounded through f32 like every deviance the losses report.
    return static_cast<double>(static_cast<float>(total));
  }
};

// One pass over the member rows: y, weights and base_raw are indexed by row id, membership by
// member position. Pairs past the shorter of member_rows and membership are dropped, and each row
// id is bounds-checked against all three arrays. The u8 leaf always fits the 256-slot arrays. Sums
// are kept in f64 and are read by every later trial without touching a row.
Result<QuadraticSums> quadratic_sums(std::span<const float> y, std::span<const float> weights,
                                     std::span<const float> base_raw, std::span<const std::uint32_t> member_rows,
                                     std::span<const std::uint8_t> membership) {
  QuadraticSums s;
  const std::size_t n = std::min(member_rows.size(), membership.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = member_rows[i];
    if (r >= weights.size()) return NrError::internal("se refine weight row escaped");
    if (r >= base_raw.size()) return NrError::internal("se refine base row escaped");
    if (r >= y.size()) return NrError::internal("se refine y row escaped");
    const double w = static_cast<double>(weights[r]);
    const double e = static_cast<double>(base_raw[r]) - static_cast<double>(y[r]);
    const std::uint8_t l = membership[i];
    s.s1[l] += e * w;
    s.s2[l] += w;
    s.s3[l] += w * 0.5 * e * e;
  }
  return s;
}

// Targets and weights come from the member cache when it is given. Otherwise they are gathered
// into local vectors that outlive the spans my and mw. Base scores are always gathered, since the
// cache holds none.
Status refine_general(const Config& config, const loss::Loss& loss, std::span<const float> y,
                      std::span<const float> weights, std::span<const float> base_raw,
                      std::span<const std::uint32_t> member_rows, std::span<const std::uint8_t> membership,
                      std::optional<std::span<const std::uint8_t>> monotone_signs, ObliviousTree& tree,
                      const split::GrowParams& params, std::size_t n_leaves,
                      std::optional<MemberCache> member_cache) {
  std::vector<float> gathered_y;
  std::vector<float> gathered_w;
  std::span<const float> my;
  std::span<const float> mw;
  if (member_cache) {
    my = member_cache->y;
    mw = member_cache->weights;
  } else {
    NR_ASSIGN_OR_RETURN(gathered_y, gather_rows(y, member_rows));
    NR_ASSIGN_OR_RETURN(gathered_w, gather_rows(weights, member_rows));
    my = gathered_y;
    mw = gathered_w;
  }
  NR_ASSIGN_OR_RETURN(const std::vector<float> member_base, gather_rows(base_raw, member_rows));

  // The closed form reports whether it took the tree. Only when it declines does the row-by-row
  // path run, on the same gathered lists.
  NR_ASSIGN_OR_RETURN(const bool handled, refine_leaves_loglink_closed(config, loss, my, mw, member_base, membership,
                                                                       monotone_signs, tree, params, n_leaves));
  if (handled) return {};
  return detail::refine_member_rows(config, loss, my, mw, member_base, membership, monotone_signs, tree, params,
                                    n_leaves);
}

}  // namespace

namespace detail {

// member_raw holds base plus leaf for each member row and is rewritten by every trial evaluation.
// Because the line search stops at the first accepted candidate, after an acceptance member_raw
// already holds the accepted leaves' raw scores.
Status refine_member_rows(const Config& config, const loss::Loss& loss, std::span<const float> member_y,
                          std::span<const float> member_w, std::span<const float> member_base,
                          std::span<const std::uint8_t> membership,
                          std::optional<std::span<const std::uint8_t>> monotone_signs, ObliviousTree& tree,
                          const split::GrowParams& params, std::size_t n_leaves) {
  NR_ASSIGN_OR_RETURN(std::vector<float> member_raw,
                      util::try_alloc<float>(member_base.size(), "leaf refinement member raw"));
  NR_TRY(fill_leaf_raw_contiguous(member_raw, member_base, membership, tree.leaves));

  // Buffer A holds the gradients at the accepted leaves, B a trial's.
  loss::GradHess buf_a;
  loss::GradHess buf_b;
  // This first pass returns the deviance of the leaves as grown and fills buf_a, so the first
  // step's sums need no extra gradient pass.
  NR_ASSIGN_OR_RETURN(const float init_dev, prof::timed("refine.init_dev", [&] {
                        return loss.grad_hess_and_deviance(member_y, member_raw, member_w, buf_a);
                      }));
  // a_fresh says whether buf_a matches the current leaves. When it is false, sums recomputes
  // gradients from member_raw, which the last accepted evaluation left at the accepted leaves.
  bool a_fresh = true;

  LeafCounts counts{};
  if (smoothing(params)) {
    NR_ASSIGN_OR_RETURN(counts, leaf_row_counts(membership, n_leaves));
  }

  // With a one-pass gradient-and-deviance operation, a trial's deviance pass
  // also yields the gradients of the next step.
  const loss::LossId id = loss.objective_tag().loss;
  // Only these three losses take the one-pass route here. For every other loss a trial computes
  // deviance only, and the gradients are recomputed at the start of the next step.
  const bool reuse = id == loss::LossId::Logistic || id == loss::LossId::Poisson || id == loss::LossId::Tweedie;

  auto sums = [&]() -> Result<LeafSums> {
    if (!a_fresh) {
      NR_TRY(prof::timed("refine.grad_hess", [&] { return loss.grad_hess(member_y, member_raw, member_w, buf_a); }));
    }
    return prof::timed("refine.aggregate", [&] { return aggregate_member_grad_hess(buf_a, membership); });
  };
  // Each trial rewrites member_raw for its candidate before evaluation. A raw score that fails the
  // f32 check aborts the whole refinement with that error rather than rejecting the trial.
  auto eval = [&](const std::vector<float>& candidate) -> Result<double> {
    return prof::timed("refine.backtrack_eval", [&]() -> Result<double> {
      NR_TRY(fill_leaf_raw_contiguous(member_raw, member_base, membership, candidate));
      Result<float> dev = reuse ? loss.grad_hess_and_deviance(member_y, member_raw, member_w, buf_b)
                                : loss.deviance(member_y, member_raw, member_w);
      if (!dev.ok()) return std::move(dev).error();
      return static_cast<double>(*dev);
    });
  };
  // Swapping makes buf_a the gradients of the just-accepted candidate, which is always the last
  // one evaluated. Gradients of rejected trials in buf_b are overwritten by the next trial and are
  // never swapped in.
  auto accepted = [&]() -> Status {
    if (reuse) {
      std::swap(buf_a, buf_b);
      a_fresh = true;
    } else {
      a_fresh = false;
    }
    return {};
  };
  // The initial deviance is the loss's f32 value widened to f64, the same form eval returns, so
  // the strict-improvement test compares like with like.
  return newton_refine(config.leaf_refine_steps, config.leaf_refine_backtracks, tree, n_leaves, membership.size(),
                       counts, params, monotone_signs, static_cast<double>(init_dev),
                       "leaf refinement g lookup escaped", sums, eval, accepted);
}

}  // namespace detail

// Works on a full-length copy of base_raw with member rows set to base plus leaf, because
// grad_hess_aggregate reads raw scores by row id. Rows outside member_rows keep their base values
// and are not aggregated.
Status refine_tree_leaves_se_quadratic(const Config& config, const loss::Loss& loss, std::span<const float> y,
                                       std::span<const float> weights, std::span<const float> base_raw,
                                       std::span<const std::uint32_t> member_rows,
                                       std::span<const std::uint8_t> membership,
                                       std::optional<std::span<const std::uint8_t>> monotone_signs,
                                       ObliviousTree& tree, const split::GrowParams& params) {
  NR_ASSIGN_OR_RETURN(const std::size_t n_leaves, leaf_count(tree));
  NR_ASSIGN_OR_RETURN(const QuadraticSums qs, quadratic_sums(y, weights, base_raw, member_rows, membership));

  NR_ASSIGN_OR_RETURN(std::vector<float> work_raw, util::try_alloc<float>(base_raw.size(), "se refine raw"));
  std::copy(base_raw.begin(), base_raw.end(), work_raw.begin());
  NR_TRY(apply_membership_leaves(work_raw, base_raw, member_rows, membership, tree.leaves));

  // The starting deviance comes from the same per-leaf sums as every trial, so acceptance compares
  // values computed one way.
  const double best = prof::timed("refine.init_dev", [&] { return qs.deviance(tree.leaves, n_leaves); });

  LeafCounts counts{};
  if (smoothing(params)) {
    NR_ASSIGN_OR_RETURN(counts, leaf_row_counts(membership, n_leaves));
  }

  loss::GradHess scratch;
  // The loss aggregates gradients and hessians over the member rows at the current work_raw; only
  // its sums are copied into the shape newton_refine expects.
  auto sums = [&]() -> Result<LeafSums> {
    NR_ASSIGN_OR_RETURN(const loss::LeafGradHessSums s, prof::timed("refine.grad_hess", [&] {
                          return loss.grad_hess_aggregate(y, work_raw, weights, member_rows, membership, scratch);
                        }));
    LeafSums out;
    out.g = s.g_sum;
    out.h = s.h_sum;
    return out;
  };
  // Trials read no rows, only the per-leaf sums and the candidate, so each trial costs work
  // proportional to n_leaves.
  auto eval = [&](const std::vector<float>& candidate) -> Result<double> {
    return prof::timed("refine.backtrack_eval", [&] { return Result<double>(qs.deviance(candidate, n_leaves)); });
  };
  // tree.leaves already holds the accepted leaves here. Rewriting the member rows of work_raw puts
  // the next step's gradients at those values, and a non-finite raw score stops the refinement
  // with an error.
  auto accepted = [&]() -> Status {
    return apply_membership_leaves(work_raw, base_raw, member_rows, membership, tree.leaves);
  };
  return newton_refine(config.leaf_refine_steps, config.leaf_refine_backtracks, tree, n_leaves, membership.size(),
                       counts, params, monotone_signs, best,
                       "se refine h lookup escaped", sums, eval, accepted);
}

Status refine_tree_leaves_after_grow(const Config& config, const loss::Loss& loss, std::span<const float> y,
                                     std::span<const float> weights, std::span<const float> base_raw,
                                     const data::BinnedMatrix& matrix, std::span<const std::uint32_t> member_rows,
                                     std::optional<std::span<const std::uint8_t>> monotone_signs,
                                     ObliviousTree& tree, const split::GrowParams& params,
                                     std::optional<std::span<const std::uint8_t>> leaf_map,
                                     std::optional<MemberCache> member_cache) {
  // Nothing is changed when there are no member rows or no refinement steps are configured.
  if (member_rows.empty() || config.leaf_refine_steps == 0) return {};
  // base_raw is indexed by row id across the whole matrix, so its length must equal the matrix's
  // row count.
  if (base_raw.size() != matrix.n_rows) {
    return NrError::shape_mismatch(
        fmt::format("leaf refinement base_raw len {} != n_rows {}", base_raw.size(), matrix.n_rows));
  }
  NR_ASSIGN_OR_RETURN(const std::size_t n_leaves, leaf_count(tree));
  NR_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> membership, prof::timed("refine.members", [&] {
                        return member_leaves(matrix, member_rows, tree, n_leaves, leaf_map);
                      }));
  // Squared error always takes the quadratic path and never reads member_cache. Every other loss,
  // including those the closed form may accept, goes through refine_general.
  if (loss.objective_tag().loss == loss::LossId::SquaredError) {
    return refine_tree_leaves_se_quadratic(config, loss, y, weights, base_raw, member_rows, membership,
                                           monotone_signs, tree, params);
  }
  return refine_general(config, loss, y, weights, base_raw, member_rows, membership, monotone_signs, tree, params,
                        n_leaves, member_cache);
}

}  // namespace norva::engine::boost
