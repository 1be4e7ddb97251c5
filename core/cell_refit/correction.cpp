/*
 * Fits additive correction tables to a model's residuals. fit_cell_correction builds the tables'
 * scaffold, picks the positive-weight rows (capped by a keyed subset), turns the tables' cells
 * into a one-hot design, and solves a ridge problem by backfitting. When gamma is nonzero, it uses
 * the first solve as a pilot: the pilot sets per-term adaptive penalties, and a second solve
 * starts warm from it. write_tables then copies each cell's coefficient into its table.
 * realized_supports and correctable_supports choose which single axes and axis pairs get tables.
 */
#include "core/cell_refit/correction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "core/cell_refit/backfit.hpp"
#include "core/cell_refit/design.hpp"
#include "core/explain/correction_scaffold.hpp"
#include "core/explain/merged_grids.hpp"
#include "core/util/checked.hpp"
#include "core/util/mix.hpp"

namespace norva::cell_refit {
namespace {

// Floor on a term's normalised scale: its penalty is at most base / kMinScale², i.e. one million
// times base.
constexpr double kMinScale = 0.001;

/// The fitted rows: ascending data rows of strictly positive weight (NaN and
/// non-positive weights skipped), capped at `max_rows` by the SplitMix64 key
/// of the row index.
Result<std::vector<std::uint32_t>> fitted_rows(std::span<const double> weight, std::size_t max_rows) {
  std::vector<std::uint32_t> rows;
  std::size_t n_positive = 0;
  // Counting first lets the vector be reserved once through the checked allocator; a NaN weight
  // fails the > 0 test and is not counted.
  for (const double w : weight) n_positive += w > 0.0 ? 1 : 0;
  NR_TRY(util::try_reserve(rows, n_positive, "cell-refit fitted rows"));
  for (std::size_t i = 0; i < weight.size(); ++i) {
    if (weight[i] > 0.0) rows.push_back(static_cast<std::uint32_t>(i));
  }
  // Under the cap every positive row is kept, already in ascending order.
  if (rows.size() <= max_rows) return rows;

  // The subset depends on the row indices alone; the keys of distinct rows
  // are distinct, so the partial selection needs no tie-break.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  NR_TRY(util::try_reserve(keyed, rows.size(), "cell-refit row keys"));
  for (const std::uint32_t r : rows) keyed.emplace_back(util::splitmix64(r + util::kGoldenGamma), r);
  // Moves the max_rows smallest keys into the first max_rows slots, in no particular order; the
  // sort below restores ascending row order.
  std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(max_rows), keyed.end());
  rows.resize(max_rows);
  for (std::size_t k = 0; k < max_rows; ++k) rows[k] = keyed[k].second;
  std::sort(rows.begin(), rows.end());
  return rows;
}

/// Per-column penalties of the adaptive solve from the pilot coefficients.
Result<std::vector<double>> adaptive_penalties(const Design& design, std::span<const double> pilot, double base,
                                               double gamma) {
  const std::size_t n_terms = design.n_terms();
  // A term's scale is the root mean square of its pilot coefficients raised to gamma, divided by
  // the mean over terms. For example, with gamma 1, a term whose RMS is 2 and a mean scale of 1
  // gets s = 2 and penalty base / 4, so terms with larger pilot effects are shrunk less.
  std::vector<double> scale(n_terms);
  double sum = 0.0;
  for (std::size_t t = 0; t < n_terms; ++t) {
    const std::size_t off = design.offsets()[t];
    const std::size_t width = design.widths()[t];
    double squares = 0.0;
    for (std::size_t j = 0; j < width; ++j) squares += pilot[off + j] * pilot[off + j];
    scale[t] = std::pow(std::sqrt(squares / static_cast<double>(width)), gamma);
    sum += scale[t];
  }
  const double mean = sum / static_cast<double>(n_terms);
  // When the mean is not positive (every pilot coefficient zero), every term falls back to scale
  // 1, i.e. the uniform penalty base.
  for (double& s : scale) s = mean > 0.0 ? s / mean : 1.0;

  NR_ASSIGN_OR_RETURN(std::vector<double> lambda, util::try_alloc<double>(design.n_cols(), "cell-refit penalty"));
  for (std::size_t t = 0; t < n_terms; ++t) {
    // fmax takes the floor for a NaN scale too.
    const double s = std::fmax(scale[t], kMinScale);
    std::fill_n(lambda.begin() + design.offsets()[t], design.widths()[t], base / (s * s));
  }
  return lambda;
}

/// Writes the coefficient of every cell's coarse group into the tables.
void write_tables(const Design& design, std::span<const double> beta, std::vector<engine::CorrectionTable>& tables) {
  // Reused per table as a mixed-radix cell counter.
  std::vector<std::uint32_t> cell;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    engine::CorrectionTable& table = tables[t];
    const auto& groups = design.cell_groups()[t];
    const auto& widths = design.axis_widths()[t];
    const double* coef = beta.data() + design.offsets()[t];
    const std::size_t order = table.shape.size();
    // Row-major walk over the cells, last axis fastest.
    cell.assign(order, 0);
    for (double& v : table.values) {
      std::size_t col = 0;
      // The design column is the mixed-radix number of the cell's coarse group on each axis. For
      // example, with axis widths {3, 4}, a cell whose groups are (1, 3) reads column 1·4 + 3 = 7
      // of its term.
      for (std::size_t j = 0; j < order; ++j) col = col * widths[j] + groups[j][cell[j]];
      v = coef[col];
      // Odometer step: bump the last axis, and carry into earlier axes when one wraps to 0.
      for (std::size_t j = order; j-- > 0;) {
        if (++cell[j] < table.shape[j]) break;
        cell[j] = 0;
      }
    }
  }
}

}  // namespace

