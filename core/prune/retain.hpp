#pragma once
// Cutting a bank down to a keep-set. Nothing is re-purified, re-centred or
// re-measured: the removed effects' mass is simply gone, and callers
// re-anchor or rebalance afterwards where they need to.

#include <span>

#include "core/explain/feature_set.hpp"
#include "core/explain/table_bank.hpp"

namespace norva::prune {

/// A new bank with the effect tables and factored effects whose support is
/// in `keep` (exact match; bank order kept), the same f0, merged grids and
/// reference measure, and no joint total. Entries that match nothing are
/// ignored; a repeated entry keeps its effect once.
explain::TableBank retain_tables(const explain::TableBank& bank, std::span<const explain::FeatureSet> keep);

}  // namespace norva::prune
