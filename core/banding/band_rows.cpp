/*
 * Prepares the row material of a banding run. It validates the per-row inputs, picks one axis
 * template per raw feature, and places every merged cell along its axis, reordering categorical
 * levels by mean target. It then draws a seeded sample of selection rows split into halves, plus
 * independent pseudo rows. axis_templates feeds axis_positions. sample_rows must draw its shuffle
 * before its pseudo cells, because both consume one generator stream in that order. eval_rows
 * reads plain dense tables directly and falls back to Inter::at for band-mapped or factored
 * sources.
 */
#include "core/banding/band_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/backend/rng.hpp"
#include "core/banding/ix.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/row_checks.hpp"

namespace norva::banding {
namespace {

// A strict weak order on level means: ascending, NaN after every number (and
// equivalent to another NaN).
bool mean_before(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

}  // namespace

Status check_band_rows(const BandRows& rows) {
  // h and mass weight every row of the fidelity sums and the cut passes: a
  // negative one would pull a band towards the rows it should stay away from.
  NR_TRY(util::check_each_row(rows.h, "h", "finite and >= 0", util::finite_nonneg<double>));
  NR_TRY(util::check_each_row(rows.mass, "mass", "finite and >= 0", util::finite_nonneg<double>));
  // The target is the raw score, so it only has to be finite; negative values pass.
  return util::check_each_row(rows.target, "target", "finite", [](double v) { return std::isfinite(v); });
}

Result<std::vector<std::optional<explain::AxisId>>> axis_templates(const explain::TableBank& bank,
                                                                   std::span<const Inter> inters) {
  // Slots are indexed by raw feature and sized by the bank's merged grids, so a feature id at or
  // past that count is an index error, not a growth.
  std::vector<std::optional<explain::AxisId>> slots(bank.merged_grids.size());
  for (const Inter& inter : inters) {
    const std::size_t n = std::min(inter.axes.size(), inter.templates.size());
    for (std::size_t j = 0; j < n; ++j) {
      NR_ASSIGN_OR_RETURN(std::optional<explain::AxisId>* slot, ix_mut(slots, inter.axes[j], "axis template"));
      // Only an empty slot is filled, so the earliest interaction naming a feature fixes its
      // template, and the main-effect loop below only fills features no interaction named.
      if (!*slot) *slot = inter.templates[j];
    }
  }
  for (const explain::EffectTable& t : bank.tables) {
    // Order-one tables are the main effects; their single axis supplies the template.
    if (t.u.order() != 1) continue;
    const std::uint32_t raw = t.u.ids()[0].value;
    NR_ASSIGN_OR_RETURN(std::optional<explain::AxisId>* slot, ix_mut(slots, raw, "axis template"));
    if (*slot) continue;
    if (t.axes.empty()) return index_error("main effect axis");
    *slot = t.axes[0];
  }
  return slots;
}

Result<AxisPositions> axis_positions(std::span<const std::optional<explain::AxisId>> templates,
                                     std::span<const std::uint64_t> cell_counts, const BandRows& rows) {
  AxisPositions out;
  const std::size_t n_raw = templates.size();
  out.positions.resize(n_raw);
  for (std::size_t f = 0; f < n_raw; ++f) {
    if (f >= cell_counts.size()) return index_error("cell count");
    const std::uint64_t count = cell_counts[f];
    // Positions are stored as 32-bit values, so a cell count past that range is refused.
    if (count > std::numeric_limits<std::uint32_t>::max()) return index_error("cell count");
    std::vector<std::uint32_t>& pos = out.positions[f];
    pos.resize(static_cast<std::size_t>(count));
    std::iota(pos.begin(), pos.end(), 0u);
    const std::optional<explain::AxisId>& tmpl = templates[f];
    // Every feature starts at the identity; only a templated joint-channel axis of at least 4
    // cells is reordered.
    if (!tmpl || count < 4 || !tmpl->joint_channels) continue;

    // Levels ordered by their mass-weighted mean target.
    if (f >= rows.cells.size()) return index_error("row cell");
    const std::vector<std::uint32_t>& column = rows.cells[f];
    std::vector<double> w(pos.size(), 0.0);
    std::vector<double> s(pos.size(), 0.0);
    const std::size_t n = std::min({column.size(), rows.mass.size(), rows.target.size()});
    // Rows are read over the common prefix of the column, mass and target, and a cell at or past
    // the count is an index error.
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t x = column[i];
      if (x >= count) return index_error("level");
      w[x] += rows.mass[i];
      s[x] += rows.mass[i] * rows.target[i];
    }
    std::vector<std::pair<std::uint32_t, double>> pairs;
    // Cell 0 is left out and keeps position 0. A level without mass gets +infinity, sorting after
    // every finite mean but before NaN. For example, means 0.5, none, 0.2 for cells 1..3 sort as
    // cells 3, 1, 2, giving positions {0,2,3,1}.
    for (std::uint32_t x = 1; x < count; ++x) {
      pairs.emplace_back(x, w[x] > 0.0 ? s[x] / w[x] : std::numeric_limits<double>::infinity());
    }
    // Stable: equal means, and NaN means among themselves, keep cell order.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return mean_before(a.second, b.second); });
    // Sorted rank k becomes position k + 1, leaving 0 to the missing cell.
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      if (pairs[k].first >= pos.size()) return index_error("level position");
      pos[pairs[k].first] = static_cast<std::uint32_t>(k + 1);
    }
    // Features are visited in ascending order and listed once, on their first moved position, so
    // the reordered list stays ascending.
    for (std::size_t x = 0; x < pos.size(); ++x) {
      if (pos[x] != x) {
        out.reordered.push_back(static_cast<std::uint32_t>(f));
        break;
      }
    }
  }
  return out;
}