std::vector<std::vector<std::uint32_t>> realized_supports(const engine::Model& model,
                                                          const std::function<bool(std::uint32_t)>& keep_axis) {
  std::set<std::uint32_t> singles;
  std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
  // Distinct kept axes of the current tree, in first-split order.
  std::vector<std::uint32_t> seen;
  for (const engine::WeightedTree& wt : model.trees) {
    seen.clear();
    for (const engine::Split& s : wt.tree.splits) {
      if (!keep_axis(s.axis)) continue;
      if (std::find(seen.begin(), seen.end(), s.axis) == seen.end()) seen.push_back(s.axis);
    }
    // Every kept axis becomes a single support, and every pair of distinct axes split on in the
    // same tree becomes a pair support, stored as (smaller, larger). The sets drop duplicates
    // across trees and sort the output: singles ascending first, then pairs in lexicographic
    // order.
    for (std::size_t i = 0; i < seen.size(); ++i) {
      singles.insert(seen[i]);
      for (std::size_t j = i + 1; j < seen.size(); ++j) {
        pairs.emplace(std::min(seen[i], seen[j]), std::max(seen[i], seen[j]));
      }
    }
  }
  std::vector<std::vector<std::uint32_t>> out;
  out.reserve(singles.size() + pairs.size());
  for (const std::uint32_t a : singles) out.push_back({a});
  for (const auto& [a, b] : pairs) out.push_back({a, b});
  return out;
}

std::vector<std::vector<std::uint32_t>> correctable_supports(const engine::Model& model) {
  const std::vector<AxisProvenance>& prov = model.provenance;
  // A raw feature with several binned axes has a joint merged axis without a
  // per-bin cell map, so its axes cannot carry a correction table.
  std::map<std::uint32_t, std::size_t> axes_per_raw;
  for (const AxisProvenance& p : prov) ++axes_per_raw[p.raw.value];
  // An axis outside the provenance stays: the fit then names it.
  return realized_supports(model, [&](std::uint32_t axis) {
    // Keeps an axis whose raw feature maps to exactly one binned axis.
    return axis >= prov.size() || axes_per_raw[prov[axis].raw.value] <= 1;
  });
}

