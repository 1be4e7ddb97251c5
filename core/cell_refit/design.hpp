#pragma once
// The sparse one-hot design of an additive cell correction.
//
// Each correction table is one term. A fitted row activates exactly one
// column in every term, so a term is stored as one u16 column index per
// fitted row and no matrix is ever built. A term's axes pool their merged
// cells into coarse groups; the term's columns are the group tuples,
// row-major with the first axis most significant (the table's own cell
// order):
//
//   axis j with n cells and g groups:  cell u -> group floor(u * g / n)
//   column = (...(q_0 * g_1 + q_1) * g_2 + q_2 ...)
//
// Design columns are numbered term by term, in table order:
//
//   | term 0: offsets[0] = 0 .. widths[0]-1 | term 1: offsets[1] .. | ...

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"

namespace norva::cell_refit {

/// Rows per task of the forward product; fixed so that the work layout
/// depends only on the row count.
inline constexpr std::size_t kDesignChunkRows = 4096;
/// Widest term: one column index per row and term is a u16.
inline constexpr std::uint64_t kMaxTermWidth = 65535;

/// The design of one correction fit; built only by `build_design`, so its
/// layout invariants always hold (offsets ascend by the widths, every column
/// index lies below its term's width, every term covers the same rows).
class Design {
 public:
  /// Per term, the column of every fitted row within the term.
  const std::vector<std::vector<std::uint16_t>>& term_cols() const { return term_cols_; }
  /// Per design column, the term that owns it.
  const std::vector<std::uint32_t>& col_term() const { return col_term_; }
  /// Per term, its first design column.
  const std::vector<std::uint32_t>& offsets() const { return offsets_; }
  /// Per term, its column count (the product of its axes' group counts).
  const std::vector<std::uint32_t>& widths() const { return widths_; }
  /// Per term, the coarse group count of each axis.
  const std::vector<std::vector<std::uint32_t>>& axis_widths() const { return axis_widths_; }
  /// Per term and axis, the coarse group of every merged cell.
  const std::vector<std::vector<std::vector<std::uint32_t>>>& cell_groups() const { return cell_groups_; }
  /// Total number of design columns.
  std::size_t n_cols() const { return n_cols_; }
  /// Number of fitted rows.
  std::size_t n_rows() const { return n_rows_; }
  std::size_t n_terms() const { return widths_.size(); }

  /// out[i] = sum over terms, in term order from 0.0, of beta[offset + column of row i];
  /// beta has one entry per column, out one per fitted row (internal error otherwise).
  Status matvec(std::span<const double> beta, std::span<double> out) const;

  /// out[k] = sum of v over the fitted rows in column k, in ascending row order from 0.0;
  /// v has one entry per fitted row, out one per column (internal error otherwise).
  Status rmatvec(std::span<const double> v, std::span<double> out) const;

 private:
  friend Result<Design> build_design(std::span<const engine::CorrectionTable> tables, std::uint32_t coarse_width,
                                     std::span<const std::vector<std::uint8_t>> columns,
                                     std::span<const std::uint32_t> rows);

  std::vector<std::vector<std::uint16_t>> term_cols_;
  std::vector<std::uint32_t> col_term_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> widths_;
  std::vector<std::vector<std::uint32_t>> axis_widths_;
  std::vector<std::vector<std::vector<std::uint32_t>>> cell_groups_;
  std::size_t n_cols_ = 0;
  std::size_t n_rows_ = 0;
};

/// The design of `tables` (their axes, shape and bin_to_cell are read) over the
/// data rows `rows` (ascending), reading one u8 bin column per binned axis.
/// A one-axis term keeps one group per cell; the axes of a wider term get
/// `coarse_width` groups each, clamped to 1..=cells (at least 1).
Result<Design> build_design(std::span<const engine::CorrectionTable> tables, std::uint32_t coarse_width,
                            std::span<const std::vector<std::uint8_t>> columns,
                            std::span<const std::uint32_t> rows);

}  // namespace norva::cell_refit
