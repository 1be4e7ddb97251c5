/*
 * Restores purity in the tables that clipping changed. Every table whose support lies inside a
 * modified support is copied into a sub-bank sharing the merged grids and measure, and that
 * sub-bank is re-purified as a whole. The intercept it sheds is added to the bank's, and each
 * resulting table replaces the table with the same support or is appended. A replacement keeps its
 * old standard-error band only when its extents are unchanged.
 */
#include "core/monotone/repurify_modified.hpp"

#include <algorithm>
#include <vector>

#include "core/banding/repurify_bank.hpp"
#include "core/monotone/family.hpp"

namespace norva::monotone {

namespace {

// True when every id of `sub` is in `sup`; an empty `sub` is contained in anything.
bool contained_in(const explain::FeatureSet& sub, const explain::FeatureSet& sup) {
  for (const FeatureId f : sub.ids()) {
    if (!sup.contains(f)) return false;
  }
  return true;
}

}  // namespace

Status repurify_modified(explain::TableBank& bank, const std::set<std::uint64_t>& modified) {
  std::vector<explain::FeatureSet> supports;
  for (const std::uint64_t i : modified) {
    if (i >= bank.tables.size()) return repair_fault("modified table");
    supports.push_back(bank.tables[i].u);
  }
  explain::TableBank sub;
  sub.merged_grids = bank.merged_grids;
  sub.w = bank.w;
  // A table is kept if it lies inside any modified support, the modified tables themselves
  // included; bank order is preserved.
  for (const explain::EffectTable& t : bank.tables) {
    const bool keep = std::any_of(supports.begin(), supports.end(),
                                  [&](const explain::FeatureSet& s) { return contained_in(t.u, s); });
    if (keep) sub.tables.push_back(t);
  }
  NR_ASSIGN_OR_RETURN(explain::TableBank result, banding::repurify_bank_under_with(sub, bank.w, std::nullopt));

  // The sub-bank starts from a default intercept, so result.f0 is what re-purification moved out
  // of the tables.
  bank.f0 += result.f0;
  for (explain::EffectTable& t : result.tables) {
    // The old band applies only to the old cell layout, so it is dropped unless the extents match
    // below.
    t.se_band.reset();
    const auto it = std::find_if(bank.tables.begin(), bank.tables.end(),
                                 [&](const explain::EffectTable& b) { return b.u == t.u; });
    if (it == bank.tables.end()) {
      bank.tables.push_back(std::move(t));
      continue;
    }
    if (it->values.extents().size() == t.values.extents().size() &&
        std::equal(it->values.extents().begin(), it->values.extents().end(), t.values.extents().begin())) {
      t.se_band = std::move(it->se_band);
    }
    *it = std::move(t);
  }
  return ok_status();
}

}  // namespace norva::monotone
