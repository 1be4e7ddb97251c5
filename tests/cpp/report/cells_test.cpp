/*
 * Checks the per-cell report builders against brute-force versions written in this test. Random
 * inputs from random_input go to both cell_sums and cell_quantiles. naive_sums and naive_quantiles
 * then recompute the same results row by row. expect_same_bits compares every double by its bit
 * pattern, so the library must add in the same order and must keep signed zeros and NaNs exactly
 * as the brute force does. Further tests pin small worked examples, the exact error messages, and
 * results that do not change with the TBB arena width.
 */
#include "core/report/cells.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "tests/cpp/support/matchers.hpp"

namespace norva::report {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Compares bit patterns rather than values, so 0.0 and -0.0 differ and a NaN matches a NaN with
// the same bits. Every check below relies on this to require the same summation order, not just
// close results.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Stops the current test on a length mismatch, so the element loop never reads past either vector.
// Each differing element is reported with its index and both values.
void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(same_bits(got[i], want[i])) << what << "[" << i << "]: " << got[i] << " vs " << want[i];
  }
}

// A random report input: n_raw features with the given cell counts, cells
// drawn within them, values and weights with the kinds that a quantile
// report does not count.
struct Input {
  // One cell count per feature; its size is the number of features, n_raw.
  std::vector<std::uint32_t> n_cells;
  // Row-major: row i's cell for feature f sits at i * n_raw + f, the layout both brute-force
  // functions index by.
  std::vector<std::uint32_t> cells;
  std::vector<double> values;  // laid out like cells
  std::vector<double> y, pred, weight, exposure, variance;
};

// Deterministic for a given seed. Each row draws a cell below n_cells[f] for every feature, so
// rows are generated only when every feature has at least one cell; the cases with a zero-cell
// feature use zero rows.
Input random_input(std::size_t n_rows, std::vector<std::uint32_t> n_cells, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Input in;
  in.n_cells = std::move(n_cells);
  const std::size_t n_raw = in.n_cells.size();
  for (std::size_t i = 0; i < n_rows; ++i) {
    for (std::size_t f = 0; f < n_raw; ++f) {
      in.cells.push_back(static_cast<std::uint32_t>(rng() % in.n_cells[f]));
      // Few distinct values, so equal values (and both zeros) meet in a cell.
      const double d = u(rng);
      // Integers from -3 to 3, so a cell sees many equal values and quantile ties are exercised.
      double v = std::round(u(rng) * 6.0) - 3.0;
      // Half the zeros become -0.0, so the order of the two zeros matters. The same draw d then
      // replaces about 3% of values with NaN or -inf, which cell_quantiles must not count.
      if (v == 0.0 && d < 0.5) v = -0.0;
      if (d < 0.02) v = kNaN;
      else if (d < 0.03) v = -kInf;
      in.values.push_back(v);
    }
    const double d = u(rng);
    // Weights 0 to 1.75 in steps of 0.25, including zero. About 1% each then become -1, infinity
    // or the smallest subnormal. The quantile rule drops the first two and keeps the subnormal,
    // since it is positive and finite.
    double w = 0.25 * static_cast<double>(rng() % 8);
    if (d < 0.02) w = -1.0;
    else if (d < 0.03) w = kInf;
    else if (d < 0.04) w = std::numeric_limits<double>::denorm_min();
    in.weight.push_back(w);
    // These columns feed cell_sums only; cell_quantiles reads just values and weight.
    in.y.push_back(u(rng) * 3.0);
    in.pred.push_back(u(rng) * 3.0);
    in.exposure.push_back(u(rng));
    in.variance.push_back(u(rng));
  }
  return in;
}

// ---- Brute force ---------------------------------------------------------------

