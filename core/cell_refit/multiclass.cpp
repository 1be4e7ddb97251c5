/*
 * Averages each row's out-of-bag raw scores over the bags that left it out, turns them into
 * softmax probabilities once, and from those fits one correction bank per class model in parallel
 * tasks. The banks are attached to the class models. The out-of-bag guard rows then pick one
 * shared step from an ascending list, and every bank is scaled by it or dropped. The count of bags
 * per row is shared by both phases: a row never out of bag is neither fitted nor used as a guard.
 * Every model is validated before the result is returned.
 */
#include "core/cell_refit/multiclass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <numeric>
#include <set>
#include <utility>

#include "core/cell_refit/correction.hpp"
#include "core/engine/boost/prof.hpp"
#include "core/engine/boost/loop/softmax.hpp"
#include "core/loss/types.hpp"
#include "core/util/checked.hpp"
#include "core/util/num_text.hpp"
#include "core/util/parallel.hpp"

namespace norva::cell_refit {
namespace {

// Candidate joint steps in ascending order; `joint_step` scans them in this order, so a tie keeps
// the earlier, smaller step, and `n_rejected` counts the entries above the accepted one.
constexpr std::array<float, 8> kSteps = {0.0f, 0.0625f, 0.125f, 0.25f, 0.375f, 0.5f, 0.75f, 1.0f};

/// One class's outcome: its supports, the supports its multi-channel features
/// blocked, and its bank when it had supports.
struct ClassFit {
  // Correctable supports of the class; 0 means no bank was fitted.
  std::uint64_t n_supports = 0;
  // Realized supports minus correctable ones, as computed in the class task.
  std::uint64_t n_blocked = 0;
  // Empty when the class had no correctable support.
  std::optional<engine::CorrectionBank> bank;
};

// Wall seconds since `start` on the steady clock, used only for the profile line.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The step of the list whose guard deviance is strictly below that of every
/// earlier step; 0 when none is finite, 1 when the guard rows weigh nothing.
Result<float> joint_step(std::span<const std::vector<float>> base, std::span<const std::vector<float>> delta,
                         std::span<const std::uint32_t> labels, std::span<const float> weights) {
  // Inputs are already compacted to guard rows, so guard i is index i of every span.
  const std::size_t n_guard = labels.size();
  // Weightless guard rows cannot tell the steps apart (their deviance is
  // undefined), so the banks stay at full strength, as with no guard rows.
  double total = 0.0;
  // Summed in f64; `!(total > 0)` below also catches a NaN total.
  for (const float w : weights) total += static_cast<double>(w);
  if (!(total > 0.0)) return 1.0f;
  // Every guard row enters the deviance, hence the identity row list 0..n_guard-1.
  std::vector<std::uint32_t> rows(n_guard);
  std::iota(rows.begin(), rows.end(), 0u);
  std::vector<std::vector<float>> candidate(base.size());
  std::vector<double> scratch;
  double best = std::numeric_limits<double>::infinity();
  float chosen = 0.0f;
  for (const float s : kSteps) {
    for (std::size_t k = 0; k < base.size(); ++k) {
      // A failed reservation returns as an error through `NR_TRY` instead of leaving a partial
      // candidate.
      NR_TRY(util::try_reserve(candidate[k], n_guard, "multiclass cell refit candidate"));
      candidate[k].resize(n_guard);
      // Step 0 reproduces the out-of-bag scores unchanged; step 1 adds the full correction delta.
      for (std::size_t i = 0; i < n_guard; ++i) candidate[k][i] = base[k][i] + s * delta[k][i];
    }
    // Example: deviances 1.0, 0.9, 0.9, 0.95, ... choose 0.0625, since the second 0.9 is not
    // strictly lower.
    NR_ASSIGN_OR_RETURN(const double d,
                        engine::boost::multiclass_deviance_for_rows_with_scratch(candidate, labels, weights, rows,
                                                                                 scratch));
    // Only a strict improvement moves the step, so ties keep the smaller
    // step and a NaN deviance never wins.
    if (d < best) {
      best = d;
      chosen = s;
    }
  }
  // When every deviance is infinite or NaN, `chosen` stays at 0.
  return chosen;
}

}  // namespace

// Lambda is printed through `util::num` after a cast to float.
std::string multiclass_profile_line(std::size_t n_classes, double solve_seconds, const CellRefitReport& report,
                                    double backtrack_seconds) {
  return fmt::format(
      "[mc cell_refit] {} class solves {:.2f}s | supports {} corrected, {} blocked by P1 channels | joint "
      "backtrack (lambda={}, {} steps rejected, {} guard rows) {:.2f}s\n",
      n_classes, solve_seconds, report.n_supports, report.n_blocked, util::num(static_cast<float>(report.lambda)),
      report.n_rejected, report.guard_rows, backtrack_seconds);
}

Result<MulticlassCorrection> attach_multiclass_cell_correction(
    std::vector<engine::Model> classes, const data::BinnedMatrix& matrix, std::span<const std::uint32_t> labels,
    std::optional<std::span<const float>> weights, double base, double gamma,
    std::optional<std::span<const std::uint32_t>> bag_groups, std::size_t n_classes,
    std::span<const std::vector<bool>> in_bag, std::span<const std::vector<std::vector<float>>> oob_scores) {
  // One model per class is needed, because class k's model is paired with probability column k.
  if (classes.size() != n_classes) {
    return NrError::internal(
        fmt::format("multiclass cell refit got {} class models for {} classes", classes.size(), n_classes));
  }
  const std::size_t n_rows = matrix.n_rows;

  // Out-of-bag raw scores: per row, the mean of the scores of the bags that
  // did not train on it, summed in f64 in bag order.
  NR_ASSIGN_OR_RETURN(std::vector<std::uint32_t> count,
                      util::try_alloc<std::uint32_t>(n_rows, "multiclass cell refit out-of-bag count"));
  std::vector<std::vector<double>> sum(n_classes);
  for (auto& col : sum) {
    NR_ASSIGN_OR_RETURN(col, util::try_alloc<double>(n_rows, "multiclass cell refit out-of-bag sum"));
  }
  // The bag count is driven by `in_bag`; each bag needs a matching out-of-bag entry.
  for (std::size_t b = 0; b < in_bag.size(); ++b) {
    if (b >= oob_scores.size()) return NrError::internal("multiclass cell refit: bag has no out-of-bag columns");
    const std::vector<bool>& mask = in_bag[b];
    const std::vector<std::vector<float>>& cols = oob_scores[b];
    for (std::size_t r = 0; r < n_rows; ++r) {
      // A row beyond the mask is not known to be out of bag.
      if (r >= mask.size() || mask[r]) continue;
      ++count[r];
      for (std::size_t k = 0; k < n_classes; ++k) {
        if (k >= cols.size()) return NrError::internal("multiclass cell refit: bag out-of-bag column class escaped");
        if (r >= cols[k].size()) {
          return NrError::internal("multiclass cell refit: out-of-bag column shorter than n_rows");
        }
        // Example: a row left out of two bags with class-k scores 0.4 and 0.8 gets sum 1.2, count
        // 2 and mean 0.6.
        sum[k][r] += static_cast<double>(cols[k][r]);
      }
    }
  }
  std::vector<std::vector<float>> oob(n_classes);
  for (std::size_t k = 0; k < n_classes; ++k) {
    NR_ASSIGN_OR_RETURN(oob[k], util::try_alloc<float>(n_rows, "multiclass cell refit out-of-bag scores"));
    for (std::size_t r = 0; r < n_rows; ++r) {
      // A row no bag left out falls back to the class model's `f0`.
      oob[k][r] = count[r] == 0 ? classes[k].f0 : static_cast<float>(sum[k][r] / count[r]);
    }
  }
  // The f64 sums are released before the per-class fits allocate their own buffers.
  sum = {};

  std::vector<float> w;
  // Given weights are copied so that guard weights can be indexed later with the same bounds
  // check.
  if (weights) {
    w.assign(weights->begin(), weights->end());
  } else {
    NR_ASSIGN_OR_RETURN(w, util::try_alloc<float>(n_rows, "multiclass cell refit weights", 1.0f));
  }

  std::vector<float> probs;
  // The probabilities are computed once from the out-of-bag scores and read by every class task.
  NR_TRY(engine::boost::multiclass_softmax(oob, n_classes, n_rows, probs));

  // Guard membership hashes the bag group when one covers the row, so all rows of a group land on
  // the same side.
  auto is_guard = [&](std::size_t r) {
    return is_guard_key(guard_key(static_cast<std::uint32_t>(r), bag_groups));
  };

  // Per-class fits. Each task owns its gradient pair and working response;
  // a guard row or a row never out of bag keeps residual and weight 0.
  const CellRefitSpec spec = CellRefitSpec::outer_bag(base, gamma);
  const auto solve_start = std::chrono::steady_clock::now();
  // `parallel_map` returns the fits in class order, whichever task finishes first.
  NR_ASSIGN_OR_RETURN(std::vector<ClassFit> fits, util::parallel_map(n_classes, [&](std::size_t k) -> Result<ClassFit> {
    if (k >= classes.size()) return NrError::internal("multiclass cell refit class escaped the soup");
    const engine::Model& model = classes[k];
    loss::GradHess gh;
    // Gradient and hessian for class k from the shared probabilities, labels and weights.
    NR_TRY(engine::boost::fill_grad_hess_from_probs(probs, labels, w, k, n_classes, gh));
    NR_ASSIGN_OR_RETURN(std::vector<double> residual,
                        util::try_alloc<double>(n_rows, "multiclass cell refit residual"));
    NR_ASSIGN_OR_RETURN(std::vector<double> weight, util::try_alloc<double>(n_rows, "multiclass cell refit weight"));
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (count[r] == 0 || is_guard(r)) continue;
      if (r >= gh.g.size() || r >= gh.h.size()) return NrError::internal("multiclass cell refit gradient row escaped");
      const WorkingResponse wr = working_response(gh.g[r], gh.h[r]);
      residual[r] = wr.residual;
      weight[r] = wr.weight;
    }
    const std::vector<std::vector<std::uint32_t>> supports = correctable_supports(model);
    ClassFit fit;
    fit.n_supports = supports.size();
    // Correctable supports are the realized ones without the multi-channel
    // axes, so the difference is what those axes block (0 without them).
    fit.n_blocked = realized_supports(model, [](std::uint32_t) { return true; }).size() - supports.size();
    // Without a correctable support no fit runs and `bank` stays empty.
    if (!supports.empty()) {
      NR_ASSIGN_OR_RETURN(fit.bank, fit_cell_correction(model, matrix, residual, weight, supports, spec));
    }
    return fit;
  }));
  const double solve_seconds = seconds_since(solve_start);