Result<RowSample> sample_rows(const BandRows& rows, std::span<const std::vector<double>> weights,
                              std::uint64_t seed, std::uint64_t max_select_rows, std::uint64_t pseudo_rows,
                              double pseudo_share) {
  RowSample out;
  const std::size_t n_rows = rows.h.size();
  backend::Pcg128 rng = backend::pcg_from_u64(seed);

  // Every row is shuffled, whatever the cap: the halves depend on it.
  NR_ASSIGN_OR_RETURN(out.selection, util::try_alloc<std::uint64_t>(n_rows, "banding selection"));
  std::iota(out.selection.begin(), out.selection.end(), std::uint64_t{0});
  // Shuffling all rows, not just the first m, makes the number of draws depend on n_rows alone.
  // The pseudo cells drawn next are therefore the same whatever max_select_rows is.
  for (std::size_t i = n_rows; i-- > 1;) {
    const std::uint64_t j = backend::uniform_inclusive(rng, i);
    std::swap(out.selection[i], out.selection[j]);
  }
  // m = min(n_rows, max_select_rows): 100000 rows under the default cap keep the first 60000
  // shuffled rows.
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n_rows, max_select_rows));
  out.selection.resize(m);
  out.selection.shrink_to_fit();
  out.halves.assign(m, 1);
  // With m = 5, selection rows 0 and 1 form half 0 and rows 2..4 form half 1; an odd row goes to
  // half 1.
  std::fill(out.halves.begin(), out.halves.begin() + static_cast<std::ptrdiff_t>(m / 2), 0);

  out.sel.cells.resize(rows.cells.size());
  for (std::size_t f = 0; f < rows.cells.size(); ++f) {
    const std::vector<std::uint32_t>& column = rows.cells[f];
    NR_TRY(util::try_resize(out.sel.cells[f], m, "banding selection cells"));
    for (std::size_t i = 0; i < m; ++i) {
      if (out.selection[i] >= column.size()) return index_error("row cell");
      out.sel.cells[f][i] = column[out.selection[i]];
    }
  }
  NR_TRY(util::try_resize(out.sel.weights, m, "banding selection weights"));
  for (std::size_t i = 0; i < m; ++i) {
    if (out.selection[i] >= rows.h.size()) return index_error("row curvature");
    // Selection rows are weighted by curvature h alone; mass does not enter the selection weights.
    out.sel.weights[i] = rows.h[out.selection[i]];
  }
  for (std::size_t i = 0; i < m; ++i) out.h_all += out.sel.weights[i];
  // h_half[0] + h_half[1] equals h_all up to rounding, since each row belongs to exactly one half.
  for (std::size_t i = 0; i < std::min(m, out.halves.size()); ++i) out.h_half[out.halves[i]] += out.sel.weights[i];

  // Pseudo cells, feature by feature, continuing the shuffle's stream.
  const std::size_t p = static_cast<std::size_t>(pseudo_rows);
  // The divisor is at least 1, so pseudo_rows = 0 gives empty pseudo rows without dividing by
  // zero.
  const double divisor = static_cast<double>(std::max<std::uint64_t>(pseudo_rows, 1));
  out.pseudo.cells.resize(rows.cells.size());
  for (std::size_t f = 0; f < rows.cells.size(); ++f) {
    if (f >= weights.size()) return index_error("measure cdf");
    std::vector<double> cdf(weights[f].size());
    // cdf is the running sum of the feature's measure, and a draw u picks the first cell whose
    // cumulative weight reaches u. For weights {0.2,0.5,0.3}, u = 0.45 picks cell 1. If rounding
    // leaves the final sum below u, lower_bound returns the end and the last cell is taken.
    std::partial_sum(weights[f].begin(), weights[f].end(), cdf.begin());
    if (cdf.empty()) return index_error("cell count");
    NR_TRY(util::try_resize(out.pseudo.cells[f], p, "banding pseudo cells"));
    for (std::size_t j = 0; j < p; ++j) {
      const double u = backend::unit_f64(rng);
      const auto t = static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
      out.pseudo.cells[f][j] = static_cast<std::uint32_t>(std::min(t, cdf.size() - 1));
    }
  }
  NR_ASSIGN_OR_RETURN(out.pseudo.weights,
                      util::try_alloc<double>(p, "banding pseudo weights", pseudo_share * out.h_all / divisor));
  // Each half's pseudo weight uses that half's own curvature total, so pseudo rows keep the same
  // relative weight within whichever half's pass uses them.
  for (int k = 0; k < 2; ++k) out.pseudo_weight[k] = pseudo_share * out.h_half[k] / divisor;
  return out;
}

