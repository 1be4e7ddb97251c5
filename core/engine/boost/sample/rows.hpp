#pragma once
// Row subsets of per-row lists, and the loss's deviance over a list of rows.
//
// Every gather of the fits (targets, weights, offsets, strata, bag groups,
// bin columns, leaf maps) goes through `gather_into`; each caller names its
// own allocation label and escape message.
//
// The holdout deviance is evaluated every boosting round, so the scratch form
// reuses three caller-owned lists instead of allocating each time.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/loss/loss.hpp"
#include "core/util/checked.hpp"

namespace norva::engine::boost {

/// out[i] = src[rows[i]] for every listed row; `out` is resized to the list
/// (a buffer reused at the same length is not refilled first). A failed
/// allocation is the internal error "{label} allocation failed", a row past
/// `src` the internal error `escaped`.
template <class T>
Status gather_into(std::span<const T> src, std::span<const std::uint32_t> rows, std::vector<T>& out,
                   std::string_view label, std::string_view escaped) {
  NR_TRY(util::try_resize(out, rows.size(), label));
  T* dst = out.data();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t r = rows[i];
    if (r >= src.size()) return NrError::internal(std::string(escaped));
    dst[i] = src[r];
  }
  return {};
}

/// gather_into a new list.
template <class T>
Result<std::vector<T>> gather(std::span<const T> src, std::span<const std::uint32_t> rows, std::string_view label,
                              std::string_view escaped) {
  std::vector<T> out;
  NR_TRY(gather_into(src, rows, out, label, escaped));
  return out;
}

/// src[r] for every r of `rows`, in list order; an id past `src` is an internal error.
Result<std::vector<float>> gather_rows(std::span<const float> src, std::span<const std::uint32_t> rows);

/// The loss's deviance (an f32 total, widened) of the listed rows, gathered
/// into the three scratch lists, which are cleared first and keep their capacity.
Result<double> deviance_for_rows_scratch(const loss::Loss& loss, std::span<const float> y, std::span<const float> raw,
                                         std::span<const float> w, std::span<const std::uint32_t> rows,
                                         std::vector<float>& y_scratch, std::vector<float>& raw_scratch,
                                         std::vector<float>& w_scratch);

/// deviance_for_rows_scratch with fresh scratch lists.
Result<double> deviance_for_rows(const loss::Loss& loss, std::span<const float> y, std::span<const float> raw,
                                 std::span<const float> w, std::span<const std::uint32_t> rows);

}  // namespace norva::engine::boost
