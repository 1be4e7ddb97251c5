/*
 * Computes the intercept shift of a single-output table bank. The bank is scored on the binned
 * rows, a shift is derived either as the log-link ratio or as the engine's logit delta, and it is
 * added to f0 once every step has succeeded.
 */
#include "core/prune/reanchor.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "core/engine/boost/leaf/reanchor.hpp"
#include "core/scoring/score_bank.hpp"
#include "core/util/checked.hpp"

namespace norva::prune {
namespace {

Result<std::vector<double>> bank_scores(const explain::TableBank& bank, std::span<const cat::CatEncoder> encoders,
                                        const data::BinnedMatrix& x) {
  NR_ASSIGN_OR_RETURN(std::vector<double> scores, util::try_alloc<double>(x.n_rows, "reanchor score"));
  NR_TRY(scoring::score_bank_binned(scores, bank, encoders, x));
  return scores;
}

}  // namespace

Result<double> reanchor_shift(std::span<const double> raw, std::span<const float> y, std::span<const float> w,
                              std::optional<std::span<const float>> offset, const loss::Loss& loss) {
  // An empty score list returns 0 before any length check.
  if (raw.empty()) return 0.0;
  double sy = 0.0;
  double smu = 0.0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // w is checked before y on each row, so a row lacking both reports the weight.
    if (i >= w.size()) return NrError::invalid_input("reanchor w out of range");
    if (i >= y.size()) return NrError::invalid_input("reanchor y out of range");
    const float off = offset && i < offset->size() ? (*offset)[i] : 0.0f;
    // The score is narrowed to f32 before the offset is added, so μ is taken from the f32 value.
    const float r = static_cast<float>(raw[i]) + off;
    const float mu = loss.pred_from_raw(r);
    sy += static_cast<double>(y[i]) * static_cast<double>(w[i]);
    smu += static_cast<double>(mu) * static_cast<double>(w[i]);
  }
  // A zero, negative or NaN total leaves the intercept where it is.
  if (smu > 0.0 && sy > 0.0) return std::log(sy / smu);
  return 0.0;
}

Status reanchor_log_link(explain::TableBank& bank, std::span<const cat::CatEncoder> encoders,
                         const data::BinnedMatrix& x, std::span<const float> y, std::span<const float> w,
                         std::optional<std::span<const float>> offset, const loss::Loss& loss) {
  NR_ASSIGN_OR_RETURN(const std::vector<double> scores, bank_scores(bank, encoders, x));
  NR_ASSIGN_OR_RETURN(const double shift, reanchor_shift(scores, y, w, offset, loss));
  bank.f0 += shift;
  return {};
}

Result<std::vector<float>> narrow_scores(std::span<const double> scores) {
  NR_ASSIGN_OR_RETURN(std::vector<float> out, util::try_alloc<float>(scores.size(), "reanchor score"));
  for (std::size_t i = 0; i < scores.size(); ++i) out[i] = static_cast<float>(scores[i]);
  return out;
}

Status reanchor_logit_link(explain::TableBank& bank, std::span<const cat::CatEncoder> encoders,
                           const data::BinnedMatrix& x, std::span<const float> y, std::span<const float> w,
                           std::optional<std::span<const float>> offset) {
  // The offset length is checked before scoring, so a short offset fails without any scoring work.
  if (offset && offset->size() < x.n_rows) {
    return NrError::shape_mismatch(
        fmt::format("logit reanchor offset len {} != n_rows {}", offset->size(), x.n_rows));
  }
  NR_ASSIGN_OR_RETURN(const std::vector<double> scores, bank_scores(bank, encoders, x));
  // reanchor_delta reads f32 scores, hence the narrowing.
  NR_ASSIGN_OR_RETURN(const std::vector<float> narrowed, narrow_scores(scores));
  NR_ASSIGN_OR_RETURN(const double delta,
                      engine::boost::reanchor_delta(loss::Link::Logit, y, w, narrowed, offset));
  bank.f0 += delta;
  return {};
}

}  // namespace norva::prune