std::vector<CellSums> naive_sums(const Input& in, bool with_variance) {
  const std::size_t n_raw = in.n_cells.size();
  std::vector<CellSums> out(n_raw);
  for (std::size_t f = 0; f < n_raw; ++f) {
    const std::size_t n = in.n_cells[f];
    CellSums& s = out[f];
    s.actual.assign(n, 0.0);
    s.expected.assign(n, 0.0);
    s.mass.assign(n, 0.0);
    s.rows.assign(n, 0);
    s.variance.assign(n, 0.0);
    // Adds rows in index order, the order the bit comparison requires of cell_sums. Every row is
    // counted in rows and summed whatever its weight, so zero, negative or infinite weights flow
    // into the sums unchanged.
    for (std::size_t i = 0; i < in.y.size(); ++i) {
      const auto z = in.cells[i * n_raw + f];
      s.actual[z] += in.y[i] * in.weight[i];
      s.expected[z] += in.pred[i] * in.weight[i];
      s.mass[z] += in.exposure[i] * in.weight[i];
      s.rows[z] += 1;
      // Without a variance column the variance sums stay zero, and MatchBruteForce still compares
      // them.
      if (with_variance) s.variance[z] += in.weight[i] * in.variance[i];
    }
  }
  return out;
}

// The inverted-CDF weighted quantile (numpy.quantile with
// method="inverted_cdf" and weights): sort a cell's counted values, walk the
// cumulative weight and take the first value where it reaches q × total.
std::vector<CellQuantiles> naive_quantiles(const Input& in, const std::vector<double>& qs) {
  const std::size_t n_raw = in.n_cells.size();
  std::vector<CellQuantiles> out(n_raw);
  for (std::size_t f = 0; f < n_raw; ++f) {
    const std::size_t n = in.n_cells[f];
    CellQuantiles& c = out[f];
    c.weight.assign(n, 0.0);
    // A cell with no counted row keeps weight 0 and NaN for its mean and every quantile.
    c.mean.assign(n, kNaN);
    // Quantiles are stored cell-major: level j of cell z is at z * qs.size() + j.
    c.quantiles.assign(n * qs.size(), kNaN);
    for (std::size_t z = 0; z < n; ++z) {
      std::vector<std::pair<double, double>> vw;  // (value, weight) in row order
      for (std::size_t i = 0; i < in.weight.size(); ++i) {
        const double w = in.weight[i];
        const double x = in.values[i * n_raw + f];
        // A row counts only with a positive, finite weight and a finite value. Zero, -1 and
        // infinite weights are skipped, as are NaN and -inf values.
        if (in.cells[i * n_raw + f] == z && w > 0 && w < kInf && std::isfinite(x)) vw.emplace_back(x, w);
      }
      if (vw.empty()) continue;
      // The sort is stable, so equal values keep row order. The comparator also puts -0.0 before
      // 0.0, which plain < treats as equal.
      std::stable_sort(vw.begin(), vw.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (a.first == b.first && std::signbit(a.first) && !std::signbit(b.first));
      });
      // The total and the weighted sum are accumulated in sorted order, so cell_quantiles must
      // accumulate in that order to match bit for bit.
      double total = 0.0, sum = 0.0;
      for (const auto& [x, w] : vw) {
        total += w;
        sum += x * w;
      }
      c.weight[z] = total;
      c.mean[z] = sum / total;
      for (std::size_t j = 0; j < qs.size(); ++j) {
        double cum = 0.0;
        std::size_t k = 0;
        // Stops at the last element at the latest, so k is always a valid index, even when
        // rounding keeps cum below q × total. Example: values 1, 2, 3 with weight 1 each and q =
        // 0.5 give a target of 1.5. cum reaches 1, then 2 at k = 1, so the quantile is 2.
        for (; k + 1 < vw.size(); ++k) {
          cum += vw[k].second;
          if (cum >= qs[j] * total) break;
        }
        c.quantiles[z * qs.size() + j] = vw[k].first;
      }
    }
  }
  return out;
}

// ---- Cell sums -------------------------------------------------------------------

