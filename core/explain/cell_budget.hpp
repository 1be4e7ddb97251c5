#pragma once
// The cell budget of one explanation: how large the decomposition may grow
// and what happens when it would grow larger. The table methods build it
// from their `overflow` argument; pruning always uses `Factored`.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error/error.hpp"

namespace norva::explain {

/// The largest cell count of one table: the explanation's per-table budget,
/// and the most cells a sparse tensor is ever laid out into densely.
inline constexpr std::uint64_t kMaxTableCells = 2'000'000;

/// What an explanation does when its tables would exceed the budget.
struct OverflowPolicy {
  enum class Tag : std::uint8_t {
    Error = 0,           ///< refuse the explanation
    SparseFallback = 1,  ///< hold every table sparse
    Factored = 2,        ///< tables for orders one and two only; higher orders as factored effects
  };
  Tag tag = Tag::Factored;
  /// SparseFallback only: the share of stored entries above which a sparse table is refused.
  double density_threshold = 0.0;

  static OverflowPolicy error() { return {Tag::Error, 0.0}; }
  static OverflowPolicy sparse_fallback(double density_threshold) { return {Tag::SparseFallback, density_threshold}; }
  static OverflowPolicy factored() { return {Tag::Factored, 0.0}; }
  friend bool operator==(const OverflowPolicy& a, const OverflowPolicy& b) {
    return a.tag == b.tag && (a.tag != Tag::SparseFallback || a.density_threshold == b.density_threshold);
  }
};

/// The cell budget handed unchanged through the explanation driver.
struct TableCellBudget {
  OverflowPolicy policy;
  std::uint64_t max_table_cells = 0;  ///< largest cell count of one table
  std::uint64_t max_bank_cells = 0;   ///< largest cell count of all planned tables together
  friend bool operator==(const TableCellBudget&, const TableCellBudget&) = default;
};

/// The `overflow` argument of the table methods, lowered but not trimmed:
/// None, "factored", "factor"; "error", "hard"; "sparse", "sparse_fallback".
/// The limits are fixed: density 0.05, 2000000 cells a table, 32000000 a bank.
Result<TableCellBudget> parse_table_budget(std::optional<std::string_view> text);

}  // namespace norva::explain
