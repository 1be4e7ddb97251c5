#pragma once
// Rows for the serving tests: x in both memory layouts, label columns, and
// the binned path that scoring without a binned matrix must equal.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/table_model/serve_cache.hpp"
#include "core/table_model/serve_rows.hpp"
#include "core/table_model/serve_scores.hpp"

namespace norva::table_model {

inline const float kInf = std::numeric_limits<float>::infinity();
inline const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Label columns of cat_x, each distinct label held once.
inline LabelColumns labels_of(const std::vector<std::vector<std::string>>& columns) {
  std::vector<LabelColumn> out;
  for (const auto& c : columns) out.push_back(*LabelColumn::of(c));
  return out;
}

// Rows of x in both layouts, with the columns they hold.
struct RowsOfX {
  std::vector<std::vector<float>> columns;
  std::vector<float> row_major;
  std::vector<float> column_major;

  data::bin::RawRowsView view(bool by_rows) const {
    const std::size_t n = columns.empty() ? 0 : columns.front().size();
    const std::size_t k = columns.size();
    return by_rows ? data::bin::RawRowsView{row_major.data(), n, k, k, 1}
                   : data::bin::RawRowsView{column_major.data(), n, k, 1, n};
  }
};

inline RowsOfX rows_of(std::vector<std::vector<float>> columns) {
  RowsOfX x;
  const std::size_t n = columns.empty() ? 0 : columns.front().size();
  for (std::size_t r = 0; r < n; ++r) {
    for (const auto& c : columns) x.row_major.push_back(c[r]);
  }
  for (const auto& c : columns) x.column_major.insert(x.column_major.end(), c.begin(), c.end());
  x.columns = std::move(columns);
  return x;
}

inline std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (const float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

// The sequence serve_scores stands for: bin the columns, then score.
inline Result<std::vector<float>> binned_path(const TableModel& m, const std::vector<std::vector<float>>& columns,
                                       const ServeCatsInput& cats, const TableServe& cache, ServeScale scale) {
  NR_ASSIGN_OR_RETURN(const data::BinnedMatrix matrix, serve_binned_tables_any(m, columns, cats, &cache.cat_maps));
  return scale == ServeScale::Raw ? m.score_raw_with(matrix, std::nullopt, &cache.cell_maps)
                                  : m.predict_binned_with(matrix, std::nullopt, &cache.cell_maps);
}

// serve_scores of the rows with their numeric cells found ahead, the items
// taken last to first; nothing when no room is made for them.
inline std::optional<Result<std::vector<float>>> scores_ahead(const TableModel& m, const data::bin::RawRowsView& x,
                                                               const ServeCatsInput& cats, const TableServe& cache,
                                                               ServeScale scale) {
  std::optional<CellsAhead> ahead = cells_ahead_room(m, cache, x.n_rows, x.n_cols, cats);
  if (!ahead) return std::nullopt;
  for (std::size_t item = cells_ahead_items(*ahead); item-- > 0;) find_cells_ahead(cache, x, item, *ahead);
  return serve_scores(m, *ahead, cats, cache, scale);
}

}  // namespace norva::table_model
