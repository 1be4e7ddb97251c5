/*
 * Checks the inputs of a fit before any work is done: the per-fit spec against the config, the
 * shape and contents of a binned matrix, and the length of every per-row slice.
 * validate_ensemble_fit_inputs runs the config, spec and matrix checks in that order and then the
 * row checks, so each error reports the first check that fails. The helpers in the anonymous
 * namespace hold the grid and bin rules for one column and the shared length-mismatch message.
 */
#include "core/engine/mod/fit_inputs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "core/data/grid.hpp"
#include "core/engine/mod/model.hpp"
#include "core/util/float.hpp"
#include "core/util/num_text.hpp"

namespace norva::engine {
namespace {

constexpr unsigned kMinDepth = 3;
constexpr unsigned kMaxOrder = 8;
// The ridge refit lays out a fixed number of leaf columns per tree, which
// holds every leaf of a depth-3 tree and no more.
constexpr unsigned kRefitMaxDepth = 3;
constexpr unsigned kRefitStride = 8;

// Only an outer-bag ensemble with cell_refit set counts; any other ensemble kind gives false.
bool has_cell_refit(const boosters::EnsembleSpec& ensemble) {
  const auto* bag = std::get_if<boosters::EnsembleSpec::OuterBag>(&ensemble.kind);
  return bag != nullptr && bag->cell_refit.has_value();
}

// A grid passes when its missing bin is 0, it has 1 to 255 bins, and n_bins equals borders + 2,
// except that a one-bin grid has no borders. For example, 3 borders need n_bins 5, and n_bins 2
// also has no borders. Borders must be finite and strictly ascending, which also refuses
// duplicates.
Status check_grid(std::size_t j, const data::BorderGrid& grid) {
  if (grid.missing_bin != 0) {
    return NrError::invalid_input(
        fmt::format("BinnedMatrix grid {} missing_bin must be 0, got {}", j, unsigned{grid.missing_bin}));
  }
  if (grid.n_bins < 1 || grid.n_bins > 255) {
    return NrError::invalid_input(
        fmt::format("BinnedMatrix grid {} n_bins must be in 1..=255, got {}", j, unsigned{grid.n_bins}));
  }
  const std::size_t n_borders = grid.borders.size();
  if (grid.n_bins == 1) {
    if (n_borders != 0) {
      return NrError::invalid_input(fmt::format("BinnedMatrix grid {} has n_bins=1 but {} borders", j, n_borders));
    }
  } else if (std::size_t{grid.n_bins} != n_borders + 2) {
    return NrError::invalid_input(fmt::format("BinnedMatrix grid {} n_bins {} != borders.len()+2 ({})", j,
                                              unsigned{grid.n_bins}, n_borders + 2));
  }
  for (std::size_t k = 0; k < n_borders; ++k) {
    if (!std::isfinite(grid.borders[k])) {
      return NrError::invalid_input(fmt::format("BinnedMatrix grid {} border {} must be finite", j, k));
    }
  }
  for (std::size_t k = 1; k < n_borders; ++k) {
    if (!(grid.borders[k - 1] < grid.borders[k])) {
      return NrError::invalid_input(fmt::format("BinnedMatrix grid {} borders must be strictly ascending", j));
    }
  }
  return {};
}

Status check_bins(std::size_t j, std::span<const std::uint8_t> column, unsigned n_bins) {
  // A branch-free maximum first (the common case passes), then the first
  // offending row for the message.
  std::uint8_t top = 0;
  for (const std::uint8_t b : column) top = std::max(top, b);
  // A maximum below n_bins means every bin fits. For example, n_bins 4 and bins {0, 3, 1} give top
  // 3 and pass. An empty column gives top 0 and passes.
  if (top < n_bins) return {};
  for (std::size_t r = 0; r < column.size(); ++r) {
    if (column[r] >= n_bins) {
      return NrError::invalid_input(fmt::format("BinnedMatrix column {} row {} bin {} outside grid n_bins {}", j, r,
                                                unsigned{column[r]}, n_bins));
    }
  }
  return {};
}

NrError length_mismatch(const char* name, std::size_t len, std::uint32_t n_rows) {
  return NrError::shape_mismatch(fmt::format("{} len {} != n_rows {}", name, len, n_rows));
}

}  // namespace

Status validate_fit_spec(const Config& config, const FitSpec& spec) {
  const InteractionPolicy& ip = spec.interaction;
  // This check comes first, so an out-of-range order or depth goes unreported while cell_refit
  // meets monotone constraints.
  if (!spec.monotone.empty() && has_cell_refit(config.booster.ensemble)) {
    return NrError::invalid_config("cell_refit is incompatible with monotone constraints");
  }
  const unsigned order = ip.max_order;
  const unsigned depth = ip.max_depth;
  if (order < 1 || order > kMaxOrder) {
    return NrError::invalid_config(fmt::format("interaction.max_order must be in 1..={}, got {}", kMaxOrder, order));
  }
  if (depth < kMinDepth || depth > kMaxDepth) {
    return NrError::invalid_config(
        fmt::format("interaction.max_depth must be in {}..={}, got {}", kMinDepth, kMaxDepth, depth));
  }
  if (order > depth) {
    return NrError::invalid_config(fmt::format(
        "interaction.max_order {} exceeds interaction.max_depth {}: an oblivious tree needs one level per distinct "
        "raw feature, so order {} is unreachable at depth {}",
        order, depth, order, depth));
  }
  // Example: max_depth 4 with a ridge refit gives 16 leaves, and the message names a growth of 16
  // / 8 = 2 times over the stride.
  if (depth > kRefitMaxDepth && config.booster.refit.has_value()) {
    const unsigned leaves = 1u << depth;
    return NrError::invalid_config(fmt::format(
        "ridge_refit_l2 is not supported with max_depth {} > {}: the fully-corrective refit assumes a fixed "
        "{}-leaf-column stride per tree (the design would grow {}x and be rank-deficient, since a depth-{} tree on "
        "k distinct raws realizes only prod(k_i) of its {} leaves). Set ridge_refit_l2=None or max_depth={}.",
        depth, kRefitMaxDepth, kRefitStride, leaves / kRefitStride, depth, leaves, kRefitMaxDepth));
  }
  // An empty group list is refused, unlike an absent one. Each group's order must lie between 1
  // and the max_order checked above.
  if (ip.groups) {
    if (ip.groups->empty()) return NrError::invalid_config("interaction groups must be non-empty when set");
    for (const explain::FeatureSet& g : *ip.groups) {
      if (g.order() == 0 || g.order() > order) {
        return NrError::invalid_config(
            fmt::format("interaction group order must be in 1..={}, got {}", order, g.order()));
      }
    }
  }
  if (!util::finite_nonneg(ip.table_budget_beta)) {
    return NrError::invalid_config(fmt::format("interaction.table_budget_beta must be finite and >= 0, got {}",
                                               util::num(ip.table_budget_beta)));
  }
  if (ip.table_budget_cells == 0) return NrError::invalid_config("interaction.table_budget_cells must be > 0");
  // The credibility floor's own checks run last, only after every interaction setting has passed.
  return spec.credibility.validate();
}

// Stops at the first failing column. Within a column, the length is checked before the grid and
// the grid before the bins, so bins are compared with an n_bins already known to lie in 1..255.
Status validate_binned_matrix(const data::BinnedMatrix& matrix) {
  const std::size_t n_cols = matrix.columns.size();
  if (matrix.grids.size() != n_cols) {
    return NrError::shape_mismatch(fmt::format("BinnedMatrix grids len {} != data len {}", matrix.grids.size(), n_cols));
  }
  if (matrix.provenance.size() != n_cols) {
    return NrError::shape_mismatch(
        fmt::format("BinnedMatrix provenance len {} != data len {}", matrix.provenance.size(), n_cols));
  }
  for (std::size_t j = 0; j < n_cols; ++j) {
    const std::vector<std::uint8_t>& column = matrix.columns[j];
    if (column.size() != matrix.n_rows) {
      return NrError::shape_mismatch(
          fmt::format("BinnedMatrix column {} len {} != n_rows {}", j, column.size(), matrix.n_rows));
    }
    NR_TRY(check_grid(j, matrix.grids[j]));
    NR_TRY(check_bins(j, column, matrix.grids[j].n_bins));
  }
  return {};
}

Status validate_ensemble_fit_inputs(const Config& config, const data::BinnedMatrix& matrix, std::size_t y_len,
                                    const FitSpec& spec) {
  NR_TRY(config.validate());
  NR_TRY(validate_fit_spec(config, spec));
  NR_TRY(validate_binned_matrix(matrix));
  const std::uint32_t n = matrix.n_rows;
  // The row count is checked only after the matrix passes, and every slice length is compared with
  // it. The weights' values are checked only once their length is right, while exposure gets only
  // a length check.
  if (n == 0) return NrError::invalid_input("fit requires at least one row");
  if (spec.fixed_holdout && spec.fixed_holdout->size() != n) {
    return length_mismatch("fixed_holdout", spec.fixed_holdout->size(), n);
  }
  if (spec.bag_groups && spec.bag_groups->size() != n) return length_mismatch("bag_groups", spec.bag_groups->size(), n);
  if (y_len != n) return length_mismatch("y", y_len, n);
  if (spec.weights) {
    if (spec.weights->size() != n) return length_mismatch("weight", spec.weights->size(), n);
    NR_TRY(data::check_sample_weights(*spec.weights));
  }
  if (spec.exposure && spec.exposure->size() != n) return length_mismatch("exposure", spec.exposure->size(), n);
  return {};
}

}  // namespace norva::engine
