#include "core/table_model/serve_scores.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <variant>

#include "core/cat/queries.hpp"
#include "core/data/bin.hpp"
#include "core/scoring/score_raw_rows.hpp"
#include "core/util/checked.hpp"

namespace norva::table_model {
namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Which column of x feeds each raw feature read through a lookup (the others
// are categorical), and the row count.
struct XPlan {
  std::vector<std::optional<std::size_t>> columns;
  std::size_t n_rows = 0;
};

// Categorical column k of the input: its codes and label table.
struct CodesOf {
  std::span<const std::uint32_t> codes;
  std::span<const std::string> labels;
};

std::size_t categorical_count(const ServeCatsInput& cats) {
  if (const LabelColumns* labels = std::get_if<LabelColumns>(&cats)) return *labels ? (*labels)->size() : 0;
  return std::get<std::vector<CodesColumn>>(cats).size();
}

CodesOf categorical_column(const ServeCatsInput& cats, std::size_t k) {
  if (const LabelColumns* labels = std::get_if<LabelColumns>(&cats)) return {(**labels)[k].codes, (**labels)[k].labels};
  const CodesColumn& c = std::get<std::vector<CodesColumn>>(cats)[k];
  return {c.codes, c.labels};
}

// The plan when every raw feature has its input and every numeric one a
// lookup, so the binned path would bin the rows without an error: without
// categorical input column j of x is axis j of a numeric model; with it, raw
// feature r < n_cols is column r and raw feature n_cols + k categorical
// column k.
std::optional<XPlan> x_plan(const TableModel& model, const TableServe& cache, std::size_t n_rows, std::size_t n_cols,
                            const ServeCatsInput& cats) {
  if (n_rows > kMaxU32 || !cell_maps_belong_to(cache.cell_maps, model)) return std::nullopt;
  const std::vector<scoring::RawCellMap>& maps = cache.cell_maps.maps;
  auto looked_up = [&](std::size_t r) {
    const scoring::RawCellMap::Plain* plain = maps[r].plain();
    return plain != nullptr && plain->axis < model.provenance.size() &&
           model.provenance[plain->axis].kind.tag == AxisKind::Tag::Numeric && r < cache.cell_lookups.size() &&
           cache.cell_lookups[r].has_value();
  };
  XPlan plan{std::vector<std::optional<std::size_t>>(maps.size()), n_rows};
  const LabelColumns* labels = std::get_if<LabelColumns>(&cats);
  if (labels != nullptr && !labels->has_value()) {
    const bool numeric = std::all_of(model.provenance.begin(), model.provenance.end(),
                                     [](const AxisProvenance& p) { return p.kind.tag == AxisKind::Tag::Numeric; });
    if (!numeric || n_cols == 0 || n_cols != model.grids.size()) return std::nullopt;
    for (std::size_t r = 0; r < maps.size(); ++r) {
      if (!looked_up(r)) return std::nullopt;
      plan.columns[r] = maps[r].plain()->axis;
    }
    return plan;
  }
  if (!check_categorical_input(model, n_cols, n_rows, cats).ok()) return std::nullopt;
  const std::size_t n_cat = categorical_count(cats);
  if (n_cat > 0 && n_cols + n_cat - 1 > kMaxU32) return std::nullopt;
  if (n_cols == 0) plan.n_rows = n_cat > 0 ? categorical_column(cats, 0).codes.size() : 0;
  for (std::size_t r = 0; r < maps.size(); ++r) {
    if (r < n_cols) {
      if (!looked_up(r)) return std::nullopt;
      plan.columns[r] = r;
    } else if (r - n_cols >= n_cat) {
      return std::nullopt;
    }
  }
  return plan;
}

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
  const Result<const cat::CatEncoder*> enc =
      cat::find_encoder(model.schema.cat_encoders.encoders, p.raw, p.kind.encoding);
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

// The cell sources of the rows' raw features, read per block by
// score_bank_raw_rows: `numeric(r, column)` for those read from x, the codes
// through their label table's cells for the others (the sources point into
// `cell_of_code`). Nothing when a label has no cell.
struct StraightRows {
  std::vector<scoring::RawCellSource> sources;
  std::vector<std::vector<std::uint32_t>> cell_of_code;  // per raw feature, empty for numeric ones
};

template <class Numeric>
std::optional<StraightRows> straight_rows(const TableModel& model, const TableServe& cache, const XPlan& plan,
                                          std::size_t n_cols, const ServeCatsInput& cats, Numeric numeric) {
  const std::size_t n_raw = plan.columns.size();
  StraightRows out;
  out.cell_of_code.resize(n_raw);
  for (std::size_t r = 0; r < n_raw; ++r) {
    if (plan.columns[r]) continue;
    std::optional<std::vector<std::uint32_t>> cells =
        label_cells(model, cache, cache.cell_maps.maps[r], categorical_column(cats, r - n_cols).labels);
    if (!cells) return std::nullopt;
    out.cell_of_code[r] = std::move(*cells);
  }
  for (std::size_t r = 0; r < n_raw; ++r) {
    if (plan.columns[r]) {
      out.sources.push_back(numeric(r, *plan.columns[r]));
    } else {
      out.sources.push_back(
          scoring::RawCellSource::of_codes(categorical_column(cats, r - n_cols).codes, out.cell_of_code[r]));
    }
  }
  return out;
}

// The scores of rows given by their sources; false when score_bank_raw_rows
// could not take them.
bool scores_straight(const TableModel& model, const TableServe& cache, const StraightRows& rows,
                     const data::bin::RawRowsView& x, ServeScale scale, std::vector<float>& out) {
  Result<std::vector<float>> room = util::try_alloc<float>(x.n_rows, "table raw scores");
  if (!room.ok()) return false;
  out = std::move(*room);
  const loss::Link link = model.link;
  // As score_raw_with rounds: adding 0.0f turns a score of -0.0 into +0.0.
  return scoring::score_bank_raw_rows(
      model.bank, cache.cell_maps.maps, rows.sources, x, [&](std::size_t first, std::span<const double> s) {
        float* o = out.data() + first;
        if (scale == ServeScale::Raw) {
          for (std::size_t j = 0; j < s.size(); ++j) o[j] = static_cast<float>(s[j]) + 0.0f;
        } else {
          for (std::size_t j = 0; j < s.size(); ++j) o[j] = response_of(link, static_cast<float>(s[j]) + 0.0f);
        }
      });
}

Result<std::vector<float>> binned_scores(const TableModel& model, std::span<const std::vector<float>> columns,
                                         const ServeCatsInput& cats, const TableServe& cache, ServeScale scale) {
  NR_ASSIGN_OR_RETURN(const data::BinnedMatrix matrix, serve_binned_tables_any(model, columns, cats, &cache.cat_maps));
  return scale == ServeScale::Raw ? model.score_raw_with(matrix, std::nullopt, &cache.cell_maps)
                                  : model.predict_binned_with(matrix, std::nullopt, &cache.cell_maps);
}

}  // namespace

Result<std::vector<float>> serve_scores(const TableModel& model, const data::bin::RawRowsView& x,
                                        const ServeCatsInput& cats, const TableServe& cache, ServeScale scale) {
  if (const std::optional<XPlan> plan = x_plan(model, cache, x.n_rows, x.n_cols, cats)) {
    const std::optional<StraightRows> rows =
        straight_rows(model, cache, *plan, x.n_cols, cats, [&](std::size_t r, std::size_t column) {
          return scoring::RawCellSource::of_lookup(*cache.cell_lookups[r], column);
        });
    data::bin::RawRowsView view = x;
    view.n_rows = plan->n_rows;
    std::vector<float> out;
    if (rows && scores_straight(model, cache, *rows, view, scale, out)) return out;
  }
  NR_ASSIGN_OR_RETURN(const std::vector<std::vector<float>> columns, raw_columns(x));
  return binned_scores(model, columns, cats, cache, scale);
}

std::optional<CellsAhead> cells_ahead_room(const TableModel& model, const TableServe& cache, std::size_t n_rows,
                                           std::size_t n_cols, const ServeCatsInput& cats) {
  std::optional<XPlan> plan = x_plan(model, cache, n_rows, n_cols, cats);
  if (!plan) return std::nullopt;
  const std::size_t n_raw = plan->columns.size();
  if (n_raw != 0 && n_rows > std::numeric_limits<std::size_t>::max() / n_raw) return std::nullopt;
  CellsAhead out;
  // Left uninitialised: find_cells_ahead writes every cell that is read.
  out.cells = util::large_block<std::uint8_t>(n_raw * n_rows);
  if (!out.cells) return std::nullopt;
  out.columns = std::move(plan->columns);
  out.n_rows = n_rows;
  out.n_cols = n_cols;
  return out;
}

void find_cells_ahead(const TableServe& cache, const data::bin::RawRowsView& x, std::size_t item, CellsAhead& ahead) {
  const std::size_t begin = item * kAheadRows;
  const std::size_t end = std::min(ahead.n_rows, begin + kAheadRows);
  // Blocks small enough for their rows of x to stay in the first-level cache
  // while every column is read.
  for (std::size_t first = begin; first < end; first += scoring::kRawBlockRows) {
    const std::size_t m = std::min(scoring::kRawBlockRows, end - first);
    for (std::size_t r = 0; r < ahead.columns.size(); ++r) {
      if (!ahead.columns[r]) continue;
      cache.cell_lookups[r]->bin(x.at(first, *ahead.columns[r]), x.row_stride, m,
                                 ahead.cells.get() + r * ahead.n_rows + first);
    }
  }
}

Result<std::vector<std::vector<float>>> values_of_cells(const TableModel& model, const CellsAhead& x) {
  std::vector<std::vector<float>> columns(x.n_cols);
  for (std::size_t r = 0; r < x.columns.size(); ++r) {
    if (!x.columns[r]) continue;
    const std::vector<float>& borders = model.bank.merged_grids[r].borders;
    NR_ASSIGN_OR_RETURN(std::vector<float> values, util::try_alloc<float>(x.n_rows, "raw column"));
    const std::uint8_t* cells = x.cells.get() + r * x.n_rows;
    for (std::size_t i = 0; i < x.n_rows; ++i) {
      const std::size_t c = cells[i];
      values[i] = c == 0                 ? std::numeric_limits<float>::quiet_NaN()
                  : c <= borders.size() ? borders[c - 1]
                                        : std::numeric_limits<float>::infinity();
    }
    columns[*x.columns[r]] = std::move(values);
  }
  return columns;
}

Result<std::vector<float>> serve_scores(const TableModel& model, const CellsAhead& x, const ServeCatsInput& cats,
                                        const TableServe& cache, ServeScale scale) {
  if (const std::optional<XPlan> plan = x_plan(model, cache, x.n_rows, x.n_cols, cats)) {
    const std::optional<StraightRows> rows =
        straight_rows(model, cache, *plan, x.n_cols, cats, [&](std::size_t r, std::size_t) {
          return scoring::RawCellSource::of_cells({x.cells.get() + r * x.n_rows, x.n_rows});
        });
    const data::bin::RawRowsView view{nullptr, plan->n_rows, 0, 0, 0};
    std::vector<float> out;
    if (rows && scores_straight(model, cache, *rows, view, scale, out)) return out;
  }
  NR_ASSIGN_OR_RETURN(const std::vector<std::vector<float>> columns, values_of_cells(model, x));
  return binned_scores(model, columns, cats, cache, scale);
}

}  // namespace norva::table_model
