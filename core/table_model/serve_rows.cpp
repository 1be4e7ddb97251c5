#include "core/table_model/serve_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>

#include "core/cat/channels.hpp"
#include "core/cat/queries.hpp"
#include "core/data/bin.hpp"
#include "core/data/serve_columns.hpp"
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

// Row counts: x's rows, or without a column in x the first categorical
// column's, which every categorical column must match.
Status check_categorical_columns(const TableModel& model, std::size_t n_x, std::size_t x_rows,
                                 std::span<const std::size_t> categorical_rows, std::string_view arg) {
  const std::size_t n_rows = n_x > 0 ? x_rows : (categorical_rows.empty() ? 0 : categorical_rows.front());
  return data::bin::check_serve_columns(data::bin::serve_column_counts(model.provenance),
                                        {n_x, n_rows, categorical_rows, arg}, "tables model");
}

template <class Column>
std::vector<std::size_t> rows_of(std::span<const Column> columns) {
  std::vector<std::size_t> rows;
  rows.reserve(columns.size());
  for (const Column& c : columns) rows.push_back(c.codes.size());
  return rows;
}

// Codes-like columns (cat_codes, or cat_x with its labels held once) as one
// serving column per channel of their raw features.
template <class Column>
Result<std::vector<data::bin::ServeCategoricalCodes>> code_columns(const TableModel& model, std::size_t n_x,
                                                                   std::span<const Column> columns) {
  std::vector<data::bin::ServeCategoricalCodes> categorical;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    NR_ASSIGN_OR_RETURN(const FeatureId id, raw_id(n_x + k));
    for (const TsEncodingId channel : cat::categorical_encoding_ids_for_raw(model.provenance, id)) {
      categorical.push_back({columns[k].codes, columns[k].labels, id, channel});
    }
  }
  return categorical;
}

template <class Column>
Result<data::BinnedMatrix> binned_codes(const TableModel& model, std::span<const std::vector<float>> columns,
                                        std::span<const Column> categorical_columns, std::string_view arg,
                                        const data::bin::CatServeMaps* maps) {
  const std::vector<std::size_t> rows = rows_of(categorical_columns);
  NR_TRY(check_categorical_columns(model, columns.size(), columns.empty() ? 0 : columns.front().size(), rows, arg));
  NR_ASSIGN_OR_RETURN(const std::vector<data::NumericColumn> numeric, numeric_columns(columns));
  NR_ASSIGN_OR_RETURN(const std::vector<data::bin::ServeCategoricalCodes> categorical,
                      code_columns(model, columns.size(), categorical_columns));
  return data::bin::bin_serve_impl(numeric, categorical, model.grids, model.provenance, model.schema.cat_encoders,
                                   maps);
}

// ---------------------------------------------------------------------------
// Scoring without a binned matrix

// The merged cells of the rows' raw features, read per block by
// score_bank_raw_rows; the sources of categorical features point into
// `cell_of_code`.
struct StraightRows {
  std::vector<scoring::RawCellSource> sources;
  std::vector<std::vector<std::uint32_t>> cell_of_code;  // one per raw feature, empty for numeric ones
  data::bin::RawRowsView x;
};

// The bin of every label of a table on one categorical axis: its encoding
// through the cached label map (the encoder's base when absent), binned by
// the axis grid, as bin_serve_impl bins each label of a code column.
std::optional<std::vector<std::uint8_t>> label_bins(const TableModel& model, const TableServe& cache,
                                                    std::size_t axis, std::span<const std::string> labels) {
  if (axis >= model.provenance.size() || axis >= cache.cat_maps.maps.size() || !cache.cat_maps.maps[axis]) {
    return std::nullopt;
  }
  const AxisProvenance& p = model.provenance[axis];
  if (p.kind.tag != AxisKind::Tag::CategoricalTS) return std::nullopt;
  const Result<const cat::CatEncoder*> enc = cat::find_encoder(model.schema.cat_encoders.encoders, p.raw, p.kind.encoding);
  if (!enc.ok()) return std::nullopt;
  Result<std::vector<float>> values = data::bin::serving_encodings(*cache.cat_maps.maps[axis], (*enc)->base, labels);
  if (!values.ok()) return std::nullopt;
  Result<std::vector<std::uint8_t>> bins = data::bin::bin_values(*values, model.grids[axis]);
  if (!bins.ok()) return std::nullopt;
  return std::move(*bins);
}

// The merged cell of every label of a table: its bins on the raw feature's
// channels through the feature's cell map, as the binned path maps a row.
// Nothing when a label has no cell there (the binned path reports it).
std::optional<std::vector<std::uint32_t>> label_cells(const TableModel& model, const TableServe& cache,
                                                      const scoring::RawCellMap& map,
                                                      std::span<const std::string> labels) {
  std::vector<std::uint32_t> cells(labels.size());
  if (const scoring::RawCellMap::Plain* plain = map.plain()) {
    const std::optional<std::vector<std::uint8_t>> bins = label_bins(model, cache, plain->axis, labels);
    if (!bins) return std::nullopt;
    for (std::size_t c = 0; c < labels.size(); ++c) {
      if ((*bins)[c] >= plain->cell_of_bin.size()) return std::nullopt;
      cells[c] = plain->cell_of_bin[(*bins)[c]];
    }
    return cells;
  }
  const cat::JointCatAxis& joint = map.joint_cat()->joint;
  std::vector<std::vector<std::uint8_t>> channel_bins;
  for (const cat::ChannelAxis& ch : joint.channels) {
    std::optional<std::vector<std::uint8_t>> bins = label_bins(model, cache, ch.axis, labels);
    if (!bins) return std::nullopt;
    channel_bins.push_back(std::move(*bins));
  }
  std::vector<std::uint8_t> tuple(joint.channels.size());
  for (std::size_t c = 0; c < labels.size(); ++c) {
    for (std::size_t k = 0; k < tuple.size(); ++k) tuple[k] = channel_bins[k][c];
    const Result<std::uint32_t> cell = joint.cell_for_channel_bins(tuple);
    if (!cell.ok()) return std::nullopt;
    cells[c] = *cell;
  }
  return cells;
}

