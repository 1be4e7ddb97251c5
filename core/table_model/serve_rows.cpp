/*
 * Turns served rows into a BinnedMatrix laid out under a table model's grids, provenance and
 * encoders. Numeric-only input goes through binned_numeric, which bins column j against grid j.
 * Input with categorical columns is first checked for column counts and row lengths. It is then
 * split into numeric columns plus one serving column per encoding channel of each categorical raw
 * feature and handed to bin_serve_impl. Label and code columns share code_columns and binned_codes
 * through templates over the column type, while raw_columns and LabelColumn::of prepare input from
 * a strided row view and from plain label strings.
 */
#include "core/table_model/serve_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>

#include "core/cat/channels.hpp"
#include "core/data/bin.hpp"
#include "core/data/serve_columns.hpp"
#include "core/scoring/serve_binned.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::table_model {
namespace {

// Feature ids and row counts are stored as u32, so indices and sizes above this bound are
// rejected.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

Result<FeatureId> raw_id(std::size_t j) {
  // Index j becomes FeatureId j; j equal to kMaxU32 still fits.
  if (j > kMaxU32) return NrError::invalid_input("more than u32::MAX features is out of scope for v1");
  return FeatureId{static_cast<std::uint32_t>(j)};
}

Result<std::vector<data::NumericColumn>> numeric_columns(std::span<const std::vector<float>> columns) {
  std::vector<data::NumericColumn> numeric;
  NR_TRY(util::try_reserve(numeric, columns.size(), "serving numeric columns"));
  for (std::size_t j = 0; j < columns.size(); ++j) {
    NR_ASSIGN_OR_RETURN(const FeatureId id, raw_id(j));
    // Columns of x are raw features 0 to n_x - 1 in order.
    numeric.push_back({columns[j], id});
  }
  return numeric;
}

// Column j against grid j, every axis numeric.
Result<data::BinnedMatrix> binned_numeric(const TableModel& model, std::span<const std::vector<float>> columns) {
  NR_TRY(scoring::require_numeric_axes(model.provenance));
  // Column j is binned against grid j, so x needs exactly one column per grid.
  if (columns.size() != model.grids.size()) {
    return NrError::shape_mismatch(
        fmt::format("x has {} columns, tables model has {} features", columns.size(), model.grids.size()));
  }
  // The first column sets the row count; each other column is checked against it inside its own
  // task.
  const std::size_t n_rows = columns.empty() ? 0 : columns.front().size();
  data::BinnedMatrix matrix;
  matrix.columns.resize(columns.size());
  // The flag only chooses parallel tasks; each task writes only matrix.columns[j], so the bins do
  // not depend on it.
  const bool parallel = n_rows >= kParallelBinRows;
  NR_TRY(util::for_each_index(
      columns.size(),
      [&](std::size_t j) -> Status {
        if (columns[j].size() != n_rows) {
          return NrError::shape_mismatch(fmt::format("x column {} len {} != n_rows {}", j, columns[j].size(), n_rows));
        }
        NR_ASSIGN_OR_RETURN(matrix.columns[j], data::bin::bin_values_fast(columns[j], model.grids[j]));
        return {};
      },
      parallel));
  // Checked before n_rows is narrowed to u32.
  if (n_rows > kMaxU32) return NrError::invalid_input("more than u32::MAX rows is out of scope");
  matrix.grids = model.grids;
  matrix.provenance = model.provenance;
  matrix.n_rows = static_cast<std::uint32_t>(n_rows);
  return matrix;
}

template <class Column>
std::vector<std::size_t> rows_of(std::span<const Column> columns) {
  std::vector<std::size_t> rows;
  rows.reserve(columns.size());
  // A column's row count is its number of codes; the label table's size does not count.
  for (const Column& c : columns) rows.push_back(c.codes.size());
  return rows;
}

// Row counts: x's rows, or without a column in x the first categorical
// column's, which every categorical column must match.
Status check_categorical_columns(const TableModel& model, std::size_t n_x, std::size_t x_rows,
                                 std::span<const std::size_t> categorical_rows, std::string_view arg) {
  // Without columns in x the first categorical column sets the row count, and with neither the
  // count is 0.
  const std::size_t n_rows = n_x > 0 ? x_rows : (categorical_rows.empty() ? 0 : categorical_rows.front());
  return data::bin::check_serve_columns(data::bin::serve_column_counts(model.provenance),
                                        {n_x, n_rows, categorical_rows, arg}, "tables model");
}

// Codes-like columns (cat_codes, or cat_x with its labels held once) as one
// serving column per channel of their raw features.
template <class Column>
Result<std::vector<data::bin::ServeCategoricalCodes>> code_columns(const TableModel& model, std::size_t n_x,
                                                                   std::span<const Column> columns) {
  std::vector<data::bin::ServeCategoricalCodes> categorical;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    // Categorical column k is raw feature n_x + k; with n_x = 3, column 1 is raw feature 4.
    NR_ASSIGN_OR_RETURN(const FeatureId id, raw_id(n_x + k));
    // One serving column per channel; a raw feature with no channels contributes none.
    for (const TsEncodingId channel : cat::categorical_encoding_ids_for_raw(model.provenance, id)) {
      categorical.push_back({columns[k].codes, columns[k].labels, id, channel});
    }
  }
  return categorical;
}

