/*
 * Gathers per-row float values for a list of rows and evaluates the loss's deviance over such a
 * list. deviance_for_rows_scratch copies targets, raw scores and weights into caller-owned lists
 * and then calls the loss once. deviance_for_rows supplies fresh lists.
 */
#include "core/engine/boost/sample/rows.hpp"

#include "core/util/checked.hpp"

namespace norva::engine::boost {

Result<std::vector<float>> gather_rows(std::span<const float> src, std::span<const std::uint32_t> rows) {
  std::vector<float> out;
  // One reservation up front, after which the values are appended in list order.
  NR_TRY(util::try_reserve(out, rows.size(), "leaf refinement subset gather"));
  for (const std::uint32_t r : rows) {
    if (r >= src.size()) return NrError::internal("leaf refinement subset gather row escaped");
    out.push_back(src[r]);
  }
  return out;
}

Result<double> deviance_for_rows_scratch(const loss::Loss& loss, std::span<const float> y, std::span<const float> raw,
                                         std::span<const float> w, std::span<const std::uint32_t> rows,
                                         std::vector<float>& y_scratch, std::vector<float>& raw_scratch,
                                         std::vector<float>& w_scratch) {
  y_scratch.clear();
  raw_scratch.clear();
  w_scratch.clear();
  NR_TRY(util::try_reserve(y_scratch, rows.size(), "early-stop y eval"));
  NR_TRY(util::try_reserve(raw_scratch, rows.size(), "early-stop raw eval"));
  NR_TRY(util::try_reserve(w_scratch, rows.size(), "early-stop weight eval"));
  // Each source list is bounds-checked on its own, so the message names the list that was too
  // short.
  for (const std::uint32_t r : rows) {
    if (r >= y.size()) return NrError::internal("early-stop y eval row escaped");
    y_scratch.push_back(y[r]);
    if (r >= raw.size()) return NrError::internal("early-stop raw eval row escaped");
    raw_scratch.push_back(raw[r]);
    if (r >= w.size()) return NrError::internal("early-stop weight eval row escaped");
    w_scratch.push_back(w[r]);
  }
  // The loss returns an f32 total, which is widened only after the call.
  NR_ASSIGN_OR_RETURN(const float d, loss.deviance(y_scratch, raw_scratch, w_scratch));
  return static_cast<double>(d);
}

Result<double> deviance_for_rows(const loss::Loss& loss, std::span<const float> y, std::span<const float> raw,
                                 std::span<const float> w, std::span<const std::uint32_t> rows) {
  std::vector<float> ys;
  std::vector<float> raws;
  std::vector<float> ws;
  return deviance_for_rows_scratch(loss, y, raw, w, rows, ys, raws, ws);
}

}  // namespace norva::engine::boost
