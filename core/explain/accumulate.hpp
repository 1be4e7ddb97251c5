#pragma once
// Raw accumulation of tree leaves: every tree adds weight × leaf, cell by
// cell, into the raw table of its support.
//
// Planned supports get their (dense or sparse) table before any tree is
// added; any other support gets one on demand under the budget. Under
// `Factored`, supports of order three or more are never accumulated: they
// are collected as factored supports for the shedding step.
//
// Each cell ends as the sum, over the trees with exactly that support in
// tree order, of f64(leaf) × f64(weight), added one tree at a time. A dense
// table is filled by the dense walk:
//
//   mask[j][x]  bits of the levels that split feature j, at merged cell x
//   leaf(cell)  = OR over j of mask[j][cell_j]
//
// sweeping blocks of the last axis with the OR of the leading axes fixed.
// The tuple walk (sparse tables) visits the same cells in the same order and
// adds the same values, one leaf lookup per cell.

#include <set>
#include <span>
#include <utility>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/allocation_plan.hpp"
#include "core/explain/cell_budget.hpp"
#include "core/explain/merged_grids.hpp"
#include "core/explain/raw_bank.hpp"

namespace norva::explain {

struct Accumulation {
  RawBank bank;
  std::set<FeatureSet> factored;  // supports of order 3..8 left to the shedding step
};

/// Accumulates every tree of `model` into raw tables; `tree_supports` holds
/// one support per tree and `plan` the tables to create up front.
Result<Accumulation> accumulate_with_plan(const engine::Model& model, const MergedGrids& merged,
                                          const TableCellBudget& budget, std::span<const FeatureSet> tree_supports,
                                          const AllocationPlan& plan);

}  // namespace norva::explain
