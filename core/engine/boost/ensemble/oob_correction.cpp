/*
 * Adds an out-of-bag cell correction to an outer-bag soup. attach_oob_cell_correction averages
 * each row's out-of-bag scores across bags and adds any exposure offset. It then turns the loss
 * gradient and hessian at that score into a working response for non-guard rows and fits a
 * correction bank over the soup's correctable supports. The guard rows, left out of that fit,
 * decide how much of the bank to keep. guard_lambda tries five fixed steps and keeps the one with
 * the lowest weighted deviance; 0 drops the bank and steps below 1 scale it. With profiling on,
 * timings and a design-size estimate go to stderr.
 */
#include "core/engine/boost/ensemble/oob_correction.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "core/cell_refit/correction.hpp"
#include "core/data/bin.hpp"
#include "core/engine/boost/prof.hpp"
#include "core/util/checked.hpp"
#include "core/util/num_text.hpp"

namespace norva::engine::boost {
namespace {

using Clock = std::chrono::steady_clock;

// Candidate shrink factors, tried in ascending order. The order matters because ties keep the
// earlier, smaller step.
constexpr std::array<float, 5> kGuardSteps = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Per fit row: the mean of the out-of-bag scores (summed in f64 in bag order)
// and how many bags left the row out.
struct OobScores {
  std::vector<float> score;
  std::vector<std::uint32_t> count;
};

// Rows never out of bag keep f0 as their score and a count of 0. For example, a row left out by
// two bags that scored 0.2 and 0.4 gets 0.3 with count 2. A record shorter than n_rows is refused
// rather than read past its end.
Result<OobScores> average_oob(std::span<const BagOob> oobs, std::size_t n_rows, float f0) {
  OobScores out;
  NR_ASSIGN_OR_RETURN(std::vector<double> sum, util::try_alloc<double>(n_rows, "cell_refit out-of-bag sum"));
  NR_ASSIGN_OR_RETURN(out.count, util::try_alloc<std::uint32_t>(n_rows, "cell_refit out-of-bag count"));
  for (const BagOob& bag : oobs) {
    if (bag.in_bag.size() < n_rows || bag.scores.size() < n_rows) {
      return NrError::internal("cell_refit out-of-bag record shorter than n_rows");
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (bag.in_bag[r]) continue;
      // The sum is kept in double and accumulated in bag order, so the mean does not depend on how
      // the bags were scheduled.
      sum[r] += static_cast<double>(bag.scores[r]);
      ++out.count[r];
    }
  }
  NR_ASSIGN_OR_RETURN(out.score, util::try_alloc<float>(n_rows, "cell_refit out-of-bag scores", f0));
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (out.count[r] > 0) out.score[r] = static_cast<float>(sum[r] / out.count[r]);
  }
  return out;
}

// The guard rows' inputs to the line search, in ascending row order.
struct GuardRows {
  std::vector<float> y, oob, delta, weight;
};

Result<GuardRows> gather_guard(const Model& soup, const data::BinnedMatrix& matrix, std::span<const float> y,
                               std::span<const float> oob, std::span<const float> weights,
                               std::span<const std::uint32_t> rows) {
  GuardRows g;
  NR_TRY(util::try_grow("cell_refit guard rows", [&] {
    g.y.reserve(rows.size());
    g.oob.reserve(rows.size());
    g.delta.reserve(rows.size());
    g.weight.reserve(rows.size());
  }));
  // One bin per column is reused for each row, which gives correction_delta the row's full bin
  // vector.
  std::vector<std::uint8_t> bins(matrix.columns.size());
  for (const std::uint32_t r : rows) {
    for (std::size_t a = 0; a < bins.size(); ++a) {
      if (r >= matrix.columns[a].size()) return NrError::internal("cell_refit guard row escaped binned column");
      bins[a] = matrix.columns[a][r];
    }
    // delta is the change the fitted bank makes to this row's score, and guard_lambda adds it
    // scaled by each step.
    NR_ASSIGN_OR_RETURN(const double delta, soup.correction_delta(bins));
    g.delta.push_back(static_cast<float>(delta));
    g.y.push_back(y[r]);
    g.oob.push_back(oob[r]);
    g.weight.push_back(weights[r]);
  }
  return g;
}

void scale_bank(CorrectionBank& bank, double lambda) {
  for (CorrectionTable& t : bank.tables) {
    for (double& v : t.values) v *= lambda;
  }
}

}  // namespace