namespace {

// The dense row-major values of a source that is read cell by cell: a dense
// tensor over exactly the merged cells, no band map. Null otherwise.
const std::vector<double>* plain_dense(const Inter& inter) {
  const auto* table = std::get_if<const explain::EffectTable*>(&inter.source);
  if (table == nullptr) return nullptr;
  const explain::EffectTable& t = **table;
  const std::vector<double>* dense = t.values.dense();
  if (dense == nullptr || t.axes.size() != inter.axes.size() || t.values.rank() != inter.axes.size()) return nullptr;
  for (std::size_t k = 0; k < t.axes.size(); ++k) {
    // An axis with a band map, or whose extent differs from the merged-cell count, needs mapping,
    // so such tables are read through Inter::at instead.
    if (t.axes[k].band_of || t.values.extents()[k] != inter.cells[k]) return nullptr;
  }
  return dense;
}

}  // namespace

Result<std::vector<float>> eval_rows(const Inter& inter, const RowSet& set) {
  const std::size_t n_rows = set.weights.size();
  const std::size_t d = inter.axes.size();
  for (std::size_t j = 0; j < d; ++j) {
    // Every axis column must cover all rows of the set; checking this up front lets both loops
    // below index without further checks.
    if (inter.axes[j] >= set.cells.size() || set.cells[inter.axes[j]].size() < n_rows) return index_error("row cell");
  }
  NR_ASSIGN_OR_RETURN(std::vector<float> out, util::try_alloc<float>(n_rows, "banding row values"));
  std::vector<std::uint64_t> coords(d);
  if (const std::vector<double>* dense = plain_dense(inter)) {
    // The tensor's own reading, without its per-call bookkeeping: a cell past
    // its extent or beyond the values reads 0.
    for (std::size_t r = 0; r < n_rows; ++r) {
      std::uint64_t flat = 0;
      bool inside = true;
      for (std::size_t j = 0; j < d; ++j) {
        const std::uint32_t c = set.cells[inter.axes[j]][r];
        // The flat index is row-major with the last axis fastest: cell counts {3,4} and cells
        // (2,1) give 2 × 4 + 1 = 9.
        inside = inside && c < inter.cells[j];
        flat = flat * inter.cells[j] + c;
      }
      // An out-of-range cell still folds into flat, but the inside flag forces the value 0 for
      // that row.
      out[r] = static_cast<float>(inside && flat < dense->size() ? (*dense)[flat] : 0.0);
    }
    return out;
  }
  for (std::size_t r = 0; r < n_rows; ++r) {
    // The fallback refills one coordinate buffer per row and calls Inter::at, whose first error
    // ends the evaluation.
    for (std::size_t j = 0; j < d; ++j) coords[j] = set.cells[inter.axes[j]][r];
    NR_ASSIGN_OR_RETURN(const double v, inter.at(coords));
    out[r] = static_cast<float>(v);
  }
  return out;
}

}  // namespace norva::banding
