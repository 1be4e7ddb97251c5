/*
 * Builds per-cell weighted sums and weighted quantiles for each raw feature from a row-major
 * matrix of merged-cell indices. Both public entry points first check that every per-row array has
 * the row count and that the index matrix holds exactly rows × features entries. They then refuse
 * oversized cell counts, and only after that hand each feature to a parallel map. feature_sums
 * accumulates in one pass over the rows; feature_quantiles counting-sorts the counted rows into
 * per-cell runs, sorts each run by value and turns its weights into running totals that the
 * quantile search bisects. A cell index at or past its feature's count ends that feature with an
 * invalid-input error.
 */
#include "core/report/cells.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string_view>

#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/num_text.hpp"
#include "core/util/parallel.hpp"

namespace norva::report {

namespace {

// n_rows × n_raw when it equals `len`; an overflowing product never does.
bool holds_matrix(std::size_t len, std::size_t n_rows, std::size_t n_raw) {
  std::size_t product = 0;
  // Checking the overflow first keeps a wrapped product that happens to equal `len` from passing
  // as a valid shape.
  return !__builtin_mul_overflow(n_rows, n_raw, &product) && product == len;
}

// Refuses a cell count above kMaxReportCells before any list is allocated.
Status check_cell_counts(std::string_view report, std::span<const std::uint32_t> n_cells) {
  // Runs over every feature before the parallel map, so no feature allocates lists sized by a
  // count that another feature would have refused.
  for (std::size_t f = 0; f < n_cells.size(); ++f) {
    if (n_cells[f] > kMaxReportCells) {
      return NrError::invalid_input(fmt::format("{}: n_cells[{}] = {} is above {}, the most merged cells of a raw feature",
                                                report, f, n_cells[f], kMaxReportCells));
    }
  }
  return {};
}

NrError outside_grid(std::uint32_t z, std::size_t f, std::uint32_t n) {
  return NrError::invalid_input(fmt::format("cell {} of feature {} is outside its {}-cell grid", z, f, n));
}

// One pass in row order, so each cell's totals are summed in the same order on every run; rows of
// zero weight still add 1 to `rows`. Without `variance`, the variance list is left as allocated.
Result<CellSums> feature_sums(std::span<const std::uint32_t> cells, std::size_t n_raw, std::size_t f,
                              std::uint32_t n, std::span<const double> y, std::span<const double> pred,
                              std::span<const double> weight, std::span<const double> exposure,
                              std::optional<std::span<const double>> variance) {
  CellSums out;
  NR_ASSIGN_OR_RETURN(out.actual, util::try_alloc<double>(n, "cell_sums"));
  NR_ASSIGN_OR_RETURN(out.expected, util::try_alloc<double>(n, "cell_sums"));
  NR_ASSIGN_OR_RETURN(out.mass, util::try_alloc<double>(n, "cell_sums"));
  NR_ASSIGN_OR_RETURN(out.rows, util::try_alloc<std::uint64_t>(n, "cell_sums"));
  NR_ASSIGN_OR_RETURN(out.variance, util::try_alloc<double>(n, "cell_sums"));
  for (std::size_t i = 0; i < y.size(); ++i) {
    // The index cannot overflow: cell_sums has already checked that `cells` holds exactly y.size()
    // × n_raw entries.
    const std::uint32_t z = cells[i * n_raw + f];
    // Returns on the first out-of-grid row and discards the partial sums of this feature.
    if (z >= n) return outside_grid(z, f, n);
    const double w = weight[i];
    out.actual[z] += y[i] * w;
    out.expected[z] += pred[i] * w;
    out.mass[z] += exposure[i] * w;
    out.rows[z] += 1;
    if (variance) out.variance[z] += w * (*variance)[i];
  }
  return out;
}

// A counted row of one cell: its value and, once sorted, its running weight.
struct Entry {
  double value;
  double weight;
};

}  // namespace

Result<std::vector<CellSums>> cell_sums(std::span<const std::uint32_t> cells, std::span<const std::uint32_t> n_cells,
                                        std::span<const double> y, std::span<const double> pred,
                                        std::span<const double> weight, std::span<const double> exposure,
                                        std::optional<std::span<const double>> variance) {
  const std::size_t n_rows = y.size();
  const std::size_t n_raw = n_cells.size();
  // Without `variance` its length is taken as n_rows, so it passes the length check.
  const std::size_t n_var = variance ? variance->size() : n_rows;
  if (pred.size() != n_rows || weight.size() != n_rows || exposure.size() != n_rows || n_var != n_rows ||
      !holds_matrix(cells.size(), n_rows, n_raw)) {
    return NrError::shape_mismatch(
        fmt::format("cell_sums: {} cell indices for {} rows x {} features, and per-row arrays of {}/{}/{}/{} values",
                    cells.size(), n_rows, n_raw, pred.size(), weight.size(), exposure.size(), n_var));
  }
  NR_TRY(check_cell_counts("cell_sums", n_cells));
  return util::parallel_map(n_raw, [&](std::size_t f) {
    return feature_sums(cells, n_raw, f, n_cells[f], y, pred, weight, exposure, variance);
  });
}

Result<std::vector<CellQuantiles>> cell_quantiles(std::span<const std::uint32_t> cells,
                                                  std::span<const std::uint32_t> n_cells,
                                                  std::span<const double> values, std::span<const double> weight,
                                                  std::span<const double> qs) {
  const std::size_t n_rows = weight.size();
  const std::size_t n_raw = n_cells.size();
  if (!holds_matrix(cells.size(), n_rows, n_raw) || !holds_matrix(values.size(), n_rows, n_raw)) {
    return NrError::shape_mismatch(fmt::format("cell_quantiles: {} cell indices and {} values for {} rows x {} features",
                                               cells.size(), values.size(), n_rows, n_raw));
  }
  for (const double q : qs) {
    // Written as a negated range test so that a NaN level is also refused.
    if (!(q >= 0.0 && q <= 1.0)) {
      return NrError::invalid_input(fmt::format("cell_quantiles: quantile {} is outside [0, 1]", util::num(q)));
    }
  }
  NR_TRY(check_cell_counts("cell_quantiles", n_cells));
  return util::parallel_map(
      n_raw, [&](std::size_t f) { return feature_quantiles(cells, n_cells, values, weight, qs, f); });
}

Result<CellQuantiles> feature_quantiles(std::span<const std::uint32_t> cells, std::span<const std::uint32_t> n_cells,
                                        std::span<const double> values, std::span<const double> weight,
                                        std::span<const double> qs, std::size_t f) {
  const std::size_t n_rows = weight.size();
  const std::size_t n_raw = n_cells.size();
  const std::uint32_t n = n_cells[f];
  const std::size_t n_qs = qs.size();
  // Both the counting pass and the filling pass call this on the same inputs, so they agree on
  // which rows count and the runs come out exactly full.
  auto counted = [&](std::size_t i) {
    // Subnormal weights count; zero, negative and non-finite ones do not.
    return std::isfinite(weight[i]) && weight[i] > 0.0 && std::isfinite(values[i * n_raw + f]);
  };

  // Counting sort by cell, in row order: start[z] .. start[z + 1] is cell z's run.
  NR_ASSIGN_OR_RETURN(std::vector<std::size_t> start, util::try_alloc<std::size_t>(std::size_t{n} + 1, "cell_quantiles"));
  // Example with n = 3 and counted rows in cells 2, 0, 2: the counts give start = [0, 1, 0, 2],
  // the prefix sum gives [0, 1, 1, 3], so cell 0 owns [0, 1), cell 1 is empty and cell 2 owns [1,
  // 3).
  for (std::size_t i = 0; i < n_rows; ++i) {
    const std::uint32_t z = cells[i * n_raw + f];
    // Every row is checked here, counted or not, so the filling pass below can index `next` by
    // cell without a check.
    if (z >= n) return outside_grid(z, f, n);
    if (counted(i)) start[z + 1] += 1;
  }
  for (std::size_t z = 0; z < n; ++z) start[z + 1] += start[z];
  NR_ASSIGN_OR_RETURN(std::vector<Entry> entries, util::try_alloc<Entry>(start[n], "cell_quantiles", Entry{0.0, 0.0}));
  {
    // next[z] is cell z's write cursor. Filling in row order puts each run in row order, which the
    // stable sort then keeps among equal values.
    NR_ASSIGN_OR_RETURN(std::vector<std::size_t> next, util::try_alloc<std::size_t>(n, "cell_quantiles"));
    std::copy(start.begin(), start.end() - 1, next.begin());
    for (std::size_t i = 0; i < n_rows; ++i) {
      if (!counted(i)) continue;
      entries[next[cells[i * n_raw + f]]++] = Entry{values[i * n_raw + f], weight[i]};
    }
  }

  // The table is cells × levels and is allocated in full, so the product is checked before
  // allocation.
  NR_ASSIGN_OR_RETURN(const std::size_t n_quantiles,
                      util::checked_mul<std::size_t>(n, n_qs, "cell_quantiles: quantile table size overflows"));
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  CellQuantiles out;
  NR_ASSIGN_OR_RETURN(out.weight, util::try_alloc<double>(n, "cell_quantiles"));
  // Mean and quantiles start as NaN, so an empty cell, which the loop skips, keeps NaN in both.
  NR_ASSIGN_OR_RETURN(out.mean, util::try_alloc<double>(n, "cell_quantiles", kNaN));
  NR_ASSIGN_OR_RETURN(out.quantiles, util::try_alloc<double>(n_quantiles, "cell_quantiles", kNaN));

  for (std::size_t z = 0; z < n; ++z) {
    const auto run_begin = entries.begin() + static_cast<std::ptrdiff_t>(start[z]);
    const auto run_end = entries.begin() + static_cast<std::ptrdiff_t>(start[z + 1]);
    if (run_begin == run_end) continue;
    // Stable: rows of equal value keep their row order; -0.0 sorts before +0.0.
    std::stable_sort(run_begin, run_end, [](const Entry& a, const Entry& b) {
      return util::total_order_key(a.value) < util::total_order_key(b.value);
    });
    double running = 0.0;
    double sum = 0.0;
    for (auto it = run_begin; it != run_end; ++it) {
      // Example: sorted weights 1, 2, 1 become running weights 1, 3, 4. The run is non-empty and
      // its weights are positive, so `running` is positive and the mean below is defined.
      running = running + it->weight;
      sum = sum + it->value * it->weight;
      it->weight = running;  // from here on the running weight
    }
    out.weight[z] = running;
    out.mean[z] = sum / running;
    const std::size_t len = static_cast<std::size_t>(run_end - run_begin);
    for (std::size_t j = 0; j < n_qs; ++j) {
      // The first entry whose running weight reaches the target.
      const double target = qs[j] * running;
      const auto first = std::lower_bound(run_begin, run_end, target,
                                          [](const Entry& e, double t) { return e.weight < t; });
      // The clamp keeps k inside the run even if no running weight reaches the target.
      const std::size_t k = std::min(static_cast<std::size_t>(first - run_begin), len - 1);
      out.quantiles[z * n_qs + j] = run_begin[static_cast<std::ptrdiff_t>(k)].value;
    }
  }
  return out;
}

}  // namespace norva::report