Result<float> guard_lambda(const loss::Loss& loss, std::span<const float> y, std::span<const float> oob,
                           std::span<const float> delta, std::span<const float> weights) {
  // All four columns must have the same length.
  const std::size_t n = y.size();
  if (oob.size() != n || delta.size() != n || weights.size() != n) {
    return NrError::internal("cell_refit guard columns differ in length");
  }
  // Without weight on its rows the guard cannot tell the steps apart (the
  // deviance of weightless rows is undefined), so the bank is kept as for no
  // guard rows at all.
  double total = 0.0;
  for (const float w : weights) total += static_cast<double>(w);
  // A NaN total also lands here, because !(total > 0) holds for it. So does the case with no guard
  // rows, where total stays 0; both keep the bank whole.
  if (!(total > 0.0)) return 1.0f;

  NR_ASSIGN_OR_RETURN(std::vector<float> prediction, util::try_alloc<float>(n, "cell_refit guard prediction"));
  double best = std::numeric_limits<double>::infinity();
  // chosen starts at 0, so if every deviance is NaN or infinite, no step beats best and the bank
  // is dropped.
  float chosen = 0.0f;
  for (const float lambda : kGuardSteps) {
    // At λ = 1 the product is exact, so the prediction is the plain sum.
    for (std::size_t i = 0; i < n; ++i) prediction[i] = oob[i] + lambda * delta[i];
    NR_ASSIGN_OR_RETURN(const float dev, loss.deviance(y, prediction, weights));
    // Strictly smaller only: ties keep the smaller step and NaN never wins.
    if (static_cast<double>(dev) < best) {
      best = static_cast<double>(dev);
      chosen = lambda;
    }
  }
  return chosen;
}

