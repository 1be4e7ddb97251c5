/*
 * Copies a fit's inputs at a list of rows. Each bin column and the target, weight and exposure
 * columns are gathered in list order through the shared gather helpers, and out-of-range rows come
 * back as errors labelled with the column's name. Grids and provenance are copied unchanged, and
 * the row count is the list's length.
 */
#include "core/engine/boost/ensemble/row_subset.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/engine/boost/sample/rows.hpp"
#include "core/util/checked.hpp"

namespace norva::engine::boost {

Result<std::vector<float>> gather_f32(std::string_view name, std::span<const float> column,
                                      std::span<const std::uint32_t> rows) {
  return gather(column, rows, fmt::format("{} subset", name), fmt::format("{} subset escaped source rows", name));
}

Result<RowSubset> row_subset(const data::BinnedMatrix& matrix, std::span<const float> y,
                             std::optional<std::span<const float>> weights,
                             std::optional<std::span<const float>> exposure, std::span<const std::uint32_t> rows) {
  // The matrix stores its row count as u32, so longer lists are rejected before any copying.
  if (rows.size() > std::numeric_limits<std::uint32_t>::max()) {
    return NrError::invalid_input("row subset has more than u32::MAX rows");
  }
  RowSubset out;
  std::vector<std::vector<std::uint8_t>>& columns = out.matrix.columns;
  NR_TRY(util::try_reserve(columns, matrix.columns.size(), "row subset column"));
  for (const std::vector<std::uint8_t>& src : matrix.columns) {
    columns.emplace_back();
    NR_TRY(gather_into(std::span<const std::uint8_t>(src), rows, columns.back(), "row subset data",
                       "row subset escaped binned column"));
  }
  out.matrix.grids = matrix.grids;
  out.matrix.provenance = matrix.provenance;
  // The cast is exact after the u32 check above.
  out.matrix.n_rows = static_cast<std::uint32_t>(rows.size());
  NR_ASSIGN_OR_RETURN(out.y, gather_f32("y", y, rows));
  // Optional columns stay absent in the subset when they are absent in the input.
  if (weights) {
    NR_ASSIGN_OR_RETURN(out.weights, gather_f32("weight", *weights, rows));
  }
  if (exposure) {
    NR_ASSIGN_OR_RETURN(out.exposure, gather_f32("exposure", *exposure, rows));
  }
  return out;
}

}  // namespace norva::engine::boost