template <class Column>
Result<data::BinnedMatrix> binned_codes(const TableModel& model, std::span<const std::vector<float>> columns,
                                        std::span<const Column> categorical_columns,
                                        const data::bin::CatServeMaps* maps) {
  NR_ASSIGN_OR_RETURN(const std::vector<data::NumericColumn> numeric, numeric_columns(columns));
  NR_ASSIGN_OR_RETURN(const std::vector<data::bin::ServeCategoricalCodes> categorical,
                      code_columns(model, columns.size(), categorical_columns));
  return data::bin::bin_serve_impl(numeric, categorical, model.grids, model.provenance, model.schema.cat_encoders,
                                   maps);
}

}  // namespace

Result<std::vector<std::vector<float>>> raw_columns(const data::bin::RawRowsView& x) {
  // Slots are created up front so that each parallel task fills only its own column.
  std::vector<std::vector<float>> columns(x.n_cols);
  NR_TRY(util::for_each_index(
      x.n_cols,
      [&](std::size_t j) -> Status {
        NR_ASSIGN_OR_RETURN(columns[j], util::try_alloc<float>(x.n_rows, "raw column"));
        // Row r of column j is row_stride floats after row r - 1; with a stride of 5, row 3 is
        // src[15].
        const float* src = x.at(0, j);
        float* dst = columns[j].data();
        for (std::size_t r = 0; r < x.n_rows; ++r) dst[r] = src[r * x.row_stride];
        return {};
      },
      x.n_rows >= kParallelBinRows));
  return columns;
}

Result<LabelColumn> LabelColumn::of(std::span<const std::string> rows) {
  LabelColumn out;
  NR_TRY(util::try_grow("label column", [&] {
    // Keys are views into rows, which outlive the map because it is local to this call.
    std::map<std::string_view, std::uint32_t> seen;
    out.codes.reserve(rows.size());
    for (const std::string& label : rows) {
      // emplace inserts only an unseen label, giving it the next label index; a repeated label
      // reuses its first code. Example: rows [b, a, b] give labels [b, a] and codes [0, 1, 0].
      const auto [it, added] = seen.emplace(label, static_cast<std::uint32_t>(out.labels.size()));
      if (added) out.labels.push_back(label);
      out.codes.push_back(it->second);
    }
  }));
  return out;
}

Result<data::BinnedMatrix> serve_binned_for_tables(const TableModel& model,
                                                   std::span<const std::vector<float>> columns,
                                                   const std::vector<std::vector<std::string>>* cat_x,
                                                   const data::bin::CatServeMaps* maps) {
  // A null cat_x means purely numeric input, which skips the categorical checks.
  if (cat_x == nullptr) return binned_numeric(model, columns);
  std::vector<std::size_t> rows;
  for (const std::vector<std::string>& c : *cat_x) rows.push_back(c.size());
  // Counts and row lengths are checked before any serving column is built.
  NR_TRY(check_categorical_columns(model, columns.size(), columns.empty() ? 0 : columns.front().size(), rows,
                                   "cat_x"));
  NR_ASSIGN_OR_RETURN(const std::vector<data::NumericColumn> numeric, numeric_columns(columns));
  std::vector<data::bin::ServeCategoricalColumn> categorical;
  for (std::size_t k = 0; k < cat_x->size(); ++k) {
    NR_ASSIGN_OR_RETURN(const FeatureId id, raw_id(columns.size() + k));
    for (const TsEncodingId channel : cat::categorical_encoding_ids_for_raw(model.provenance, id)) {
      // Raw feature numbering matches code_columns: column k of cat_x is raw feature n_x + k.
      categorical.push_back({(*cat_x)[k], id, channel});
    }
  }
  return data::bin::bin_serve_impl(numeric, categorical, model.grids, model.provenance, model.schema.cat_encoders,
                                   maps);
}

Status check_categorical_input(const TableModel& model, std::size_t n_x, std::size_t x_rows,
                               const ServeCatsInput& cats) {
  if (const LabelColumns* labels = std::get_if<LabelColumns>(&cats)) {
    // Absent label columns mean no categorical input, so there is nothing to check.
    if (!labels->has_value()) return {};
    return check_categorical_columns(model, n_x, x_rows, rows_of<LabelColumn>(**labels), "cat_x");
  }
  return check_categorical_columns(model, n_x, x_rows, rows_of<CodesColumn>(std::get<std::vector<CodesColumn>>(cats)),
                                   "cat_codes");
}

Result<data::BinnedMatrix> serve_binned_tables_any(const TableModel& model,
                                                   std::span<const std::vector<float>> columns,
                                                   const ServeCatsInput& cats,
                                                   const data::bin::CatServeMaps* maps) {
  const LabelColumns* labels = std::get_if<LabelColumns>(&cats);
  // Absent label columns take the numeric path; any other input is checked before its columns are
  // built.
  if (labels != nullptr && !labels->has_value()) return binned_numeric(model, columns);
  NR_TRY(check_categorical_input(model, columns.size(), columns.empty() ? 0 : columns.front().size(), cats));
  // Reaching here with label columns means the optional holds a value, so the dereference is
  // valid.
  if (labels != nullptr) return binned_codes<LabelColumn>(model, columns, **labels, maps);
  return binned_codes<CodesColumn>(model, columns, std::get<std::vector<CodesColumn>>(cats), maps);
}

}  // namespace norva::table_model
