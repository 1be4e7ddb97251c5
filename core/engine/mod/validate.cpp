// Model validation: every check in a fixed order, the first fault reported.
// A model that passes satisfies every record invariant, so the scorers index
// its grids, leaves and correction tables without further checks.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "core/engine/mod/model.hpp"
#include "core/util/num_text.hpp"

namespace norva::engine {
namespace {

// Checked before the consistency test below; since n_bins must also lie in 1..=255 and equal the
// border count plus 2, any grid that passes every check has at most 253 borders.
constexpr std::size_t kMaxBorders = 65533;

// Linear scan of the store: true as soon as one encoder matches both the raw feature and the
// encoding id. An empty store yields false, and duplicate entries do no harm.
bool has_encoder(const cat::CatEncoderStore& store, FeatureId raw, TsEncodingId id) {
  for (const cat::CatEncoder& e : store.encoders) {
    if (e.raw == raw && e.id == id) return true;
  }
  return false;
}

// Checks run in a fixed order (missing bin, bin count, border cap, count consistency, finiteness,
// ordering), and the first failure is returned with the grid's index g in the message.
Status validate_grid(std::size_t g, const data::BorderGrid& grid) {
  if (grid.missing_bin != 0) {
    return NrError::invalid_input(
        fmt::format("grid {} missing_bin must be 0, got {}", g, static_cast<unsigned>(grid.missing_bin)));
  }
  if (grid.n_bins < 1 || grid.n_bins > 255) {
    return NrError::invalid_input(fmt::format("grid {} n_bins must be in 1..=255, got {}", g, grid.n_bins));
  }
  const std::size_t nb = grid.borders.size();
  if (nb > kMaxBorders) return NrError::invalid_input(fmt::format("grid {} has too many borders", g));
  // A single-bin grid (only the missing bin) has no borders; every other grid
  // has its missing bin plus one bin more than borders. Two bins and no
  // borders is the grid of an all-missing column and is consistent.
  const bool single_bin = grid.n_bins == 1 && nb == 0;
  // Worked cases: 2 borders need n_bins 4 (missing bin 0 plus value bins 1..3); 0 borders pass
  // with n_bins 1 or 2; 0 borders with n_bins 3 fail.
  if (!single_bin && grid.n_bins != nb + 2) {
    return NrError::invalid_input(fmt::format("grid {} n_bins {} inconsistent with {} borders", g, grid.n_bins, nb));
  }
  for (std::size_t i = 0; i < nb; ++i) {
    // Runs before the ordering loop, so an infinite or NaN border is reported by its own position
    // instead of as an ordering fault.
    if (!std::isfinite(grid.borders[i])) {
      return NrError::invalid_input(fmt::format("grid {} border {} must be finite", g, i));
    }
  }
  for (std::size_t i = 1; i < nb; ++i) {
    // Written as !(a < b), so equal neighbours such as {1.0, 1.0} are rejected along with
    // descending ones.
    if (!(grid.borders[i - 1] < grid.borders[i])) {
      return NrError::invalid_input(fmt::format("grid {} borders must be strictly ascending", g));
    }
  }
  return {};
}

// Indexes m.grids by split axis, so it relies on Model::validate having already confirmed that
// grids and provenance have equal length; the message therefore names provenance although grids is
// the vector tested.
Status validate_tree(std::size_t t, const WeightedTree& wt, const Model& m) {
  if (!std::isfinite(wt.weight)) {
    return NrError::invalid_input(fmt::format("tree {} alpha must be finite, got {}", t, util::num(wt.weight)));
  }
  const ObliviousTree& tree = wt.tree;
  const unsigned depth = tree.depth;
  // A depth outside 1..=8, or a split count that differs from depth, is reported as the
  // FeatureBudget invariant rather than as a shape error.
  if (depth < 1 || depth > kMaxDepth || tree.splits.size() != depth) {
    return NrError::invariant(Invariant::FeatureBudget);
  }
  for (const Split& s : tree.splits) {
    if (s.axis >= m.grids.size()) {
      return NrError::shape_mismatch(fmt::format("tree {} split axis {} absent from provenance", t, s.axis));
    }
    const std::uint16_t n_bins = m.grids[s.axis].n_bins;
    // With n_bins 4 (bins 0..3), bin_le may be 0..3. At 3 every value bin takes bit 1; at 0 every
    // value bin takes bit 0. Bin 0 always follows missing_left.
    if (s.bin_le >= n_bins) {
      return NrError::invalid_input(fmt::format("tree {} split bin_le {} outside grid {} n_bins {}", t,
                                                static_cast<unsigned>(s.bin_le), s.axis, n_bins));
    }
  }
  // Axes that share a raw feature count once, so 3 splits on two axes derived from one raw feature
  // give distinct 1. All axes are already known to be in range here, so none are skipped.
  const std::size_t distinct = distinct_raw_count(tree.splits, m.provenance);
  if (distinct > kMaxDepth || distinct > depth) return NrError::invariant(Invariant::FeatureBudget);
  // Depth 2 needs 8 slots, of which only 4 are addressed; depth 5 needs exactly 32.
  const std::size_t slots = ObliviousTree::leaf_slots(depth);
  if (tree.leaves.size() != slots) {
    return NrError::shape_mismatch(
        fmt::format("tree {} at depth {} needs {} leaf slots, got {}", t, depth, slots, tree.leaves.size()));
  }
  // Spare slots beyond 2^depth are checked too: the packed scorer copies them.
  for (std::size_t i = 0; i < slots; ++i) {
    if (!std::isfinite(tree.leaves[i])) {
      return NrError::invalid_input(
          fmt::format("tree {} leaf {} must be finite, got {}", t, i, util::num(tree.leaves[i])));
    }
  }
  return {};
}

// Validates a table against the model's grids: order, per-axis vector lengths, ascending in-range
// axes, the cell of every bin, then the value count and finiteness.
Status validate_correction_table(std::size_t mi, const CorrectionTable& ct, const Model& m) {
  const std::size_t order = ct.axes.size();
  if (order < 1 || order > kMaxDepth) {
    return NrError::invalid_input(fmt::format("correction table {} order {} not in 1..={}", mi, order, kMaxDepth));
  }
  if (ct.shape.size() != order || ct.bin_to_cell.size() != order) {
    return NrError::shape_mismatch(fmt::format("correction table {}: axes {}, shape {}, bin_to_cell {}", mi, order,
                                               ct.shape.size(), ct.bin_to_cell.size()));
  }
  for (std::size_t k = 0; k < order; ++k) {
    const std::uint32_t axis = ct.axes[k];
    // Strict ordering also rejects a repeated axis, e.g. axes {2, 2}.
    if (k > 0 && axis <= ct.axes[k - 1]) {
      return NrError::invalid_input(fmt::format("correction table {} axes not strictly ascending", mi));
    }
    if (axis >= m.grids.size()) {
      return NrError::shape_mismatch(fmt::format("correction table {} axis {} absent from grids", mi, axis));
    }
    const std::vector<std::uint32_t>& cells = ct.bin_to_cell[k];
    const std::uint16_t n_bins = m.grids[axis].n_bins;
    // One entry per bin, including the missing bin 0, so a row that passed validate_binned_matrix
    // can index bin_to_cell by its raw bin without a range check.
    if (cells.size() != n_bins) {
      return NrError::shape_mismatch(fmt::format("correction table {} axis {} bin_to_cell len {} != n_bins {}", mi,
                                                 axis, cells.size(), n_bins));
    }
    for (std::uint32_t cell : cells) {
      if (cell >= ct.shape[k]) {
        return NrError::invalid_input(
            fmt::format("correction table {} axis {} cell {} >= shape {}", mi, axis, cell, ct.shape[k]));
      }
    }
  }
  // The value count is the product of the shape in u64, guarded against overflow. Shape {3, 4}
  // needs 12 values, and row-major order puts cell (a, b) at a × 4 + b. A shape entry of 0 cannot
  // reach this point, because every axis has at least one bin whose cell must be below it.
  std::uint64_t cells = 1;
  for (std::uint32_t s : ct.shape) {
    if (__builtin_mul_overflow(cells, static_cast<std::uint64_t>(s), &cells)) {
      return NrError::internal(fmt::format("correction table {} shape product overflow", mi));
    }
  }
  if (ct.values.size() != cells) {
    return NrError::shape_mismatch(
        fmt::format("correction table {} values len {} != cell count {}", mi, ct.values.size(), cells));
  }
  for (std::size_t i = 0; i < ct.values.size(); ++i) {
    if (!std::isfinite(ct.values[i])) {
      return NrError::invalid_input(
          fmt::format("correction table {} value {} must be finite, got {}", mi, i, util::num(ct.values[i])));
    }
  }
  return {};
}

}  // namespace

// The order matters: tree and table checks index grids by axis, so they run only after grids,
// provenance and schema lengths are known to agree.
Status Model::validate() const {
  const std::uint32_t required = required_schema_version();
  // For example, a model whose trees require version 3 but which claims version 2 fails here, as
  // does any claim above 7.
  if (schema_version > kMaxSchemaVersion || schema_version < required) {
    return NrError::serialization(fmt::format("model schema_version {} outside {}..={} for this model's contents",
                                              schema_version, required, kMaxSchemaVersion));
  }
  if (!std::isfinite(f0)) return NrError::invalid_input(fmt::format("model f0 must be finite, got {}", util::num(f0)));
  if (grids.size() != provenance.size()) {
    return NrError::shape_mismatch(
        fmt::format("model grids len {} != provenance len {}", grids.size(), provenance.size()));
  }
  if (schema.feature_names.size() != grids.size()) {
    return NrError::shape_mismatch(fmt::format("schema feature_names len {} != grid count {}",
                                               schema.feature_names.size(), grids.size()));
  }
  if (schema.feature_kinds.size() != grids.size()) {
    return NrError::shape_mismatch(fmt::format("schema feature_kinds len {} != grid count {}",
                                               schema.feature_kinds.size(), grids.size()));
  }
  // The objective recorded in the schema must use the same link that predict_binned applies
  // through inverse_link.
  if (schema.objective.link != link) {
    return NrError::invalid_input("schema objective link does not match model link");
  }
  for (std::size_t i = 0; i < provenance.size(); ++i) {
    const AxisKind& kind = provenance[i].kind;
    if (!(schema.feature_kinds[i] == kind)) {
      return NrError::shape_mismatch(
          fmt::format("schema feature_kinds[{}] {} != provenance kind {}", i, schema.feature_kinds[i], kind));
    }
    // Every CategoricalTS axis must have an encoder in the schema keyed by both its raw feature
    // and its encoding id.
    const bool categorical = kind.tag == AxisKind::Tag::CategoricalTS;
    if (categorical && !has_encoder(schema.cat_encoders, provenance[i].raw, kind.encoding)) {
      return NrError::invalid_input(fmt::format("categorical axis {} references missing encoder {}/{}", i,
                                                provenance[i].raw, kind.encoding));
    }
  }
  for (std::size_t g = 0; g < grids.size(); ++g) NR_TRY(validate_grid(g, grids[g]));
  for (std::size_t t = 0; t < trees.size(); ++t) NR_TRY(validate_tree(t, trees[t], *this));
  if (correction) {
    for (std::size_t mi = 0; mi < correction->tables.size(); ++mi) {
      NR_TRY(validate_correction_table(mi, correction->tables[mi], *this));
    }
  }
  return {};
}

// Class 0 is validated before the loop, so every later class is compared with a model already
// known to be valid.
Status MultiClassModel::validate() const {
  const std::uint32_t required = required_schema_version();
  if (schema_version > kMaxSchemaVersion || schema_version < required) {
    return NrError::serialization(fmt::format("multiclass schema_version {} outside {}..={} for this model's contents",
                                              schema_version, required, kMaxSchemaVersion));
  }
  if (classes.size() < 2) {
    return NrError::invalid_input(fmt::format("multiclass model must have >= 2 classes, got {}", classes.size()));
  }
  if (class_labels.size() != classes.size()) {
    return NrError::shape_mismatch(
        fmt::format("multiclass class_labels len {} != class count {}", class_labels.size(), classes.size()));
  }
  const Model& first = classes[0];
  NR_TRY(first.validate());
  for (std::size_t i = 1; i < classes.size(); ++i) {
    const Model& c = classes[i];
    NR_TRY(c.validate());
    // Because every class shares class 0's grids and provenance, predict_raw checks the matrix
    // against class 0 alone.
    if (!data::grids_equal(c.grids, first.grids)) {
      return NrError::shape_mismatch(fmt::format("multiclass class {} grids differ from class 0", i));
    }
    if (!data::provenance_equal(c.provenance, first.provenance)) {
      return NrError::shape_mismatch(fmt::format("multiclass class {} provenance differ from class 0", i));
    }
  }
  return {};
}

// Checks column count, the matrix's own grids and provenance against the model's, then each
// column's length and bins. A matrix that passes lets the scorers read any row without bounds
// checks.
Status Model::validate_binned_matrix(const data::BinnedMatrix& matrix) const {
  if (matrix.columns.size() != grids.size()) {
    return NrError::shape_mismatch(
        fmt::format("matrix has {} columns, model has {} features", matrix.columns.size(), grids.size()));
  }
  // The matrix must carry one grid per column in addition to grids equal to the model's.
  if (matrix.grids.size() != matrix.columns.size() || !data::grids_equal(matrix.grids, grids)) {
    return NrError::shape_mismatch("matrix grids do not match model grids");
  }
  if (!data::provenance_equal(matrix.provenance, provenance)) {
    return NrError::shape_mismatch("matrix provenance does not match model provenance");
  }
  const std::size_t n_rows = matrix.n_rows;
  for (std::size_t j = 0; j < matrix.columns.size(); ++j) {
    const std::vector<std::uint8_t>& col = matrix.columns[j];
    if (col.size() != n_rows) {
      return NrError::shape_mismatch(fmt::format("column {} len {} != n_rows {}", j, col.size(), n_rows));
    }
    // Cannot trigger after the column count check above; it keeps the grids[j] access below
    // guarded on its own.
    if (j >= grids.size()) return NrError::internal("model grid disappeared during score validation");
    const std::uint16_t n_bins = grids[j].n_bins;
    // Fast scan for the common all-valid column; locate the row only on failure.
    std::uint8_t max_bin = 0;
    // Example: with n_bins 4, column {0, 3, 5} has max 5 ≥ 4, so the row scan reports row 2, bin
    // 5. An empty column leaves max 0, which passes because a valid grid has at least 1 bin.
    for (std::uint8_t b : col) max_bin = b > max_bin ? b : max_bin;
    if (max_bin < n_bins) continue;
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (col[r] >= n_bins) {
        return NrError::invalid_input(fmt::format("column {} row {} bin {} outside grid n_bins {}", j, r,
                                                  static_cast<unsigned>(col[r]), n_bins));
      }
    }
  }
  return {};
}

}  // namespace norva::engine
