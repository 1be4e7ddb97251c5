#pragma once
// The families of monotone repair and the measurement of their steps.
//
// A constrained raw feature with merged grid of n cells has n - 2 steps; step
// k joins merged cells k + 1 and k + 2 (the missing cell 0 never takes part)
// and is oriented by the constraint's sign s:
//
//   step k of v = s × (v(k + 2) - v(k + 1))      admissible when >= 0
//
// A line of a dense table is the set of its cells that differ only along the
// constrained axis, named by its base (the flat index of its cell at
// coordinate 0 there); lines ascend by base, first partner slowest.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/data/ids.hpp"
#include "core/error/error.hpp"
#include "core/explain/axis_id.hpp"
#include "core/explain/effect_table.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::monotone {

/// One monotone constraint.
struct MonotoneSign {
  FeatureId feature{};
  bool increasing = true;
};

/// One constrained feature of one bank: its main effect and every member of
/// order >= 2 that holds it.
struct Family {
  std::vector<std::uint64_t> interactions;  // dense tables, ascending bank order
  std::vector<std::uint64_t> factored;      // factored effects, ascending
  double sign = 1.0;
  std::uint64_t main = 0;
  std::uint64_t n_steps = 0;
  FeatureId feature{};
  bool increasing = true;
};

/// The measured steps of one interaction member.
struct Steps {
  std::vector<FeatureId> partners;                       // the member's other axes, in axis order
  std::vector<std::vector<std::uint64_t>> partner_maps;  // per partner: merged cell -> member coordinate
  std::vector<std::uint64_t> partner_dims;               // per partner: the member's extent
  std::vector<double> floor;                             // per step: smallest step (0.0 when none finite)
  std::optional<std::vector<double>> steps;              // step-major k × L + line; absent in bound mode
  std::uint64_t eval_cost = 1;
};

/// The internal error "monotone repair: {label}".
NrError repair_fault(std::string_view label);

/// Row-major strides over `extents`, saturating at the largest u64.
std::vector<std::uint64_t> row_major_strides(std::span<const std::uint64_t> extents);

/// A tensor's extents widened to u64.
std::vector<std::uint64_t> extents_u64(const explain::Tensor& t);

/// The bases of all lines of a tensor of `shape` along `axis`, ascending.
Result<std::vector<std::uint64_t>> line_bases(std::span<const std::uint64_t> shape, std::uint64_t axis);

/// For each merged cell 0..n-1 of the axis's raw feature, the axis coordinate
/// that holds it.
Result<std::vector<std::uint64_t>> coord_map(const explain::AxisId& axis, std::uint64_t n);

/// The family's oriented steps of its main-effect table.
Result<std::vector<double>> main_steps(const explain::EffectTable& main, const Family& family);

/// One Steps per member: the dense tables in `interactions` order, then the
/// factored effects in `factored` order.
Result<std::vector<Steps>> family_steps(const Family& family, const explain::TableBank& bank);

}  // namespace norva::monotone