Result<engine::CorrectionBank> fit_cell_correction(const engine::Model& model, const data::BinnedMatrix& columns,
                                                   std::span<const double> residual,
                                                   std::span<const double> sample_weight,
                                                   std::span<const std::vector<std::uint32_t>> supports,
                                                   const CellRefitSpec& spec) {
  if (spec.max_fit_rows == 0) {
    return NrError::invalid_config(
        "CellRefitSpec::max_fit_rows must be >= 1 (0 is not an 'unlimited' sentinel; omit the cell-refit correction "
        "entirely to skip it)");
  }
  if (sample_weight.size() != residual.size()) {
    return NrError::shape_mismatch(
        fmt::format("cell-refit sample_weight len {} != residual len {}", sample_weight.size(), residual.size()));
  }
  // Fitted rows are named by u32 ids.
  if (residual.size() > std::numeric_limits<std::uint32_t>::max()) {
    return NrError::invalid_input(fmt::format("cell-refit row count {} exceeds u32", residual.size()));
  }

  NR_ASSIGN_OR_RETURN(const explain::MergedGrids merged, explain::MergedGrids::from_model(model));
  NR_ASSIGN_OR_RETURN(std::vector<engine::CorrectionTable> tables,
                      explain::correction_scaffold(model, merged, supports));
  // With no tables or no rows there is nothing to fit, and the scaffold tables are returned as
  // built.
  if (tables.empty() || residual.empty()) return engine::CorrectionBank{std::move(tables)};

  NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> rows, fitted_rows(sample_weight, spec.max_fit_rows));
  // Every weight was non-positive or NaN.
  if (rows.empty()) return engine::CorrectionBank{std::move(tables)};

  NR_ASSIGN_OR_RETURN(std::vector<double> w, util::try_alloc<double>(rows.size(), "cell-refit weights"));
  NR_ASSIGN_OR_RETURN(std::vector<double> r, util::try_alloc<double>(rows.size(), "cell-refit residuals"));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // w and r are compacted to the fitted rows, in the same order as the row ids handed to
    // build_design.
    w[i] = sample_weight[rows[i]];
    r[i] = residual[rows[i]];
  }

  NR_ASSIGN_OR_RETURN(const Design design, build_design(tables, spec.coarse_width, columns.columns, rows));
  NR_ASSIGN_OR_RETURN(std::vector<double> mass, util::try_alloc<double>(design.n_cols(), "cell-refit column mass"));
  // The column masses m that the solver needs: per column, the sum of the weights of the fitted
  // rows falling in it.
  NR_TRY(design.rmatvec(w, mass));

  // The pilot solve uses the same penalty base on every column and starts from zero coefficients.
  NR_ASSIGN_OR_RETURN(std::vector<double> lambda,
                      util::try_alloc<double>(design.n_cols(), "cell-refit penalty", spec.base));
  NR_ASSIGN_OR_RETURN(std::vector<double> beta,
                      solve_ridge_backfit(design, w, r, mass, lambda, std::nullopt, spec.pilot_sweeps, spec.tol));
  // With gamma 0 every scale would be 1 and the penalties would equal the pilot's, so the pilot is
  // kept as the result.
  if (spec.gamma != 0.0) {
    NR_ASSIGN_OR_RETURN(lambda, adaptive_penalties(design, beta, spec.base, spec.gamma));
    // The pilot is moved aside so that it can serve as the warm start while beta receives the
    // refit.
    const std::vector<double> pilot = std::move(beta);
    NR_ASSIGN_OR_RETURN(beta, solve_ridge_backfit(design, w, r, mass, lambda, std::span<const double>(pilot),
                                                  spec.refit_sweeps, spec.tol));
  }

  write_tables(design, beta, tables);
  return engine::CorrectionBank{std::move(tables)};
}

}  // namespace norva::cell_refit
