/*
 * Turns the optional overflow text into a cell budget. No text means factored, and any other
 * spelling outside the accepted aliases is a config error. The per-table and per-bank limits are
 * fixed constants.
 */
#include "core/explain/cell_budget.hpp"

#include <fmt/format.h>

#include <string>

#include "core/util/text.hpp"

namespace norva::explain {

Result<TableCellBudget> parse_table_budget(std::optional<std::string_view> text) {
  constexpr double kDensityThreshold = 0.05;
  constexpr std::uint64_t kMaxBankCells = 32'000'000;
  // Only case is folded, so surrounding whitespace makes a name unrecognised.
  const std::string policy = text ? util::ascii_lower(*text) : std::string("factored");
  OverflowPolicy chosen;
  if (util::one_of(policy, {"factored", "factor"})) {
    chosen = OverflowPolicy::factored();
  } else if (util::one_of(policy, {"error", "hard"})) {
    chosen = OverflowPolicy::error();
  } else if (util::one_of(policy, {"sparse", "sparse_fallback"})) {
    chosen = OverflowPolicy::sparse_fallback(kDensityThreshold);
  } else {
    // The message echoes the lowered text, not the caller's original spelling.
    return NrError::invalid_config(fmt::format("overflow must be 'factored', 'error', or 'sparse', got `{}`", policy));
  }
  return TableCellBudget{chosen, kMaxTableCells, kMaxBankCells};
}

}  // namespace norva::explain
