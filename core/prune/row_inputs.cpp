#include "core/prune/row_inputs.hpp"

#include <fmt/format.h>

#include <string_view>

namespace norva::prune {
namespace {

NrError length_error(std::string_view name, std::size_t len, std::size_t n_rows) {
  return NrError::shape_mismatch(fmt::format("{} len {} != n_rows {}", name, len, n_rows));
}

}  // namespace

Status check_row_lengths(std::size_t n_rows, std::span<const float> y, std::span<const float> w,
                         std::optional<std::span<const float>> offset) {
  if (y.size() != n_rows) return length_error("y", y.size(), n_rows);
  if (w.size() != n_rows) return length_error("weight", w.size(), n_rows);
  if (offset && offset->size() != n_rows) return length_error("exposure", offset->size(), n_rows);
  return {};
}

Status check_row_values(const loss::Loss& loss, std::span<const float> y, std::span<const float> w,
                        std::optional<std::span<const float>> offset,
                        std::optional<std::span<const std::size_t>> rows) {
  auto check = [&](std::size_t r) -> Status {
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
