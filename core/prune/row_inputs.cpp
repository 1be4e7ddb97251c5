/*
 * Validates per-row inputs before pruning. Lengths are checked against the design's row count,
 * then each row's values go through the loss, and the first failure is returned.
 */
#include "core/prune/row_inputs.hpp"

#include <fmt/format.h>

#include <string_view>

namespace norva::prune {

Status check_row_length(std::string_view name, std::size_t len, std::size_t n_rows) {
  if (len == n_rows) return {};
  // Example message: "y len 9 != n_rows 10".
  return NrError::shape_mismatch(fmt::format("{} len {} != n_rows {}", name, len, n_rows));
}

Status check_row_lengths(std::size_t n_rows, std::span<const float> y, std::span<const float> w,
                         std::optional<std::span<const float>> offset) {
  NR_TRY(check_row_length("y", y.size(), n_rows));
  NR_TRY(check_row_length("weight", w.size(), n_rows));
  // Absent offsets are not checked; present ones are reported under the name exposure.
  if (offset) NR_TRY(check_row_length("exposure", offset->size(), n_rows));
  return {};
}

Status check_row_values(const loss::Loss& loss, std::span<const float> y, std::span<const float> w,
                        std::optional<std::span<const float>> offset,
                        std::optional<std::span<const std::size_t>> rows) {
  auto check = [&](std::size_t r) -> Status {
    // Guards the indexing below. A row out of range is reported as an internal error, because the
    // caller's range check is expected to have run first.
    if (r >= y.size() || r >= w.size() || (offset && r >= offset->size())) {
      return NrError::internal("row check row escaped");
    }
    return loss.check_row(r, y[r], w[r], offset ? std::optional<float>((*offset)[r]) : std::nullopt);
  };
  if (rows) {
    for (const std::size_t r : *rows) NR_TRY(check(r));
  } else {
    for (std::size_t r = 0; r < y.size(); ++r) NR_TRY(check(r));
  }
  return {};
}

}  // namespace norva::prune