TEST(CellSums, MatchBruteForce) {
  struct Case {
    std::size_t n_rows;
    std::vector<std::uint32_t> n_cells;
    bool variance;
  };
  // Covers no rows with and without features, one row in a single cell, and grids up to 255 cells,
  // with and without variance.
  const Case cases[] = {
      {0, {3, 1}, true}, {0, {}, false}, {1, {1}, false}, {500, {4, 1, 17}, true}, {3000, {2, 255, 9, 40}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rows " << c.n_rows << " features " << c.n_cells.size());
    // The seed comes from the row count, so each case is reproducible.
    const Input in = random_input(c.n_rows, c.n_cells, 3 + c.n_rows);
    std::optional<std::span<const double>> var;
    if (c.variance) var = in.variance;
    NR_ASSERT_OK_AND_ASSIGN(const auto got, cell_sums(in.cells, in.n_cells, in.y, in.pred, in.weight, in.exposure, var));
    const auto want = naive_sums(in, c.variance);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t f = 0; f < got.size(); ++f) {
      SCOPED_TRACE(testing::Message() << "feature " << f);
      expect_same_bits(got[f].actual, want[f].actual, "actual");
      expect_same_bits(got[f].expected, want[f].expected, "expected");
      expect_same_bits(got[f].mass, want[f].mass, "mass");
      EXPECT_EQ(got[f].rows, want[f].rows);
      expect_same_bits(got[f].variance, want[f].variance, "variance");
    }
  }
}

TEST(CellSums, ZeroWeightRowsStillCount) {
  // Row 0 has weight 0 in cell 1. Cell 0 gets row 2 alone: actual 4 × 1 = 4, one row. Cell 1 gets
  // rows 0 and 1: actual 2 × 0 + 3 × 1 = 3, yet both rows are counted.
  const std::vector<std::uint32_t> cells = {1, 1, 0}, n_cells = {2};
  const std::vector<double> y = {2, 3, 4}, w = {0, 1, 1};
  // y also serves as pred and exposure. No variance column is given, so the variance sums are
  // zeros.
  NR_ASSERT_OK_AND_ASSIGN(const auto got, cell_sums(cells, n_cells, y, y, w, y, std::nullopt));
  EXPECT_EQ(got[0].rows, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(got[0].actual, (std::vector<double>{4, 3}));
  EXPECT_EQ(got[0].variance, (std::vector<double>{0, 0}));
}

TEST(CellSums, Errors) {
  const std::vector<std::uint32_t> n_cells = {2, 3};
  const std::vector<double> two = {1, 1}, one = {1};
  // Two rows of two features need four cells.
  const std::vector<std::uint32_t> three_cells = {0, 0, 1};
  EXPECT_TRUE(IsNrError(cell_sums(three_cells, n_cells, two, two, two, two, std::nullopt), ErrorKind::ShapeMismatch,
                        "shape mismatch: cell_sums: 3 cell indices for 2 rows x 2 features, and per-row arrays of "
                        "2/2/2/2 values"));
  const std::vector<std::uint32_t> cells = {0, 0, 1, 1};
  // The weight column and the variance column are one value long. The message lists the per-row
  // array lengths it saw.
  EXPECT_TRUE(IsNrError(cell_sums(cells, n_cells, two, two, one, two, std::span<const double>(one)),
                        ErrorKind::ShapeMismatch,
                        "shape mismatch: cell_sums: 4 cell indices for 2 rows x 2 features, and per-row arrays of "
                        "2/1/2/1 values"));
  // Both features fail; the lower one is reported whatever the thread count.
  const std::vector<std::uint32_t> bad = {0, 0, 2, 3};
  // Width 1 runs serially and width 8 lets features be checked in parallel. The reported error
  // must be identical in both.
  for (int width : {1, 8}) {
    tbb::task_arena arena(width);
    arena.execute([&] {
      EXPECT_TRUE(IsNrError(cell_sums(bad, n_cells, two, two, two, two, std::nullopt), ErrorKind::InvalidInput,
                            "invalid input: cell 2 of feature 0 is outside its 2-cell grid"));
    });
  }
  // A feature of no cells refuses any row.
  const std::vector<std::uint32_t> none = {0};
  EXPECT_TRUE(IsNrError(cell_sums(std::vector<std::uint32_t>{0}, none, one, one, one, one, std::nullopt),
                        ErrorKind::InvalidInput, "invalid input: cell 0 of feature 0 is outside its 0-cell grid"));
}

// ---- Cell quantiles -------------------------------------------------------------

void expect_same(const std::vector<CellQuantiles>& got, const std::vector<CellQuantiles>& want) {
  // Compares the weights, means and flattened quantile lists of each feature bit for bit.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t f = 0; f < got.size(); ++f) {
    SCOPED_TRACE(testing::Message() << "feature " << f);
    expect_same_bits(got[f].weight, want[f].weight, "weight");
    expect_same_bits(got[f].mean, want[f].mean, "mean");
    expect_same_bits(got[f].quantiles, want[f].quantiles, "quantiles");
  }
}

