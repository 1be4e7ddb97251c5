#pragma once
// Per-cell reports over the merged cells of every raw feature at once.
//
// Both take the row-major matrix of merged-cell indices a table model's
// cell_indices gives (entry i × n_raw + f is row i's cell on raw feature f)
// and the cell count of each raw feature. Features are mapped in parallel;
// each feature's lists are built by one worker in row order, so the results
// do not depend on the number of threads. The error returned is that of the
// lowest failing feature.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"

namespace norva::report {

/// The most cells a report takes for one raw feature: a merged grid counts
/// its cells in 16 bits, so no table model's cell indices need more. Each
/// feature's lists are allocated at its full cell count, so a larger count
/// is refused before anything is allocated.
inline constexpr std::uint32_t kMaxReportCells = 65535;

/// Weighted sums per cell of one raw feature.
struct CellSums {
  std::vector<double> actual;         // sum of weight × y
  std::vector<double> expected;       // sum of weight × pred
  std::vector<double> mass;           // sum of weight × exposure
  std::vector<std::uint64_t> rows;    // rows in the cell, whatever their weight
  std::vector<double> variance;       // sum of weight × variance (0 without one)
};

/// Weighted distribution of a value per cell of one raw feature.
struct CellQuantiles {
  std::vector<double> weight;     // total weight of the counted rows
  std::vector<double> mean;       // weighted mean (NaN for an empty cell)
  std::vector<double> quantiles;  // cells × levels, row-major (NaN for an empty cell)
};

/// Sums per cell of every raw feature; no row is skipped. A cell count above
/// kMaxReportCells is invalid input naming `n_cells`.
Result<std::vector<CellSums>> cell_sums(std::span<const std::uint32_t> cells, std::span<const std::uint32_t> n_cells,
                                        std::span<const double> y, std::span<const double> pred,
                                        std::span<const double> weight, std::span<const double> exposure,
                                        std::optional<std::span<const double>> variance);

/// Weight, weighted mean and weighted quantiles (inverted CDF, no
/// interpolation) of `values` (laid out like `cells`) per cell of every raw
/// feature. Only rows of positive finite weight and finite value count. A
/// cell count above kMaxReportCells is invalid input naming `n_cells`.
Result<std::vector<CellQuantiles>> cell_quantiles(std::span<const std::uint32_t> cells,
                                                  std::span<const std::uint32_t> n_cells,
                                                  std::span<const double> values, std::span<const double> weight,
                                                  std::span<const double> qs);

/// The per-feature step of cell_quantiles for feature `f`.
Result<CellQuantiles> feature_quantiles(std::span<const std::uint32_t> cells, std::span<const std::uint32_t> n_cells,
                                        std::span<const double> values, std::span<const double> weight,
                                        std::span<const double> qs, std::size_t f);

}  // namespace norva::report
