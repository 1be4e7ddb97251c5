/*
 * Refines leaves for Poisson, Gamma and Tweedie without evaluating the loss row by row during the
 * line search. Member rows are folded once into per-leaf coefficients, from which the deviance of
 * any leaf vector follows. It returns false to hand the tree back to the row-by-row path when the
 * loss or settings fall outside what the closed form matches, and true once it has handled the
 * tree itself. Step gradients come either straight from the coefficients (the second tier, Poisson
 * and Gamma only) or from the loss on member raw scores refilled from the current leaves.
 */
#include "core/engine/boost/leaf/loglink_closed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>
#include <vector>

#include "core/engine/boost/leaf/leaf_step.hpp"
#include "core/engine/boost/leaf/loglink_coeffs.hpp"
#include "core/engine/boost/prof.hpp"
#include "core/util/checked.hpp"

namespace norva::engine::boost {
namespace {

// Bound at which the log-link losses clamp raw scores; beyond it the closed
// form (which never clamps) would disagree with the loss's own deviance.
constexpr double kRawClampBound = 30.0;

// Called only after the loss check below, so the default branch is reached by Tweedie alone.
const char* loss_name(loss::LossId id) {
  switch (id) {
    case loss::LossId::Poisson: return "poisson";
    case loss::LossId::Gamma: return "gamma";
    default: return "tweedie";
  }
}

// Dispatches to whichever coefficient type closed_form_coeffs produced; each computes the deviance
// from its own per-leaf sums.
double closed_deviance(const ClosedCoeffs& coeffs, std::span<const float> leaves, std::size_t n_leaves) {
  return std::visit([&](const auto& c) { return c.deviance(leaves, n_leaves); }, coeffs);
}

}  // namespace

Result<bool> refine_leaves_loglink_closed(const Config& config, const loss::Loss& loss,
                                          std::span<const float> member_y, std::span<const float> member_w,
                                          std::span<const float> member_base,
                                          std::span<const std::uint8_t> membership,
                                          std::optional<std::span<const std::uint8_t>> monotone_signs,
                                          ObliviousTree& tree, const split::GrowParams& params, std::size_t n_leaves) {
  const loss::ObjectiveTag tag = loss.objective_tag();
  const bool one_exp = tag.loss == loss::LossId::Poisson || tag.loss == loss::LossId::Gamma;
  const bool tweedie = tag.loss == loss::LossId::Tweedie && tag.tweedie_rho.has_value();
  // Without a max_delta_step there is no per-step cap, so the reach bound below cannot be formed
  // and the tree is declined.
  if (!(one_exp || tweedie) || !params.max_delta_step) return false;

  double max_leaf = 0.0;
  const std::size_t addressed = std::min(n_leaves, tree.leaves.size());
  // fmax ignores a NaN leaf, so max_leaf stays numeric.
  for (std::size_t l = 0; l < addressed; ++l) {
    max_leaf = std::fmax(max_leaf, std::fabs(static_cast<double>(tree.leaves[l])));
  }

  NR_ASSIGN_OR_RETURN(const ClosedCoeffs coeffs, prof::timed("refine.coeff_fold", [&] {
                        return closed_form_coeffs(tag, member_y, member_w, member_base, membership);
                      }));
  const double weight_sum = std::visit([](const auto& c) { return c.weight_sum; }, coeffs);
  const double max_abs_base =
      static_cast<double>(std::visit([](const auto& c) { return c.max_abs_base; }, coeffs));
  // An all-zero or NaN weight sum is an error, not a decline, so it propagates out instead of
  // falling back to the row-by-row path.
  if (!(weight_sum > 0.0)) {
    return NrError::invalid_input(fmt::format("{} deviance: all-zero weights", loss_name(tag.loss)));
  }

  // The largest raw score the refinement could reach; a NaN reach does not decline.
  const double cap = std::fabs(*params.max_delta_step);
  // Each step moves a leaf by at most |learning_rate|·cap, so after leaf_refine_steps steps no raw
  // score can pass this bound. Example: max_abs_base 20, max_leaf 2, cap 0.7, learning rate 0.3
  // and 5 steps give 20 + 2 + 1.05 = 23.05, under 30, so the closed form proceeds.
  const double reach = max_abs_base + (max_leaf + cap * (std::fabs(params.learning_rate) *
                                                         static_cast<double>(config.leaf_refine_steps)));
  if (reach > kRawClampBound) return false;

  // The second tier needs no member raw scores, so the buffer is allocated only for the
  // loss-gradient route.
  const bool tier2 = one_exp && config.refine_closed_form_tier2;
  std::vector<float> member_raw;
  if (!tier2) {
    NR_ASSIGN_OR_RETURN(member_raw, util::try_alloc<float>(member_base.size(), "closed-form member raw"));
    std::copy(member_base.begin(), member_base.end(), member_raw.begin());
  }

  // Rounded through f32 like every trial deviance eval returns, so the first strict comparison is
  // consistent.
  const double best = prof::timed("refine.init_dev", [&] {
    return static_cast<double>(static_cast<float>(closed_deviance(coeffs, tree.leaves, n_leaves)));
  });

  LeafCounts counts{};
  if (params.credibility.path_smooth > 0.0f) {
    NR_ASSIGN_OR_RETURN(counts, leaf_row_counts(membership, n_leaves));
  }
  // With zero steps the tree is still claimed as handled, after the weight check and coefficient
  // fold have run.
  if (config.leaf_refine_steps == 0) return true;

  loss::GradHess gh;
  auto sums = [&]() -> Result<LeafSums> {
    if (tier2) {
      // Half the first and second derivatives of D: exactly the sums of the
      // loss's per-row gradients and hessians, without the hessian floor.
      const auto& c = std::get<PoissonLeafCoeffs>(coeffs);
      LeafSums s;
      for (std::size_t l = 0; l < n_leaves; ++l) {
        if (l >= tree.leaves.size()) return NrError::internal("closed-form leaf value escaped");
        if (l >= kLeafSlots) return NrError::internal("closed-form g leaf escaped");
        const double e = std::exp(c.k * static_cast<double>(tree.leaves[l]));
        s.h[l] = 0.5 * c.a[l] * e;
        s.g[l] = c.k * s.h[l] - 0.5 * c.b[l];
      }
      return s;
    }
    // member_raw is refilled from tree.leaves at every step because accepted does nothing; the
    // line search has already replaced the leaves.
    NR_TRY(fill_leaf_raw_contiguous(member_raw, member_base, membership, tree.leaves));
    NR_TRY(prof::timed("refine.grad_hess", [&] { return loss.grad_hess(member_y, member_raw, member_w, gh); }));
    return prof::timed("refine.aggregate", [&] { return aggregate_member_grad_hess(gh, membership); });
  };
  auto eval = [&](const std::vector<float>& candidate) -> Result<double> {
    return prof::timed("refine.backtrack_eval", [&] {
      return Result<double>(static_cast<double>(static_cast<float>(closed_deviance(coeffs, candidate, n_leaves))));
    });
  };
  // Nothing needs updating, because both gradient routes read tree.leaves afresh at the start of
  // each step.
  auto accepted = []() -> Status { return {}; };
  NR_TRY(newton_refine(config.leaf_refine_steps, config.leaf_refine_backtracks, tree, n_leaves, membership.size(),
                       counts, params, monotone_signs, best, "leaf refinement h lookup escaped", sums, eval,
                       accepted));
  // Returns true even when no step was accepted; the leaves then stay as grown.
  return true;
}

}  // namespace norva::engine::boost