// Numeric rows of a numeric model: column j of x is axis j.
std::optional<StraightRows> straight_numeric(const TableModel& model, const data::bin::RawRowsView& x,
                                             const TableServe& cache) {
  const bool numeric = std::all_of(model.provenance.begin(), model.provenance.end(),
                                   [](const AxisProvenance& p) { return p.kind.tag == AxisKind::Tag::Numeric; });
  if (!numeric || x.n_cols == 0 || x.n_cols != model.grids.size()) return std::nullopt;
  StraightRows out{{}, {}, x};
  for (std::size_t r = 0; r < cache.cell_maps.maps.size(); ++r) {
    const scoring::RawCellMap::Plain* plain = cache.cell_maps.maps[r].plain();
    if (plain == nullptr || r >= cache.cell_lookups.size() || !cache.cell_lookups[r]) return std::nullopt;
    out.sources.push_back({&*cache.cell_lookups[r], plain->axis, {}, {}});
  }
  return out;
}

// Rows with categorical columns: raw feature r < n_x is column r of x, raw
// feature n_x + k categorical column k. Only when every raw feature has its
// input, so the binned path would bin the rows without an error.
template <class Column>
std::optional<StraightRows> straight_categorical(const TableModel& model, const data::bin::RawRowsView& x,
                                                 std::span<const Column> columns, std::string_view arg,
                                                 const TableServe& cache) {
  const std::vector<std::size_t> rows = rows_of(columns);
  const std::size_t n_x = x.n_cols;
  if (!check_categorical_columns(model, n_x, x.n_rows, rows, arg).ok()) return std::nullopt;
  if (!columns.empty() && n_x + columns.size() - 1 > kMaxU32) return std::nullopt;
  StraightRows out{{}, {}, x};
  if (n_x == 0) out.x.n_rows = rows.empty() ? 0 : rows.front();
  const std::size_t n_raw = cache.cell_maps.maps.size();
  out.cell_of_code.resize(n_raw);
  for (std::size_t r = 0; r < n_raw; ++r) {
    const scoring::RawCellMap& map = cache.cell_maps.maps[r];
    if (r < n_x) {
      const scoring::RawCellMap::Plain* plain = map.plain();
      if (plain == nullptr || plain->axis >= model.provenance.size() ||
          model.provenance[plain->axis].kind.tag != AxisKind::Tag::Numeric || r >= cache.cell_lookups.size() ||
          !cache.cell_lookups[r]) {
        return std::nullopt;
      }
      continue;
    }
    if (r - n_x >= columns.size()) return std::nullopt;
    std::optional<std::vector<std::uint32_t>> cells = label_cells(model, cache, map, columns[r - n_x].labels);
    if (!cells) return std::nullopt;
    out.cell_of_code[r] = std::move(*cells);
  }
  for (std::size_t r = 0; r < n_raw; ++r) {
    if (r < n_x) {
      out.sources.push_back({&*cache.cell_lookups[r], r, {}, {}});
    } else {
      out.sources.push_back({nullptr, 0, columns[r - n_x].codes, out.cell_of_code[r]});
    }
  }
  return out;
}

// The rows' cell sources when they can skip the binned matrix.
std::optional<StraightRows> straight_rows(const TableModel& model, const data::bin::RawRowsView& x,
                                          const ServeCatsInput& cats, const TableServe& cache) {
  if (x.n_rows > kMaxU32 || !cell_maps_belong_to(cache.cell_maps, model)) return std::nullopt;
  if (const LabelColumns* labels = std::get_if<LabelColumns>(&cats)) {
    if (!labels->has_value()) return straight_numeric(model, x, cache);
    return straight_categorical<LabelColumn>(model, x, **labels, "cat_x", cache);
  }
  return straight_categorical<CodesColumn>(model, x, std::get<std::vector<CodesColumn>>(cats), "cat_codes", cache);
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
  if (const std::optional<StraightRows> straight = straight_rows(model, x, cats, cache)) {
    NR_ASSIGN_OR_RETURN(std::vector<float> out, util::try_alloc<float>(straight->x.n_rows, "table raw scores"));
    const loss::Link link = model.link;
    // As score_raw_with rounds: adding 0.0f turns a score of -0.0 into +0.0.
    const bool scored = scoring::score_bank_raw_rows(
        model.bank, cache.cell_maps.maps, straight->sources, straight->x,
        [&](std::size_t first, std::span<const double> s) {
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

Result<LabelColumn> LabelColumn::of(std::span<const std::string> rows) {
  LabelColumn out;
  NR_TRY(util::try_grow("label column", [&] {
    std::map<std::string_view, std::uint32_t> seen;
    out.codes.reserve(rows.size());
    for (const std::string& label : rows) {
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
  if (cat_x == nullptr) return binned_numeric(model, columns);
  std::vector<std::size_t> rows;
  for (const std::vector<std::string>& c : *cat_x) rows.push_back(c.size());
  NR_TRY(check_categorical_columns(model, columns.size(), columns.empty() ? 0 : columns.front().size(), rows,
                                   "cat_x"));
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
    if (!labels->has_value()) return binned_numeric(model, columns);
    return binned_codes<LabelColumn>(model, columns, **labels, "cat_x", maps);
  }
  return binned_codes<CodesColumn>(model, columns, std::get<std::vector<CodesColumn>>(cats), "cat_codes", maps);
}

}  // namespace norva::table_model
