#include "core/cell_refit/design.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::cell_refit {
namespace {

// Per-bin lookup codes of one axis: a group below kMaxTermWidth, or one of
// these two markers naming why the bin cannot be placed.
constexpr std::uint32_t kBinOutsideCells = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kCellOutsideGroups = kBinOutsideCells - 1;

/// Group count of one axis of n cells.
std::uint32_t axis_group_count(std::size_t n_axes, std::uint32_t n, std::uint32_t coarse_width) {
  std::uint32_t g = n_axes == 1 ? n : coarse_width;
  g = std::max<std::uint32_t>(g, 1);
  g = std::min(g, n);
  return std::max<std::uint32_t>(g, 1);  // an axis without cells still gets one group
}

/// Fills the column of every fitted row within term t. Failures come in axis
/// order, then row order.
Status fill_term_columns(const engine::CorrectionTable& table, std::span<const std::uint32_t> groups_per_axis,
                         const std::vector<std::vector<std::uint32_t>>& cell_groups,
                         std::span<const std::vector<std::uint8_t>> columns, std::span<const std::uint32_t> rows,
                         std::optional<std::uint32_t> max_row, std::vector<std::uint16_t>& out) {
  NR_ASSIGN_OR_RETURN(out, util::try_alloc<std::uint16_t>(rows.size(), "cell-refit term columns"));
  for (std::size_t j = 0; j < table.axes.size(); ++j) {
    const std::uint32_t a = table.axes[j];
    if (a >= columns.size()) return NrError::shape_mismatch(fmt::format("cell-refit: data has no axis {}", a));
    const std::vector<std::uint8_t>& column = columns[a];
    if (max_row && column.size() <= *max_row) {
      return NrError::shape_mismatch(fmt::format("cell-refit: axis {} column shorter than rows", a));
    }
    // Every bin resolves to its group once, so the row loop is one lookup.
    const std::vector<std::uint32_t>& to_cell = table.bin_to_cell[j];
    const std::vector<std::uint32_t>& to_group = cell_groups[j];
    std::array<std::uint32_t, 256> lut{};
    for (std::size_t b = 0; b < lut.size(); ++b) {
      if (b >= to_cell.size()) {
        lut[b] = kBinOutsideCells;
      } else if (to_cell[b] >= to_group.size()) {
        lut[b] = kCellOutsideGroups;
      } else {
        lut[b] = to_group[to_cell[b]];
      }
    }
    const std::uint32_t g = groups_per_axis[j];
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint8_t b = column[rows[i]];
      const std::uint32_t q = lut[b];
      if (q == kBinOutsideCells) {
        return NrError::invalid_input(
            fmt::format("cell-refit: bin {} outside bin_to_cell axis {}", static_cast<unsigned>(b), a));
      }
      if (q == kCellOutsideGroups) return NrError::internal("cell-refit: merged cell escaped coarse groups");
      // The partial index stays below the product of the groups so far, which
      // is at most the term width, so it fits u16.
      out[i] = static_cast<std::uint16_t>(out[i] * g + q);
    }
  }
  return {};
}

}  // namespace

