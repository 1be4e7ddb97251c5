/*
 * Turns serving-time feature columns into a binned matrix laid out on a model's grids. Without
 * categorical labels, it refuses models that have native categorical axes, checks that all columns
 * have one length, and bins each column against its grid in parallel. With labels, it checks
 * column counts against the model's provenance and numbers raw features numeric first, categorical
 * after. It then expands each label column into one entry per encoding channel and hands
 * everything to the shared serving binner.
 */
#include "core/scoring/serve_binned.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/cat/channels.hpp"
#include "core/data/bin_serve.hpp"
#include "core/data/serve_columns.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::scoring {
namespace {

// Feature ids and the matrix row count are u32, so counts above this bound are refused.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// One column against its grid; bins above 254 cannot be stored.
Status bin_column(std::span<const float> values, const data::BorderGrid& grid, std::span<std::uint8_t> out) {
  const std::span<const float> borders = grid.borders;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    // NaN is the only value unequal to itself, so this test sends exactly the NaNs to the grid's
    // missing bin.
    if (v != v) {
      out[i] = grid.missing_bin;
      continue;
    }
    // Bins start at 1, and a value equal to a border falls in the bin that border closes. With
    // borders {0.5, 2.0}, the value 0.5 goes to bin 1, 1.0 to bin 2 and 3.0 to bin 3.
    const auto below = std::lower_bound(borders.begin(), borders.end(), v) - borders.begin();
    // The check is made per value, so a grid with too many borders fails only once some value
    // lands past border 253.
    if (below > 253) return NrError::internal("bin index exceeded u8 (borders.len() > 253?)");
    out[i] = static_cast<std::uint8_t>(1 + below);
  }
  return {};
}

Result<data::BinnedMatrix> binned_numeric(const engine::Model& model, std::span<const std::vector<float>> columns) {
  NR_TRY(require_numeric_axes(model.provenance));
  if (columns.size() != model.grids.size()) {
    return NrError::shape_mismatch(
        fmt::format("x has {} columns, model has {} features", columns.size(), model.grids.size()));
  }
  // With no columns there is nothing to measure, so the matrix has zero rows.
  const std::size_t n_rows = columns.empty() ? 0 : columns.front().size();
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (columns[j].size() != n_rows) {
      return NrError::shape_mismatch(fmt::format("x column {} len {} != n_rows {}", j, columns[j].size(), n_rows));
    }
  }
  if (n_rows > kMaxU32) return NrError::invalid_input("more than u32::MAX rows is out of scope");
  data::BinnedMatrix matrix;
  NR_TRY(util::try_reserve(matrix.columns, columns.size(), "serving bin columns"));
  for (std::size_t j = 0; j < columns.size(); ++j) {
    // Every column is allocated before binning starts, so each parallel task writes only into its
    // own preallocated column.
    NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> column, util::try_alloc<std::uint8_t>(n_rows, "serving bin column"));
    matrix.columns.push_back(std::move(column));
  }
  // Columns are independent; each is binned by one task.
  NR_TRY(util::for_each_index(columns.size(), [&](std::size_t j) -> Status {
    return bin_column(columns[j], model.grids[j], matrix.columns[j]);
  }));
  // Grids and provenance are copied from the model so the matrix describes the bins it was cut on.
  matrix.grids = model.grids;
  matrix.provenance = model.provenance;
  matrix.n_rows = static_cast<std::uint32_t>(n_rows);
  return matrix;
}

}  // namespace

Status require_numeric_axes(std::span<const AxisProvenance> provenance) {
  const auto categorical = std::count_if(provenance.begin(), provenance.end(), [](const AxisProvenance& p) {
    return p.kind.tag == AxisKind::Tag::CategoricalTS;
  });
  if (categorical > 0) {
    return NrError::invalid_input(fmt::format(
        "model was fit with {} native categorical column(s); pass cat_x with the raw category labels", categorical));
  }
  return {};
}

Result<data::BinnedMatrix> serve_binned_for_model(const engine::Model& model,
                                                  std::span<const std::vector<float>> columns,
                                                  const std::vector<std::vector<std::string>>* cat_x) {
  if (cat_x == nullptr) return binned_numeric(model, columns);
  std::vector<std::size_t> rows;
  NR_TRY(util::try_reserve(rows, cat_x->size(), "serving categorical row counts"));
  for (const std::vector<std::string>& c : *cat_x) rows.push_back(c.size());
  // The row count comes from the first numeric column, else the first label column, else 0. It is
  // passed to check_serve_columns together with every label column's length.
  const std::size_t n_rows = !columns.empty() ? columns.front().size() : (rows.empty() ? 0 : rows.front());
  NR_TRY(data::bin::check_serve_columns(data::bin::serve_column_counts(model.provenance),
                                        {columns.size(), n_rows, rows, "cat_x"}, "model"));
  std::vector<data::NumericColumn> numeric;
  numeric.reserve(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    // Numeric columns take raw ids 0 .. columns.size() − 1, and label column j takes
    // columns.size() + j. With 3 numeric and 2 label columns, the labels get ids 3 and 4.
    if (j > kMaxU32) return NrError::invalid_input("more than u32::MAX features is out of scope for v1");
    numeric.push_back({columns[j], FeatureId{static_cast<std::uint32_t>(j)}});
  }
  std::vector<data::bin::ServeCategoricalColumn> categorical;
  for (std::size_t j = 0; j < cat_x->size(); ++j) {
    const std::size_t raw = columns.size() + j;
    if (raw > kMaxU32) return NrError::invalid_input("more than u32::MAX features is out of scope for v1");
    const FeatureId id{static_cast<std::uint32_t>(raw)};
    // A label column is added once per encoding channel that the provenance lists for its raw
    // feature, so one raw feature may add several entries.
    for (const TsEncodingId channel : cat::categorical_encoding_ids_for_raw(model.provenance, id)) {
      categorical.push_back({(*cat_x)[j], id, channel});
    }
  }
  return data::bin::bin_serve_impl(numeric, categorical, model.grids, model.provenance, model.schema.cat_encoders,
                                   nullptr);
}

}  // namespace norva::scoring
