#pragma once
// A fit's inputs restricted to a list of rows: every bin column, the target
// and the optional weight and exposure columns follow the list's order, so a
// row listed twice (a bootstrap draw) appears twice.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/data/binned.hpp"
#include "core/error/error.hpp"

namespace norva::engine::boost {

/// The inputs of a fit over chosen rows; grids and provenance are copied unchanged.
struct RowSubset {
  data::BinnedMatrix matrix;
  std::vector<float> y;
  std::optional<std::vector<float>> weights;
  std::optional<std::vector<float>> exposure;
};

/// The matrix, targets, weights and exposure at `rows`, in list order.
Result<RowSubset> row_subset(const data::BinnedMatrix& matrix, std::span<const float> y,
                             std::optional<std::span<const float>> weights,
                             std::optional<std::span<const float>> exposure, std::span<const std::uint32_t> rows);

/// column[r] for every r of `rows`, in list order; `name` labels the internal errors.
Result<std::vector<float>> gather_f32(std::string_view name, std::span<const float> column,
                                      std::span<const std::uint32_t> rows);

}  // namespace norva::engine::boost