Result<Design> build_design(std::span<const engine::CorrectionTable> tables, std::uint32_t coarse_width,
                            std::span<const std::vector<std::uint8_t>> columns,
                            std::span<const std::uint32_t> rows) {
  Design d;
  d.n_rows_ = rows.size();
  const std::size_t n_terms = tables.size();

  // Layout of every term first, so that an impossible layout is refused
  // before any per-cell or per-row buffer is allocated.
  std::uint64_t total = 0;
  for (std::size_t t = 0; t < n_terms; ++t) {
    const engine::CorrectionTable& table = tables[t];
    if (table.shape.size() != table.axes.size() || table.bin_to_cell.size() != table.axes.size()) {
      return NrError::internal(fmt::format("cell-refit table {}: axes {}, shape {}, bin_to_cell {}", t,
                                           table.axes.size(), table.shape.size(), table.bin_to_cell.size()));
    }
    std::vector<std::uint32_t> g(table.axes.size());
    std::uint64_t width = 1;
    for (std::size_t j = 0; j < g.size(); ++j) {
      g[j] = axis_group_count(g.size(), table.shape[j], coarse_width);
      NR_ASSIGN_OR_RETURN(width, util::checked_mul<std::uint64_t>(width, g[j],
                                                                  "cell-refit coarse term column count overflow"));
    }
    if (width > kMaxTermWidth) {
      return NrError::internal(fmt::format("cell-refit support coarse width {} exceeds u16", width));
    }
    if (total > std::numeric_limits<std::uint32_t>::max()) {
      return NrError::internal("cell-refit column offset exceeded u32");
    }
    d.offsets_.push_back(static_cast<std::uint32_t>(total));
    d.widths_.push_back(static_cast<std::uint32_t>(width));
    d.axis_widths_.push_back(std::move(g));
    NR_ASSIGN_OR_RETURN(total, util::checked_add<std::uint64_t>(total, width, "cell-refit column count overflow"));
  }
  d.n_cols_ = static_cast<std::size_t>(total);

  // Group maps: cell u of n goes to floor(u * g / n); u < n and g <= n keep
  // the product inside 64 bits.
  d.cell_groups_.resize(n_terms);
  for (std::size_t t = 0; t < n_terms; ++t) {
    const engine::CorrectionTable& table = tables[t];
    d.cell_groups_[t].resize(table.axes.size());
    for (std::size_t j = 0; j < table.axes.size(); ++j) {
      const std::uint64_t n = table.shape[j];
      const std::uint64_t g = d.axis_widths_[t][j];
      NR_ASSIGN_OR_RETURN(d.cell_groups_[t][j], util::try_alloc<std::uint32_t>(n, "cell-refit coarse group map"));
      for (std::uint64_t u = 0; u < n; ++u) d.cell_groups_[t][j][u] = static_cast<std::uint32_t>(u * g / n);
    }
  }

  NR_ASSIGN_OR_RETURN(d.col_term_, util::try_alloc<std::uint32_t>(d.n_cols_, "cell-refit column terms"));
  for (std::size_t t = 0; t < n_terms; ++t) {
    std::fill_n(d.col_term_.begin() + d.offsets_[t], d.widths_[t], static_cast<std::uint32_t>(t));
  }

  // The largest row is checked against each column, so rows out of order
  // cannot read past a column either.
  std::optional<std::uint32_t> max_row;
  if (!rows.empty()) max_row = *std::max_element(rows.begin(), rows.end());

  // Terms fill their own columns in parallel; the failure reported is the
  // first in term order whatever the thread count.
  d.term_cols_.resize(n_terms);
  NR_TRY(util::for_each_index(n_terms, [&](std::size_t t) {
    return fill_term_columns(tables[t], d.axis_widths_[t], d.cell_groups_[t], columns, rows, max_row,
                             d.term_cols_[t]);
  }));
  return d;
}

Status Design::matvec(std::span<const double> beta, std::span<double> out) const {
  if (beta.size() != n_cols_) {
    return NrError::internal(fmt::format("cell-refit matvec beta len {} != column count {}", beta.size(), n_cols_));
  }
  if (out.size() != n_rows_) {
    return NrError::internal(fmt::format("cell-refit matvec output len {} != row count {}", out.size(), n_rows_));
  }
  const std::size_t n_chunks = (n_rows_ + kDesignChunkRows - 1) / kDesignChunkRows;
  util::for_each_index(n_chunks, [&](std::size_t k) {
    const std::size_t begin = k * kDesignChunkRows;
    const std::size_t end = std::min(begin + kDesignChunkRows, n_rows_);
    std::fill(out.begin() + begin, out.begin() + end, 0.0);
    // Term by term, so each row's sum runs in term order.
    for (std::size_t t = 0; t < term_cols_.size(); ++t) {
      const double* b = beta.data() + offsets_[t];
      const std::uint16_t* cols = term_cols_[t].data();
      for (std::size_t i = begin; i < end; ++i) out[i] += b[cols[i]];
    }
  });
  return {};
}

Status Design::rmatvec(std::span<const double> v, std::span<double> out) const {
  if (v.size() != n_rows_) {
    return NrError::internal(fmt::format("cell-refit rmatvec input len {} != row count {}", v.size(), n_rows_));
  }
  if (out.size() != n_cols_) {
    return NrError::internal(fmt::format("cell-refit rmatvec output len {} != column count {}", out.size(), n_cols_));
  }
  // One task per term: a term's columns are summed by that task alone, in
  // ascending row order.
  util::for_each_index(term_cols_.size(), [&](std::size_t t) {
    double* slice = out.data() + offsets_[t];
    std::fill_n(slice, widths_[t], 0.0);
    const std::uint16_t* cols = term_cols_[t].data();
    for (std::size_t i = 0; i < n_rows_; ++i) slice[cols[i]] += v[i];
  });
  return {};
}

}  // namespace norva::cell_refit
