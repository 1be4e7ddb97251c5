/*
 * Computes the guard's per-row deviance for each loss in double precision, then totals a whole
 * column of them. The terms are filled in parallel chunks into a buffer and then added serially in
 * index order, so the total is the same for any thread count.
 */
#include "core/banding/graduation_deviance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::banding {
namespace {

// y is clamped to [0, 1] and p is kept 1e-12 from both ends, so neither log sees 0. The guarded
// branches drop the 0·log 0 terms; for example, y = 1 leaves only 2·ln(1/p).
double logistic_d(double y, double mu) {
  const double yc = std::clamp(y, 0.0, 1.0);
  const double p = std::clamp(mu, 1e-12, 0.999999999999);
  double d = 0.0;
  if (yc > 0.0) d += yc * std::log(yc / p);
  if (yc < 1.0) d += (1.0 - yc) * std::log((1.0 - yc) / (1.0 - p));
  return 2.0 * d;
}

double poisson_d(double y, double mu) {
  // At y = 0 the log term is dropped, so the deviance is 2·mu; the caller has already floored mu
  // above 0.
  const double log_term = y > 0.0 ? y * std::log(y / mu) : 0.0;
  return 2.0 * (log_term - (y - mu));
}

double gamma_d(double y, double mu) {
  // A non-positive y sets r = 1 and the term to 0. Example: y = 2 and mu = 1 give 2(2 − 1 − ln 2)
  // ≈ 0.614.
  const double r = y > 0.0 ? y / mu : 1.0;
  return 2.0 * (r - 1.0 - std::log(r));
}

double tweedie_d(double y, double mu, double p) {
  // A negative y counts as 0, leaving 2·mu^(2−p)/(2−p); with p = 1.5 and mu = 1 that is 4.
  const double yc = std::max(y, 0.0);
  const double a = yc > 0.0 ? std::pow(yc, 2.0 - p) / ((1.0 - p) * (2.0 - p)) : 0.0;
  return 2.0 * (a - yc * std::pow(mu, 1.0 - p) / (1.0 - p) + std::pow(mu, 2.0 - p) / (2.0 - p));
}

}  // namespace

double graduation_deviance_term(const loss::ObjectiveTag& tag, float y, float prediction, float weight,
                                float exposure) {
  const double yd = y;
  double mu = static_cast<double>(exposure) * static_cast<double>(prediction);
  // Softmax is compared as squared error, so neither it nor SquaredError gets the floor.
  const bool positive_mean = tag.loss != loss::LossId::SquaredError && tag.loss != loss::LossId::Softmax;
  if (positive_mean && !(mu > kDevianceMuFloor)) mu = kDevianceMuFloor;  // NaN floors too
  double d = 0.0;
  switch (tag.loss) {
    case loss::LossId::SquaredError:
    case loss::LossId::Softmax: d = (yd - mu) * (yd - mu); break;
    case loss::LossId::Logistic: d = logistic_d(yd, mu); break;
    case loss::LossId::Poisson: d = poisson_d(yd, mu); break;
    case loss::LossId::Gamma: d = gamma_d(yd, mu); break;
    // Without a tweedie_rho, the power defaults to 1.5.
    case loss::LossId::Tweedie: d = tweedie_d(yd, mu, tag.tweedie_rho ? double{*tag.tweedie_rho} : 1.5); break;
  }
  return static_cast<double>(weight) * d;
}

Result<double> graduation_weighted_deviance(const loss::ObjectiveTag& tag, std::span<const float> y,
                                            std::span<const float> prediction, std::span<const float> weight,
                                            std::optional<std::span<const float>> exposure) {
  const std::size_t n = y.size();
  const std::size_t n_exposure = exposure ? exposure->size() : n;
  if (prediction.size() != n || weight.size() != n || n_exposure != n) {
    return NrError::shape_mismatch(fmt::format("graduation deviance lengths y={}, pred={}, weight={}, exposure={}", n,
                                               prediction.size(), weight.size(), n_exposure));
  }
  // One double per row, obtained through try_alloc; its error is returned when the allocation
  // fails.
  NR_ASSIGN_OR_RETURN(std::vector<double> terms, util::try_alloc<double>(n, "graduation deviance"));
  util::map_row_chunks(n, util::kParallelRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      terms[i] = graduation_deviance_term(tag, y[i], prediction[i], weight[i], exposure ? (*exposure)[i] : 1.0f);
    }
  });
  // Added serially in index order, which fixes the rounding regardless of how the chunks were
  // scheduled.
  double total = 0.0;
  for (const double t : terms) total += t;
  return total;
}

}  // namespace norva::banding
