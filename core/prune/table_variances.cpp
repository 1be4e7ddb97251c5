/*
 * Collects each support's stored variance into a map, summing when a support appears more than
 * once. The full-bank variant first explains the model into a bank, using the measure's row mass.
 */
#include "core/prune/table_variances.hpp"

#include <vector>

#include "core/explain/driver.hpp"
#include "core/prune/prune_budget.hpp"
#include "core/prune/row_mass.hpp"

namespace norva::prune {

VarianceMap table_variances(std::span<const explain::TableBank* const> banks) {
  VarianceMap out;
  for (const explain::TableBank* bank : banks) {
    // operator[] creates a missing entry at 0.0 before adding, so a support found in several banks
    // gets the total.
    for (const explain::EffectTable& t : bank->tables) out[t.u] += t.variance;
    for (const explain::FactoredEffect& e : bank->factored) out[e.u] += e.variance;
  }
  return out;
}

Result<VarianceMap> full_bank_table_variances(const engine::Model& model, const data::BinnedMatrix& rows,
                                              std::span<const float> weight,
                                              std::optional<std::span<const float>> offset,
                                              const explain::RefMeasure& measure) {
  const std::optional<std::vector<float>> mass = measure_mass(measure, weight, offset);
  std::optional<std::span<const float>> mass_view;
  // The span views the local vector, which outlives the explanation call below.
  if (mass) mass_view = std::span<const float>(*mass);
  NR_ASSIGN_OR_RETURN(const explain::TableBank bank,
                      explain::explain_bank_with_mass(model, rows, measure, pruning_cell_budget(), false, mass_view));
  const explain::TableBank* banks[] = {&bank};
  return table_variances(banks);
}

}  // namespace norva::prune