  CellRefitReport report;
  bool any_bank = false;
  for (const ClassFit& f : fits) {
    report.n_supports += f.n_supports;
    report.n_blocked += f.n_blocked;
    any_bank = any_bank || f.bank.has_value();
  }
  // With no bank at all the models come back unchanged and the report keeps lambda 0.
  if (!any_bank) return MulticlassCorrection{std::move(classes), report};

  // A class without supports gets an empty correction here.
  for (std::size_t k = 0; k < n_classes; ++k) classes[k].correction = std::move(fits[k].bank);

  const auto backtrack_start = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> guard;
  // Guard rows need an out-of-bag score, so rows never out of bag are excluded, as in the fit.
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (count[r] > 0 && is_guard(r)) guard.push_back(static_cast<std::uint32_t>(r));
  }
  // Lambda 1 stands when there are no guard rows, so the banks then keep full strength.
  report.lambda = 1.0;
  report.guard_rows = guard.size();
  if (!guard.empty()) {
    const std::size_t n_guard = guard.size();
    const std::size_t n_axes = matrix.columns.size();
    std::vector<std::vector<float>> delta(n_classes), guard_base(n_classes);
    for (std::size_t k = 0; k < n_classes; ++k) {
      NR_ASSIGN_OR_RETURN(delta[k], util::try_alloc<float>(n_guard, "multiclass cell refit guard deltas"));
      NR_ASSIGN_OR_RETURN(guard_base[k], util::try_alloc<float>(n_guard, "multiclass cell refit guard scores"));
    }
    NR_ASSIGN_OR_RETURN(std::vector<std::uint32_t> guard_labels,
                        util::try_alloc<std::uint32_t>(n_guard, "multiclass cell refit guard labels"));
    NR_ASSIGN_OR_RETURN(std::vector<float> guard_weights,
                        util::try_alloc<float>(n_guard, "multiclass cell refit guard weights"));
    // One bin per axis, refilled for each guard row and passed to `correction_delta`.
    std::vector<std::uint8_t> row(n_axes);
    for (std::size_t i = 0; i < n_guard; ++i) {
      const std::uint32_t r = guard[i];
      if (r >= labels.size()) return NrError::internal("multiclass cell refit guard row escaped labels");
      if (r >= w.size()) return NrError::internal("multiclass cell refit guard row escaped weights");
      for (std::size_t a = 0; a < n_axes; ++a) {
        if (r >= matrix.columns[a].size()) {
          return NrError::shape_mismatch(
              fmt::format("multiclass cell refit: axis {} column has {} rows, expected {}", a,
                          matrix.columns[a].size(), n_rows));
        }
        row[a] = matrix.columns[a][r];
      }
      for (std::size_t k = 0; k < n_classes; ++k) {
        // Each class's attached bank evaluated on the row's bins gives that class's score change
        // at step 1.
        NR_ASSIGN_OR_RETURN(const double d, classes[k].correction_delta(row));
        delta[k][i] = static_cast<float>(d);
        // The base is the out-of-bag score the fits started from, not the in-bag prediction.
        guard_base[k][i] = oob[k][r];
      }
      guard_labels[i] = labels[r];
      guard_weights[i] = w[r];
    }
    NR_ASSIGN_OR_RETURN(const float step, joint_step(guard_base, delta, guard_labels, guard_weights));
    report.lambda = static_cast<double>(step);
    // Example: an accepted step of 0.25 rejects 0.375, 0.5, 0.75 and 1, so 4.
    report.n_rejected = static_cast<std::uint64_t>(
        std::count_if(kSteps.begin(), kSteps.end(), [&](float s) { return s > step; }));
    // Step 0 means no tested step beat the uncorrected scores, so every class loses its bank.
    if (report.lambda <= 0.0) {
      for (engine::Model& m : classes) m.correction.reset();
    } else if (report.lambda < 1.0) {
      for (engine::Model& m : classes) {
        if (!m.correction) continue;
        for (engine::CorrectionTable& t : m.correction->tables) {
          for (double& v : t.values) v *= report.lambda;
        }
      }
    }
  }
  const double backtrack_seconds = seconds_since(backtrack_start);

  // The profile line is written to stderr only when profiling is on.
  if (engine::boost::prof::enabled()) {
    std::fputs(multiclass_profile_line(n_classes, solve_seconds, report, backtrack_seconds).c_str(), stderr);
  }
  // Every class model is validated with its final, possibly scaled or removed, correction before
  // return.
  for (const engine::Model& m : classes) NR_TRY(m.validate());
  return MulticlassCorrection{std::move(classes), report};
}

}  // namespace norva::cell_refit
