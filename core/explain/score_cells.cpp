/*
 * Adds every table's value and then every factored effect's value at one row onto the bank's f0 in
 * f64, stopping at the first evaluation that fails.
 */
#include "core/explain/score_cells.hpp"

namespace norva::explain {

Result<double> score_cells(const TableBank& bank, std::span<const std::uint32_t> cells) {
  double value = bank.f0;
  for (const EffectTable& table : bank.tables) {
    NR_ASSIGN_OR_RETURN(const double v, table.eval(cells));
    value += v;
  }
  for (const FactoredEffect& effect : bank.factored) {
    NR_ASSIGN_OR_RETURN(const double v, effect.eval(cells));
    value += v;
  }
  return value;
}

}  // namespace norva::explain