TEST(CellQuantiles, MatchInvertedCdfBruteForce) {
  // Includes the ends 0 and 1, and 1/3, whose target q × total is rarely exact, so the >= break is
  // tested on rounded targets.
  const std::vector<double> qs = {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0, 1.0 / 3.0};
  struct Case {
    std::size_t n_rows;
    std::vector<std::uint32_t> n_cells;
  };
  // {2, 0} puts a zero-cell feature beside a normal one, with no rows.
  const Case cases[] = {{0, {2, 0}}, {0, {}}, {1, {1}}, {40, {3, 1}}, {700, {5, 2, 30}}, {4000, {1, 255, 12}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rows " << c.n_rows << " features " << c.n_cells.size());
    const Input in = random_input(c.n_rows, c.n_cells, 17 + c.n_rows);
    NR_ASSERT_OK_AND_ASSIGN(const auto got, cell_quantiles(in.cells, in.n_cells, in.values, in.weight, qs));
    expect_same(got, naive_quantiles(in, qs));
  }
}

TEST(CellQuantiles, WorkedExamples) {
  const std::vector<std::uint32_t> cells = {0, 0, 0, 1}, n_cells = {3};
  // Rows 0 to 2 go to cell 0 with values 3, 1 and 2. Row 3 puts -0.0 in cell 1. Cell 2 stays
  // empty.
  const std::vector<double> values = {3, 1, 2, -0.0};
  const std::vector<double> q = {0.5};
  // Equal weights: target 1.5 over running weights 1, 2, 3 gives 2.
  {
    NR_ASSERT_OK_AND_ASSIGN(const auto got, cell_quantiles(cells, n_cells, values, std::vector<double>{1, 1, 1, 1}, q));
    EXPECT_EQ(got[0].quantiles[0], 2.0);
    // Mean of 3, 1 and 2 with equal weights is 6 / 3.
    EXPECT_EQ(got[0].mean[0], 2.0);
    EXPECT_EQ(got[0].weight, (std::vector<double>{3, 1, 0}));
    // Cell 1's only value is -0.0, and its median keeps the sign.
    EXPECT_TRUE(std::signbit(got[0].quantiles[1]));
    EXPECT_TRUE(std::isnan(got[0].mean[2]) && std::isnan(got[0].quantiles[2]));
  }
  // Weights 2, 1, 1 on values 1, 2, 3: the running weight 2 reaches the target 2.
  {
    NR_ASSERT_OK_AND_ASSIGN(const auto got, cell_quantiles(cells, n_cells, values, std::vector<double>{1, 2, 1, 1}, q));
    EXPECT_EQ(got[0].quantiles[0], 1.0);
  }
  // q = 1 stops where the running weight first equals the total: a last
  // weight too small to move the total leaves the value before it.
  {
    // Sorted, the values 1, 2, 3 carry weights 1, 1, 1e-30. The total 1 + 1 + 1e-30 rounds to 2,
    // so the target 2 is met at value 2 and value 3 is never reached.
    const std::vector<double> w = {1e-30, 1, 1, 1};
    NR_ASSERT_OK_AND_ASSIGN(const auto got, cell_quantiles(cells, n_cells, values, w, std::vector<double>{1.0}));
    EXPECT_EQ(got[0].quantiles[0], 2.0);
  }
  // No levels: empty quantile lists.
  {
    NR_ASSERT_OK_AND_ASSIGN(const auto got, cell_quantiles(cells, n_cells, values, std::vector<double>{1, 1, 1, 1}, {}));
    EXPECT_TRUE(got[0].quantiles.empty());
    // The mean is still computed when no levels are asked for.
    EXPECT_EQ(got[0].mean[0], 2.0);
  }
}

TEST(CellQuantiles, Errors) {
  const std::vector<std::uint32_t> cells = {0, 1}, n_cells = {2};
  const std::vector<double> values = {1, 2}, w = {1, 1};
  // values has one entry for two rows of one feature.
  EXPECT_TRUE(IsNrError(cell_quantiles(cells, n_cells, std::vector<double>{1}, w, {}), ErrorKind::ShapeMismatch,
                        "shape mismatch: cell_quantiles: 2 cell indices and 1 values for 2 rows x 1 features"));
  // Two features over two rows need four cell indices, but only two are given.
  EXPECT_TRUE(IsNrError(cell_quantiles(cells, std::vector<std::uint32_t>{2, 2}, values, w, {}),
                        ErrorKind::ShapeMismatch,
                        "shape mismatch: cell_quantiles: 2 cell indices and 2 values for 2 rows x 2 features"));
  struct Level {
    double q;
    const char* text;
  };
  // NaN and infinity are refused just like values outside [0, 1]. Each level is paired with the
  // text the message must print.
  const Level levels[] = {{-0.1, "-0.1"}, {1.0000001, "1.0000001"}, {kNaN, "NaN"}, {kInf, "inf"}, {-1.0, "-1"}};
  for (const Level& l : levels) {
    // The first level, 0.5, is valid, so the message must name the second one.
    EXPECT_TRUE(IsNrError(cell_quantiles(cells, n_cells, values, w, std::vector<double>{0.5, l.q}),
                          ErrorKind::InvalidInput,
                          std::string("invalid input: cell_quantiles: quantile ") + l.text + " is outside [0, 1]"));
  }
  // A row that is not counted is still checked against its grid.
  EXPECT_TRUE(IsNrError(cell_quantiles(std::vector<std::uint32_t>{0, 5}, n_cells, values, std::vector<double>{1, 0},
                                       std::vector<double>{0.5}),
                        ErrorKind::InvalidInput, "invalid input: cell 5 of feature 0 is outside its 2-cell grid"));
}

TEST(CellQuantiles, SameForAnyThreadCount) {
  // Eight features, including a one-cell and a 255-cell grid, with enough rows for the work to
  // split across threads.
  const Input in = random_input(20000, {7, 3, 255, 1, 64, 2, 9, 30}, 5);
  const std::vector<double> qs = {0.05, 0.5, 0.95};
  std::vector<std::vector<CellQuantiles>> by_width;
  for (int width : {1, 2, 8}) {
    tbb::task_arena arena(width);
    arena.execute([&] { by_width.push_back(*cell_quantiles(in.cells, in.n_cells, in.values, in.weight, qs)); });
  }
  // The width-1 run is the reference for the others.
  expect_same(by_width[1], by_width[0]);
  expect_same(by_width[2], by_width[0]);
}

}  // namespace
}  // namespace norva::report
