/*
 * Implements the FeatureSet queries and helpers over the stored id span. Membership is a linear
 * search, and equality and three-way order compare the id lists element by element. Building a set
 * from raw ids sorts and de-duplicates them first.
 */
#include "core/explain/feature_set.hpp"

#include <algorithm>

namespace norva::explain {

FeatureSet::FeatureSet(std::span<const FeatureId> ids) : ids_(ids) {}

bool FeatureSet::contains(FeatureId id) const {
  const auto s = ids();
  return std::find(s.begin(), s.end(), id) != s.end();
}

bool operator==(const FeatureSet& a, const FeatureSet& b) {
  const auto x = a.ids();
  const auto y = b.ids();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

std::strong_ordering operator<=>(const FeatureSet& a, const FeatureSet& b) {
  const auto x = a.ids();
  const auto y = b.ids();
  return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
}

std::optional<std::size_t> highest_order(std::span<const FeatureSet> sets) {
  std::optional<std::size_t> out;
  // Each set raises the running maximum. An empty list never enters the loop and returns nothing,
  // while a list of only empty sets returns 0.
  for (const auto& s : sets) out = std::max(out.value_or(0), s.order());
  return out;
}

std::string id_list_text(const FeatureSet& set) {
  return fmt::format("[{}]", fmt::join(set.ids(), ", "));
}

FeatureSet feature_set_from_raw_ids(std::vector<std::uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<FeatureId> set;
  set.reserve(ids.size());
  for (const std::uint32_t id : ids) set.push_back(FeatureId{id});
  return FeatureSet(set);
}

}  // namespace norva::explain
