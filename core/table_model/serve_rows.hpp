#pragma once
// Raw rows of a table model binned under the model's own grids, provenance
// and categorical encoders: the matrix has the model's axes in axis order.
//
// Column j of x is raw feature j; categorical column k (labels or codes) is
// raw feature n_x + k, n_x being the number of columns of x, and feeds one
// serving column per encoding channel the model has for that raw feature.
// With categorical columns, x must have one column per numeric raw feature
// of the model and the categorical columns at most one per categorical raw
// feature, each as long as x (data::bin::check_serve_columns names the
// argument that is off); a categorical raw feature left without a column is
// reported by the binning.
//
// Without categorical input every axis must be numeric and column j is axis
// j: NaN takes the missing bin 0, any other value 1 + the number of borders
// strictly below it (a value equal to a border takes the lower bin, -inf bin
// 1, +inf the top bin). From 16384 rows the columns are binned in parallel,
// one column per task; the bins do not depend on it.
//
// Label columns hold each distinct label once, so labels and codes alike are
// encoded and binned once per label of their table, and rows only index it.
// Scoring served rows without a binned matrix is in serve_scores.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/data/bin_lookup.hpp"
#include "core/data/bin_serve.hpp"
#include "core/data/binned.hpp"
#include "core/error/error.hpp"
#include "core/table_model/serve_cache.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::table_model {

/// One categorical column as codes into a label table (`cat_codes`).
struct CodesColumn {
  std::vector<std::uint32_t> codes;  // one per row
  std::vector<std::string> labels;   // code c stands for labels[c]
};

/// One categorical column of row labels (`cat_x`), each distinct label held
/// once: row r's label is labels[codes[r]], every code below the label count.
struct LabelColumn {
  std::vector<std::uint32_t> codes;
  std::vector<std::string> labels;

  /// The column of these row labels, labels in order of first appearance.
  static Result<LabelColumn> of(std::span<const std::string> rows);
};

/// The categorical input of one call: label columns (absent when the caller
/// gave none), or code columns.
using LabelColumns = std::optional<std::vector<LabelColumn>>;
using ServeCatsInput = std::variant<LabelColumns, std::vector<CodesColumn>>;

/// Rows from which numeric-only binning runs one task per column.
inline constexpr std::size_t kParallelBinRows = 16384;

/// Rows with `cat_x` given as plain label columns (the designs of the
/// methods that bin rows once), or without categorical input; `cat_x` and
/// `maps` may be null.
Result<data::BinnedMatrix> serve_binned_for_tables(const TableModel& model,
                                                   std::span<const std::vector<float>> columns,
                                                   const std::vector<std::vector<std::string>>* cat_x,
                                                   const data::bin::CatServeMaps* maps);

/// The checks of rows with categorical input, made first by
/// serve_binned_tables_any: x's column count, then the categorical columns'
/// count and lengths (data::bin::check_serve_columns). None without
/// categorical input.
Status check_categorical_input(const TableModel& model, std::size_t n_x, std::size_t x_rows,
                               const ServeCatsInput& cats);

/// Either form; `maps` may be null.
Result<data::BinnedMatrix> serve_binned_tables_any(const TableModel& model,
                                                   std::span<const std::vector<float>> columns,
                                                   const ServeCatsInput& cats,
                                                   const data::bin::CatServeMaps* maps);

/// One owned column per column of x; columns are copied in parallel.
Result<std::vector<std::vector<float>>> raw_columns(const data::bin::RawRowsView& x);

}  // namespace norva::table_model
