// Table-model validation: a fixed sequence of checks, the first fault
// reported. A model that passes can be scored without any internal error:
// every table's axes agree with the bank's merged grids, so every cell a
// cell map produces lies inside every table and mask that reads it.
//
// Sparse tensors are checked in time and memory proportional to their
// stored entries; no check expands one to its dense form.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>

#include "core/cat/queries.hpp"
#include "core/table_model/table_model.hpp"
#include "core/util/num_text.hpp"

namespace norva::table_model {

namespace {

using explain::AxisId;
using explain::FeatureSet;
using explain::Tensor;

// The largest border count a grid may have; it is checked before the border count is compared with
// n_bins.
constexpr std::size_t kMaxGridBorders = 65533;
// At this count, borders + 2 reaches the largest u32 value, the most cells merged_cells in
// validate_axis can hold.
constexpr std::uint64_t kMaxAxisBorders = 4294967293ull;
/// The largest order of an effect table: a tree's support never exceeds eight.
constexpr std::size_t kMaxTableOrder = 8;

// Counts raw features as the largest raw id plus one, so gaps count too: raw ids {0, 3} give 4,
// and an empty provenance gives 0.
std::size_t raw_feature_count(std::span<const AxisProvenance> provenance) {
  std::size_t r = 0;
  for (const AxisProvenance& p : provenance) r = std::max<std::size_t>(r, std::size_t{p.raw.value} + 1);
  return r;
}

// A valid grid has missing bin 0 and either no borders and a single bin, or nb finite, strictly
// ascending borders and nb + 2 bins; for example, 3 borders need n_bins 5.
Status validate_border_grid(std::string_view label, std::size_t index, const data::BorderGrid& grid) {
  if (grid.missing_bin != 0) {
    return NrError::invalid_input(fmt::format("{} grid {} missing_bin must be 0, got {}", label, index,
                                              static_cast<unsigned>(grid.missing_bin)));
  }
  if (grid.n_bins < 1 || grid.n_bins > 255) {
    return NrError::invalid_input(
        fmt::format("{} grid {} n_bins must be in 1..=255, got {}", label, index, grid.n_bins));
  }
  const std::size_t nb = grid.borders.size();
  if (nb > kMaxGridBorders) return NrError::invalid_input(fmt::format("{} grid {} has too many borders", label, index));
  // Two bins beyond the borders: with missing bin 0 and nb borders, the bins are the missing bin
  // plus nb + 1 intervals.
  if (grid.n_bins == nb + 2) {
    for (std::size_t i = 0; i < nb; ++i) {
      if (!std::isfinite(grid.borders[i])) {
        return NrError::invalid_input(fmt::format("{} grid {} border {} must be finite", label, index, i));
      }
    }
  } else if (!(nb == 0 && grid.n_bins == 1)) {
    // Any other pairing fails here, e.g. 2 borders with n_bins 3, or no borders with n_bins 2.
    return NrError::invalid_input(
        fmt::format("{} grid {} n_bins {} inconsistent with {} borders", label, index, grid.n_bins, nb));
  }
  // The negated comparison also fails on NaN, and the loop does nothing with fewer than two
  // borders.
  for (std::size_t i = 1; i < nb; ++i) {
    if (!(grid.borders[i - 1] < grid.borders[i])) {
      return NrError::invalid_input(fmt::format("{} grid {} borders must be strictly ascending", label, index));
    }
  }
  return {};
}

// A band map must be non-empty, name only bands below cells and use every band, and entry 0 must
// be its own band unless the axis is joint. A joint axis needs no borders and a positive cell
// count and skips the border checks. Any other axis needs finite, strictly ascending borders and
// exactly borders + 2 merged cells.
Status validate_axis(std::string_view label, std::size_t j, const AxisId& axis) {
  if (axis.band_of) {
    const std::vector<std::uint32_t>& band = *axis.band_of;
    // cells counts bands when a band map is present, so zero bands cannot hold any entry.
    if (band.empty() || axis.cells == 0) {
      return NrError::invalid_input(fmt::format("{} axis {} band map must be non-empty", label, j));
    }
    for (const std::uint32_t b : band) {
      if (b >= axis.cells) {
        return NrError::invalid_input(fmt::format("{} axis {} band {} >= band count {}", label, j, b, axis.cells));
      }
    }
    // Fewer entries than bands leave one unused before any bitmap is needed,
    // so the bitmap below is never larger than the band map itself.
    bool all_used = axis.cells <= band.size();
    if (all_used) {
      std::vector<bool> used(axis.cells, false);
      for (const std::uint32_t b : band) used[b] = true;
      all_used = std::all_of(used.begin(), used.end(), [](bool u) { return u; });
    }
    if (!all_used) return NrError::invalid_input(fmt::format("{} axis {} band map leaves a band unused", label, j));
    // Entry 0 is the missing cell; its band may not reappear later: {0, 1, 1} passes, {0, 1, 0}
    // fails.
    if (!axis.joint_channels && band.size() > 1 &&
        std::find(band.begin() + 1, band.end(), band[0]) != band.end()) {
      return NrError::invalid_input(fmt::format("{} axis {} missing cell must be its own band", label, j));
    }
  }
  // A joint axis returns here, so its band map is checked but no border rule applies.
  if (axis.joint_channels) {
    if (!axis.borders.empty()) {
      return NrError::invalid_input(fmt::format("{} axis {} is P1 multi-channel but has {} non-empty border(s)", label,
                                                j, axis.borders.size()));
    }
    if (axis.cells == 0) return NrError::invalid_input(fmt::format("{} axis {} joint cell count must be > 0", label, j));
    return {};
  }
  for (std::size_t i = 0; i < axis.borders.size(); ++i) {
    if (!std::isfinite(axis.borders[i])) {
      return NrError::invalid_input(fmt::format("{} axis {} border {} must be finite", label, j, i));
    }
  }
  for (std::size_t i = 1; i < axis.borders.size(); ++i) {
    if (!(axis.borders[i - 1] < axis.borders[i])) {
      return NrError::invalid_input(fmt::format("{} axis {} borders must be strictly ascending", label, j));
    }
  }
  // Reported as an internal error rather than invalid input, before the merged cell count is
  // compared.
  if (axis.borders.size() > kMaxAxisBorders) return NrError::internal("axis border count overflow");
  // Merged cells are the band map's length (capped at the largest u32) when banded, otherwise
  // cells: a 5-entry band map with 3 borders passes whatever its band count.
  const std::uint64_t merged_cells =
      axis.band_of ? std::min<std::uint64_t>(axis.band_of->size(), std::numeric_limits<std::uint32_t>::max())
                   : axis.cells;
  if (merged_cells != axis.borders.size() + 2) {
    return NrError::shape_mismatch(fmt::format("{} axis {} cells {} inconsistent with {} borders", label, j,
                                               merged_cells, axis.borders.size()));
  }
  return {};
}

/// Value at each distinct stored index, the last entry written winning, as a
/// dense expansion of the entries in entry order would leave it.
std::vector<explain::SparseEntry> laid_out_entries(const Tensor::Sparse& entries) {
  // The entries are copied so the caller's order is kept for the lookup check in validate_tensor.
  std::vector<explain::SparseEntry> order(entries.begin(), entries.end());
  // A stable sort keeps entries with equal indices in entry order, so the last one written ends up
  // last.
  std::stable_sort(order.begin(), order.end(),
                   [](const explain::SparseEntry& a, const explain::SparseEntry& b) { return a.index < b.index; });
  std::vector<explain::SparseEntry> out;
  out.reserve(order.size());
  for (const explain::SparseEntry& e : order) {
    // Later duplicates overwrite: entries (5, 1.0), (2, 3.0), (5, 4.0) lay out as (2, 3.0), (5,
    // 4.0).
    if (!out.empty() && out.back().index == e.index) {
      out.back().value = e.value;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// The extents' product must fit in u64. A dense tensor must hold exactly that many values, all
// finite. For a sparse tensor, every index must lie below the product, every laid-out value must
// be finite, and a binary-search lookup must agree with the layout at each stored index.
Status validate_tensor(std::string_view label, const Tensor& t) {
  // With no extents the product stays 1, a single cell.
  std::uint64_t product = 1;
  for (const std::uint32_t e : t.extents()) {
    // The GCC/Clang builtin stores the wrapped product and returns true on overflow, which stops
    // the loop at the first overflowing extent.
    if (__builtin_mul_overflow(product, std::uint64_t{e}, &product)) {
      return NrError::invalid_input(fmt::format("{} shape product overflows u64", label));
    }
  }
  if (const Tensor::Dense* dense = t.dense()) {
    if (dense->size() != product) {
      return NrError::shape_mismatch(fmt::format("{} data length {} != shape product {}", label, dense->size(), product));
    }
    for (std::size_t i = 0; i < dense->size(); ++i) {
      if (!std::isfinite((*dense)[i])) {
        return NrError::invalid_input(fmt::format("{} cell {} must be finite, got {}", label, i, util::num((*dense)[i])));
      }
    }
    return {};
  }
  // A sparse tensor lays out into its shape unless an entry lies outside it
  // (a zero extent leaves no cell at all); a failed layout reads as no data.
  const Tensor::Sparse& entries = *t.sparse();
  for (const explain::SparseEntry& e : entries) {
    if (e.index >= product) {
      return NrError::shape_mismatch(fmt::format("{} data length {} != shape product {}", label, 0, product));
    }
  }
  // Cells without an entry read 0.0 both laid out and looked up, so only the
  // stored indices can fail the checks below; they are visited in flat order.
  const std::vector<explain::SparseEntry> laid_out = laid_out_entries(entries);
  // Only the value left by the last duplicate is checked here; an earlier, overwritten duplicate
  // is caught by the lookup check below.
  for (const explain::SparseEntry& e : laid_out) {
    if (!std::isfinite(e.value)) {
      return NrError::invalid_input(fmt::format("{} cell {} must be finite, got {}", label, e.index, util::num(e.value)));
    }
  }
  // lower_bound assumes entries sorted by index and finds the first of any duplicates. So entries
  // (5, 1.0), (5, 4.0) look up 1.0 against a laid-out 4.0 and fail, and out-of-order entries can
  // be missed and read as 0.0.
  for (const explain::SparseEntry& e : laid_out) {
    const auto it = std::lower_bound(entries.begin(), entries.end(), e.index,
                                     [](const explain::SparseEntry& x, std::uint64_t i) { return x.index < i; });
    const double looked_up = it != entries.end() && it->index == e.index ? it->value : 0.0;
    if (!(looked_up == e.value)) {
      return NrError::invalid_input(fmt::format(
          "{} cell {} sparse lookup ({}) disagrees with materialized value ({}); corrupt or unsorted sparse entries",
          label, e.index, util::num(looked_up), util::num(e.value)));
    }
  }
  return {};
}

// The feature set's ids must be strictly ascending, one per axis, each equal to its axis's raw id
// and below R: ids {1, 4} on axes with raw {1, 4} pass with R = 5 and fail with R = 4.
Status validate_effect_identity(std::string_view label, const FeatureSet& u, std::span<const AxisId> axes,
                                std::size_t R) {
  const std::span<const FeatureId> ids = u.ids();
  bool ok = ids.size() == axes.size();
  // The loop stops at the first failure, and every failure gives the same message.
  for (std::size_t k = 0; ok && k < ids.size(); ++k) {
    if (k > 0 && !(ids[k - 1] < ids[k])) ok = false;
    if (ids[k].value != axes[k].raw || ids[k].value >= R) ok = false;
  }
  if (!ok) return NrError::shape_mismatch(fmt::format("{} feature set does not match its ordered raw axes", label));
  return {};
}

/// Checks shared by dense tables and factored effects: variance, axis count,
/// identity and every axis.
Status validate_effect_head(std::string_view label, const FeatureSet& u, std::span<const AxisId> axes,
                            double variance, std::size_t R, bool is_table) {
  // Variance is checked first, so a non-finite variance is reported before any shape fault.
  if (!std::isfinite(variance)) {
    return NrError::invalid_input(fmt::format("{} variance must be finite, got {}", label, util::num(variance)));
  }
  if (axes.size() != u.order()) {
    return NrError::shape_mismatch(
        fmt::format("{} has {} axes but feature_set order {}", label, axes.size(), u.order()));
  }
  // Only dense tables are bounded in order; factored effects skip this check.
  if (is_table && u.order() > kMaxTableOrder) {
    return NrError::invalid_input(
        fmt::format("{} has order {}, above the largest table order {}", label, u.order(), kMaxTableOrder));
  }
  // Identity is checked before the axes, so a mismatched raw id is reported ahead of any border
  // fault.
  NR_TRY(validate_effect_identity(label, u, axes, R));
  for (std::size_t j = 0; j < axes.size(); ++j) NR_TRY(validate_axis(label, j, axes[j]));
  return {};
}

// Formats extents as a bracketed list, e.g. [2, 3].
std::string extents_text(std::span<const std::uint32_t> extents) {
  return fmt::format("[{}]", fmt::join(extents, ", "));
}

// A table's values tensor must have one extent per axis equal to that axis's cell count. Its
// support tensor, and its se_band tensor when present, must have the same shape. All of them must
// pass validate_tensor. The shape checks run before any tensor's contents are read.
Status validate_table(std::size_t i, const explain::EffectTable& t, std::size_t R) {
  const std::string label = fmt::format("table {} {}", i, t.u);
  NR_TRY(validate_effect_head(label, t.u, t.axes, t.variance, R, true));
  std::vector<std::uint32_t> cells;
  cells.reserve(t.axes.size());
  // On a banded axis, cells is the band count, so a banded table has one entry per band, not per
  // merged cell.
  for (const AxisId& a : t.axes) cells.push_back(a.cells);
  const std::span<const std::uint32_t> shape = t.values.extents();
  if (!std::equal(shape.begin(), shape.end(), cells.begin(), cells.end())) {
    return NrError::shape_mismatch(
        fmt::format("{} values tensor shape {} != axes cells {}", label, extents_text(shape), extents_text(cells)));
  }
  const std::span<const std::uint32_t> support_shape = t.support.extents();
  // Support must match the values' shape exactly, including the number of extents.
  if (!std::equal(support_shape.begin(), support_shape.end(), shape.begin(), shape.end())) {
    return NrError::shape_mismatch(fmt::format("{} support tensor shape != values tensor shape", label));
  }
  NR_TRY(validate_tensor(fmt::format("{} values", label), t.values));
  NR_TRY(validate_tensor(fmt::format("{} support", label), t.support));
  // se_band is optional; when it is absent, nothing about bands is checked.
  if (t.se_band) {
    const std::span<const std::uint32_t> band_shape = t.se_band->per_cell.extents();
    if (!std::equal(band_shape.begin(), band_shape.end(), shape.begin(), shape.end())) {
      return NrError::shape_mismatch(fmt::format("{} se_band tensor shape != values tensor shape", label));
    }
    NR_TRY(validate_tensor(fmt::format("{} se_band", label), t.se_band->per_cell));
  }
  return {};
}

/// An effect's axis against the bank's merged grid of its raw feature: the
/// same joint form, the same borders and one merged cell per grid bin. A
/// factored effect's masks are indexed by merged cell, so its axis must
/// count merged cells whether or not it carries a band map.
Status check_axis_against_grid(std::string_view label, std::size_t j, const AxisId& axis,
                               const data::BorderGrid& merged, bool joint, bool factored) {
  // Every mismatch is reported as invalid input naming the raw feature, with only the detail text
  // differing.
  auto mismatch = [&](std::string what) {
    return NrError::invalid_input(fmt::format("{} axis {} disagrees with the bank's merged grid of raw feature {}: {}",
                                              label, j, axis.raw, what));
  };
  // The axis must be joint exactly when the raw feature has two or more categorical channels.
  if (axis.joint_channels.has_value() != joint) {
    return mismatch(joint ? "joint categorical feature without joint channels"
                          : "joint channels on a feature that is not joint categorical");
  }
  // Borders are compared only on non-joint axes, since a joint merged grid carries no borders.
  if (!joint) {
    bool same = axis.borders.size() == merged.borders.size();
    for (std::size_t k = 0; same && k < axis.borders.size(); ++k) same = axis.borders[k] == merged.borders[k];
    if (!same) return mismatch("borders differ");
  }
  // A grid of 5 bins accepts a plain axis of 5 cells or a banded axis whose band map has 5
  // entries, whatever its band count.
  const std::uint64_t merged_cells = axis.band_of ? axis.band_of->size() : axis.cells;
  if (merged_cells != merged.n_bins) {
    return mismatch(fmt::format("{} merged cells, grid has {}", merged_cells, merged.n_bins));
  }
  // A factored axis with a band map must therefore have as many bands as merged cells.
  if (factored && axis.cells != merged.n_bins) {
    return mismatch(fmt::format("factored axis of {} cells, grid has {}", axis.cells, merged.n_bins));
  }
  return {};
}

}  // namespace

// The checks run in a fixed order: version, intercept, lengths, serve grids, merged grids, each
// effect on its own, then every axis against its merged grid. The first failing check decides the
// error.
Status TableModel::validate() const {
  // Only exactly kTablesSchemaVersion passes, whether the stored version is older or newer.
  if (schema_version < kTablesSchemaVersion || schema_version > kTablesSchemaVersion) {
    return NrError::serialization(fmt::format("tables model schema_version {} outside {}..={}", schema_version,
                                              kTablesSchemaVersion, kTablesSchemaVersion));
  }
  if (!std::isfinite(bank.f0)) {
    return NrError::invalid_input(fmt::format("tables model bank.f0 must be finite, got {}", util::num(bank.f0)));
  }
  if (grids.size() != provenance.size()) {
    return NrError::shape_mismatch(
        fmt::format("tables model grids len {} != provenance len {}", grids.size(), provenance.size()));
  }
  // R comes from provenance, so the merged grids and all raw ids are measured against the largest
  // raw id there.
  const std::size_t R = raw_feature_count(provenance);
  if (bank.merged_grids.size() != R) {
    return NrError::shape_mismatch(
        fmt::format("tables model bank merged_grids len {} != raw feature count {}", bank.merged_grids.size(), R));
  }
  if (schema.feature_names.size() != grids.size()) {
    return NrError::shape_mismatch(fmt::format("tables model feature_names len {} != feature count {}",
                                               schema.feature_names.size(), grids.size()));
  }
  if (schema.feature_kinds.size() != grids.size()) {
    return NrError::shape_mismatch(fmt::format("tables model feature_kinds len {} != feature count {}",
                                               schema.feature_kinds.size(), grids.size()));
  }
  // Serve grids are checked one per binned axis, labelled "serve".
  for (std::size_t i = 0; i < grids.size(); ++i) NR_TRY(validate_border_grid("serve", i, grids[i]));
  // Per raw feature: does it have two or more categorical channels (a joint
  // feature whose merged grid is only a placeholder)?
  std::vector<bool> joint(R, false);
  for (std::size_t r = 0; r < R; ++r) {
    const data::BorderGrid& g = bank.merged_grids[r];
    // A raw feature is joint when two or more provenance axes are its categorical channels; its
    // merged grid then only needs missing bin 0, at least 2 bins and no borders.
    joint[r] = cat::channel_axes_for_raw(provenance, FeatureId{static_cast<std::uint32_t>(r)}).size() >= 2;
    if (!joint[r]) {
      NR_TRY(validate_border_grid("bank merged", r, g));
      continue;
    }
    if (g.missing_bin != 0) {
      return NrError::invalid_input(fmt::format("{} joint grid {} missing_bin must be 0, got {}", "bank merged", r,
                                                static_cast<unsigned>(g.missing_bin)));
    }
    if (g.n_bins < 2) {
      return NrError::invalid_input(
          fmt::format("{} joint grid {} n_bins must be >= 2, got {}", "bank merged", r, g.n_bins));
    }
    if (!g.borders.empty()) {
      return NrError::invalid_input(
          fmt::format("{} joint grid {} must have empty borders (P1 multi-channel placeholder), got {} border(s)",
                      "bank merged", r, g.borders.size()));
    }
  }
  for (std::size_t i = 0; i < bank.tables.size(); ++i) NR_TRY(validate_table(i, bank.tables[i], R));
  // Each factored effect gets the same head checks as a table, without the order limit, followed
  // by its own shape check.
  for (std::size_t i = 0; i < bank.factored.size(); ++i) {
    const explain::FactoredEffect& f = bank.factored[i];
    const std::string label = fmt::format("factored {} {}", i, f.u);
    NR_TRY(validate_effect_head(label, f.u, f.axes, f.variance, R, false));
    NR_TRY(f.validate_shape());
  }
  // Every axis against the merged grid of its raw feature (raw ids are below
  // R by the identity checks above).
  for (std::size_t i = 0; i < bank.tables.size(); ++i) {
    const explain::EffectTable& t = bank.tables[i];
    const std::string label = fmt::format("table {} {}", i, t.u);
    for (std::size_t j = 0; j < t.axes.size(); ++j) {
      const std::uint32_t r = t.axes[j].raw;
      NR_TRY(check_axis_against_grid(label, j, t.axes[j], bank.merged_grids[r], joint[r], false));
    }
  }
  for (std::size_t i = 0; i < bank.factored.size(); ++i) {
    const explain::FactoredEffect& f = bank.factored[i];
    const std::string label = fmt::format("factored {} {}", i, f.u);
    for (std::size_t j = 0; j < f.axes.size(); ++j) {
      const std::uint32_t r = f.axes[j].raw;
      NR_TRY(check_axis_against_grid(label, j, f.axes[j], bank.merged_grids[r], joint[r], true));
    }
  }
  return {};
}

// The matrix must have one column per model axis, exactly one grid per column, grids equal to the
// model's and equal provenance. Row contents are not read.
Status TableModel::validate_binned_matrix(const data::BinnedMatrix& matrix) const {
  if (matrix.columns.size() != grids.size()) {
    return NrError::shape_mismatch(
        fmt::format("matrix has {} columns, tables model has {} features", matrix.columns.size(), grids.size()));
  }
  // The grid count is compared first, so a matrix with extra or missing grids is rejected before
  // any grid comparison.
  if (matrix.grids.size() != matrix.columns.size() || !data::grids_equal(matrix.grids, grids)) {
    return NrError::shape_mismatch("matrix grids do not match tables model grids");
  }
  if (!data::provenance_equal(matrix.provenance, provenance)) {
    return NrError::shape_mismatch("matrix provenance does not match tables model provenance");
  }
  return {};
}

Status MultiClassTableModel::validate() const {
  // With no classes, any version from 2 to kTablesSchemaVersion passes here, so an empty model at
  // version 3 is reported as having fewer than 2 classes.
  const std::uint32_t lower = classes.empty() ? 2 : kTablesSchemaVersion;
  if (schema_version < lower || schema_version > kTablesSchemaVersion) {
    return NrError::serialization(fmt::format("multiclass tables schema_version {} outside {}..={}", schema_version,
                                              lower, kTablesSchemaVersion));
  }
  if (classes.size() < 2) {
    return NrError::invalid_input(fmt::format("multiclass tables model must have >= 2 classes, got {}", classes.size()));
  }
  if (class_labels.size() != classes.size()) {
    return NrError::shape_mismatch(fmt::format("multiclass tables class_labels len {} != class count {}",
                                               class_labels.size(), classes.size()));
  }
  // Class 0 is validated before it serves as the reference, and each later class is validated
  // before it is compared. Only grids and provenance must agree across classes.
  NR_TRY(classes[0].validate());
  for (std::size_t k = 1; k < classes.size(); ++k) {
    NR_TRY(classes[k].validate());
    if (!data::grids_equal(classes[k].grids, classes[0].grids)) {
      return NrError::shape_mismatch(fmt::format("multiclass tables class {} grids differ from class 0", k));
    }
    if (!data::provenance_equal(classes[k].provenance, classes[0].provenance)) {
      return NrError::shape_mismatch(fmt::format("multiclass tables class {} provenance differ from class 0", k));
    }
  }
  return {};
}

}  // namespace norva::table_model
