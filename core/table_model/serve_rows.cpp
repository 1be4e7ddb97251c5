#include "core/table_model/serve_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/cat/channels.hpp"
#include "core/data/bin.hpp"
#include "core/scoring/score_raw_rows.hpp"
#include "core/scoring/serve_binned.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::table_model {
namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

Result<FeatureId> raw_id(std::size_t j) {
  if (j > kMaxU32) return NrError::invalid_input("more than u32::MAX features is out of scope for v1");
  return FeatureId{static_cast<std::uint32_t>(j)};
}

Result<std::vector<data::NumericColumn>> numeric_columns(std::span<const std::vector<float>> columns) {
  std::vector<data::NumericColumn> numeric;
  NR_TRY(util::try_reserve(numeric, columns.size(), "serving numeric columns"));
  for (std::size_t j = 0; j < columns.size(); ++j) {
    NR_ASSIGN_OR_RETURN(const FeatureId id, raw_id(j));
    numeric.push_back({columns[j], id});
  }
  return numeric;
}

// Column j against grid j, every axis numeric.
Result<data::BinnedMatrix> binned_numeric(const TableModel& model, std::span<const std::vector<float>> columns) {
  NR_TRY(scoring::require_numeric_axes(model.provenance));
  if (columns.size() != model.grids.size()) {
    return NrError::shape_mismatch(
        fmt::format("x has {} columns, tables model has {} features", columns.size(), model.grids.size()));
  }
  const std::size_t n_rows = columns.empty() ? 0 : columns.front().size();
  data::BinnedMatrix matrix;
  matrix.columns.resize(columns.size());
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
  if (n_rows > kMaxU32) return NrError::invalid_input("more than u32::MAX rows is out of scope");
  matrix.grids = model.grids;
  matrix.provenance = model.provenance;
  matrix.n_rows = static_cast<std::uint32_t>(n_rows);
  return matrix;
}

// Whether the rows can skip the binned matrix: numeric columns only, as many
// as the model's axes, all numeric, and the cache built for this model.
bool scores_straight(const TableModel& model, const data::bin::RawRowsView& x, const ServeCatsInput& cats,
                     const TableServe& cache) {
  const LabelColumns* labels = std::get_if<LabelColumns>(&cats);
  if (labels == nullptr || labels->has_value()) return false;
  const bool numeric = std::all_of(model.provenance.begin(), model.provenance.end(),
                                   [](const AxisProvenance& p) { return p.kind.tag == AxisKind::Tag::Numeric; });
  return numeric && x.n_cols > 0 && x.n_cols == model.grids.size() && x.n_rows <= kMaxU32 &&
         cell_maps_belong_to(cache.cell_maps, model);
}

}  // namespace

Result<std::vector<std::vector<float>>> raw_columns(const data::bin::RawRowsView& x) {
  std::vector<std::vector<float>> columns(x.n_cols);
  NR_TRY(util::for_each_index(
      x.n_cols,
      [&](std::size_t j) -> Status {
        NR_ASSIGN_OR_RETURN(columns[j], util::try_alloc<float>(x.n_rows, "raw column"));
        const float* src = x.at(0, j);
        float* dst = columns[j].data();
        for (std::size_t r = 0; r < x.n_rows; ++r) dst[r] = src[r * x.row_stride];
        return {};
      },
      x.n_rows >= kParallelBinRows));
  return columns;
}

Result<std::vector<float>> serve_scores(const TableModel& model, const data::bin::RawRowsView& x,
                                        const ServeCatsInput& cats, const TableServe& cache, ServeScale scale) {
  if (scores_straight(model, x, cats, cache)) {
    NR_ASSIGN_OR_RETURN(std::vector<float> out, util::try_alloc<float>(x.n_rows, "table raw scores"));
    const loss::Link link = model.link;
    // As score_raw_with rounds: adding 0.0f turns a score of -0.0 into +0.0.
    const bool scored = scoring::score_bank_raw_rows(
        model.bank, cache.cell_maps.maps, cache.cell_lookups, x, [&](std::size_t first, std::span<const double> s) {
          float* o = out.data() + first;
          if (scale == ServeScale::Raw) {
            for (std::size_t j = 0; j < s.size(); ++j) o[j] = static_cast<float>(s[j]) + 0.0f;
          } else {
            for (std::size_t j = 0; j < s.size(); ++j) o[j] = response_of(link, static_cast<float>(s[j]) + 0.0f);
          }
        });
    if (scored) return out;
  }
  NR_ASSIGN_OR_RETURN(const std::vector<std::vector<float>> columns, raw_columns(x));
  NR_ASSIGN_OR_RETURN(const data::BinnedMatrix matrix, serve_binned_tables_any(model, columns, cats, &cache.cat_maps));
  return scale == ServeScale::Raw ? model.score_raw_with(matrix, std::nullopt, &cache.cell_maps)
                                  : model.predict_binned_with(matrix, std::nullopt, &cache.cell_maps);
}

Result<data::BinnedMatrix> serve_binned_for_tables(const TableModel& model,
                                                   std::span<const std::vector<float>> columns,
                                                   const std::vector<std::vector<std::string>>* cat_x,
                                                   const data::bin::CatServeMaps* maps) {
  if (cat_x == nullptr) return binned_numeric(model, columns);
  NR_ASSIGN_OR_RETURN(const std::vector<data::NumericColumn> numeric, numeric_columns(columns));
  std::vector<data::bin::ServeCategoricalColumn> categorical;
  for (std::size_t k = 0; k < cat_x->size(); ++k) {
    NR_ASSIGN_OR_RETURN(const FeatureId id, raw_id(columns.size() + k));
    for (const TsEncodingId channel : cat::categorical_encoding_ids_for_raw(model.provenance, id)) {
      categorical.push_back({(*cat_x)[k], id, channel});
    }
  }
  return data::bin::bin_serve_impl(numeric, categorical, model.grids, model.provenance, model.schema.cat_encoders,
                                   maps);
}

Result<data::BinnedMatrix> serve_binned_tables_any(const TableModel& model,
                                                   std::span<const std::vector<float>> columns,
                                                   const ServeCatsInput& cats,
                                                   const data::bin::CatServeMaps* maps) {
  if (const LabelColumns* labels = std::get_if<LabelColumns>(&cats)) {
    return serve_binned_for_tables(model, columns, *labels ? &**labels : nullptr, maps);
  }
  const auto& codes = std::get<std::vector<CodesColumn>>(cats);
  NR_ASSIGN_OR_RETURN(const std::vector<data::NumericColumn> numeric, numeric_columns(columns));
  std::vector<data::bin::ServeCategoricalCodes> categorical;
  for (std::size_t k = 0; k < codes.size(); ++k) {
    NR_ASSIGN_OR_RETURN(const FeatureId id, raw_id(columns.size() + k));
    for (const TsEncodingId channel : cat::categorical_encoding_ids_for_raw(model.provenance, id)) {
      categorical.push_back({codes[k].codes, codes[k].labels, id, channel});
    }
  }
  return data::bin::bin_serve_impl(numeric, categorical, model.grids, model.provenance, model.schema.cat_encoders,
                                   maps);
}

}  // namespace norva::table_model
