/*
 * Gathers the listed rows' targets, weights and raw scores into compact f32 arrays and passes them
 * to the loss for a single deviance.
 */
#include "core/prune/rows_deviance.hpp"

#include <vector>

#include "core/util/checked.hpp"

namespace norva::prune {

Result<double> rows_deviance(std::span<const double> scores, std::span<const std::size_t> rows,
                             std::span<const float> y, std::span<const float> w,
                             std::optional<std::span<const float>> offset, const loss::Loss& loss) {
  std::vector<float> ys, ws, raw;
  // Reserving through try_grow reports an allocation failure as an error before any row is copied.
  NR_TRY(util::try_grow("rows deviance", [&] {
    ys.reserve(rows.size());
    ws.reserve(rows.size());
    raw.reserve(rows.size());
  }));
  for (const std::size_t r : rows) {
    if (r >= y.size() || r >= w.size() || r >= scores.size()) return NrError::internal("rows deviance row escaped");
    ys.push_back(y[r]);
    ws.push_back(w[r]);
    const float off = offset && r < offset->size() ? (*offset)[r] : 0.0f;
    // Scores are narrowed to f32 before the offset is added, so raw matches the loss's f32 inputs.
    raw.push_back(static_cast<float>(scores[r]) + off);
  }
  NR_ASSIGN_OR_RETURN(const float dev, loss.deviance(ys, raw, ws));
  return static_cast<double>(dev);
}

}  // namespace norva::prune
