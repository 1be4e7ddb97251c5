/*
 * Builds a reduced bank that holds only the effects whose support appears in a keep list, and
 * copies the shared fields unchanged.
 */
#include "core/prune/retain.hpp"

#include <algorithm>

namespace norva::prune {

explain::TableBank retain_tables(const explain::TableBank& bank, std::span<const explain::FeatureSet> keep) {
  // A linear search for each effect, so the cost is effects × keep entries.
  auto kept = [&](const explain::FeatureSet& u) { return std::find(keep.begin(), keep.end(), u) != keep.end(); };
  explain::TableBank out;
  out.f0 = bank.f0;
  for (const explain::EffectTable& t : bank.tables) {
    if (kept(t.u)) out.tables.push_back(t);
  }
  out.merged_grids = bank.merged_grids;
  out.w = bank.w;
  for (const explain::FactoredEffect& e : bank.factored) {
    if (kept(e.u)) out.factored.push_back(e);
  }
  return out;  // joint_total stays absent: the kept bank's variance must be measured again
}

}  // namespace norva::prune
