#pragma once
// The cell budget every pruning explanation uses: effects of order three and
// more held as factored effects, at most 2,000,000 cells a table and
// 32,000,000 a bank.

#include "core/explain/cell_budget.hpp"

namespace norva::prune {

inline explain::TableCellBudget pruning_cell_budget() {
  return {explain::OverflowPolicy::factored(), 2'000'000, 32'000'000};
}

}  // namespace norva::prune