Result<Model> attach_oob_cell_correction(Model soup, const data::BinnedMatrix& matrix, std::span<const float> y,
                                         const FitSpec& spec, std::span<const BagOob> oobs,
                                         const boosters::EnsembleSpec::CellRefit& cell_refit,
                                         const OuterBagTimes& times) {
  const Clock::time_point attach_start = Clock::now();
  const bool profiling = prof::detail::read_switch();
  const std::size_t n_rows = matrix.n_rows;

  NR_ASSIGN_OR_RETURN(OobScores oob, average_oob(oobs, n_rows, soup.f0));
  // The exposure offset is added to each averaged score. end = min(...) leaves rows past a shorter
  // offset list unshifted.
  if (spec.exposure) {
    NR_ASSIGN_OR_RETURN(const std::vector<float> offset, data::exposure::compute_offset(*spec.exposure, n_rows));
    const std::size_t end = std::min(offset.size(), n_rows);
    for (std::size_t r = 0; r < end; ++r) oob.score[r] += offset[r];
  }
  // Without caller weights every row weighs 1, so both the gradient and the guard deviance are
  // unweighted.
  std::vector<float> unit;
  std::span<const float> weights;
  if (spec.weights) {
    weights = *spec.weights;
  } else {
    NR_ASSIGN_OR_RETURN(unit, util::try_alloc<float>(n_rows, "cell_refit unit weight", 1.0f));
    weights = unit;
  }
  loss::GradHess gh;
  NR_ASSIGN_OR_RETURN(gh.g, util::try_alloc<float>(n_rows, "cell_refit gradient"));
  NR_ASSIGN_OR_RETURN(gh.h, util::try_alloc<float>(n_rows, "cell_refit hessian"));
  // The gradient and hessian are taken at the averaged out-of-bag score, not at the soup's own fit
  // on in-bag rows.
  NR_TRY(spec.loss.grad_hess(y, oob.score, weights, gh));

  // Working response on the fitted rows; guard rows and rows never out of
  // bag keep residual and weight 0.
  NR_ASSIGN_OR_RETURN(std::vector<double> residual, util::try_alloc<double>(n_rows, "cell_refit residual"));
  NR_ASSIGN_OR_RETURN(std::vector<double> fit_weight, util::try_alloc<double>(n_rows, "cell_refit weight"));
  std::vector<std::uint32_t> guard;
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (oob.count[r] == 0) continue;
    const auto row = static_cast<std::uint32_t>(r);
    // cell_refit::guard_key decides guard membership from the row index and spec.bag_groups. Guard
    // rows are collected in ascending order and get no residual or weight.
    if (cell_refit::is_guard_key(cell_refit::guard_key(row, spec.bag_groups))) {
      NR_TRY(util::try_grow("cell_refit guard rows", [&] { guard.push_back(row); }));
      continue;
    }
    const cell_refit::WorkingResponse wr = cell_refit::working_response(gh.g[r], gh.h[r]);
    residual[r] = wr.residual;
    fit_weight[r] = wr.weight;
  }
  // gh is cleared to release its two n_rows arrays before the correction design is built.
  gh = {};

  // With no correctable supports, the soup is returned without a correction.
  const std::vector<std::vector<std::uint32_t>> supports = cell_refit::correctable_supports(soup);
  if (!supports.empty()) {
    const cell_refit::CellRefitSpec settings = cell_refit::CellRefitSpec::outer_bag(cell_refit.base, cell_refit.gamma);
    if (profiling) {
      std::size_t active = 0;
      for (const double w : fit_weight) active += w > 0.0 ? 1 : 0;
      // The estimate is supports × fit rows × 2 bytes, with fit rows capped at
      // settings.max_fit_rows. For example, 100 supports and 500000 rows print about 100 MB.
      const std::size_t fit_rows = std::min(active, settings.max_fit_rows);
      fmt::print(stderr, "[mem] cell_refit design: active ~{:.0f} MB ({} supports x {} fit rows, u16)\n",
                 static_cast<double>(supports.size()) * static_cast<double>(fit_rows) * 2.0 / 1e6, supports.size(),
                 fit_rows);
    }
    const Clock::time_point solve_start = Clock::now();
    NR_ASSIGN_OR_RETURN(CorrectionBank bank,
                        cell_refit::fit_cell_correction(soup, matrix, residual, fit_weight, supports, settings));
    const double solve_seconds = seconds_since(solve_start);
    // The bank has to be on the soup before gather_guard runs, because correction_delta reads it
    // there.
    soup.correction = std::move(bank);

    const Clock::time_point guard_start = Clock::now();
    NR_ASSIGN_OR_RETURN(const GuardRows rows, gather_guard(soup, matrix, y, oob.score, weights, guard));
    NR_ASSIGN_OR_RETURN(const float lambda, guard_lambda(spec.loss, rows.y, rows.oob, rows.delta, rows.weight));
    if (lambda == 0.0f) {
      soup.correction.reset();
    } else if (lambda < 1.0f) {
      scale_bank(*soup.correction, static_cast<double>(lambda));
    }
    const double guard_seconds = seconds_since(guard_start);
    if (profiling) {
      fmt::print(stderr, "[cell_refit] solve(design+CG) {:.2f}s | guard(held-out λ={}) {:.2f}s | {} supports\n",
                 solve_seconds, util::num(lambda), guard_seconds, supports.size());
    }
    // The check runs on the soup as it will be returned: with the bank dropped, scaled or kept
    // whole.
    NR_TRY(soup.validate());
  }

  prof::mem("after cell_refit");
  if (profiling) {
    fmt::print(stderr,
               "[outer-bag] bag_loop {:.2f}s (OOB-predict cpu-sum {:.2f}s, overlaps fit) | soup {:.2f}s | cell_refit "
               "attach {:.2f}s\n",
               times.bag_loop, times.oob_predict, times.soup, seconds_since(attach_start));
  }
  return soup;
}

}  // namespace norva::engine::boost
