#pragma once
// The support of an effect: a list of raw feature ids with inline room for
// eight (a tree's support never exceeds eight, so sets of trees never touch
// the heap). Producers keep the ids strictly ascending; the type copies what
// it is given.
//
// Order: lexicographic on the ids as u32, a proper prefix first:
//     {1} < {1,2} < {1,3} < {2} < {2,5,9}
// Every ordered container keyed by FeatureSet iterates in this order.

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "core/data/ids.hpp"
#include "core/util/small_vec.hpp"

namespace norva::explain {

class FeatureSet {
 public:
  static constexpr std::size_t kInline = 8;

  FeatureSet() = default;
  /// Copies the ids as given: no sorting, no de-duplication.
  explicit FeatureSet(std::span<const FeatureId> ids);
  FeatureSet(std::initializer_list<FeatureId> ids) : FeatureSet(std::span<const FeatureId>(ids.begin(), ids.size())) {}

  /// The number of ids.
  std::size_t order() const { return ids_.size(); }
  std::span<const FeatureId> ids() const { return ids_.view(); }
  /// True when `id` is one of the ids.
  bool contains(FeatureId id) const;

  friend bool operator==(const FeatureSet& a, const FeatureSet& b);
  friend std::strong_ordering operator<=>(const FeatureSet& a, const FeatureSet& b);

 private:
  util::SmallVec<FeatureId, kInline> ids_;
};

/// The largest order among `sets`, or nothing for an empty list.
std::optional<std::size_t> highest_order(std::span<const FeatureSet> sets);

/// The id list alone: "[FeatureId(0), FeatureId(3)]".
std::string id_list_text(const FeatureSet& set);

/// The set of raw ids given in any order, repeats dropped; never fails.
FeatureSet feature_set_from_raw_ids(std::vector<std::uint32_t> ids);

}  // namespace norva::explain

/// Debug form: "FeatureSet([FeatureId(0), FeatureId(3)])", "FeatureSet([])".
template <>
struct fmt::formatter<norva::explain::FeatureSet> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(const norva::explain::FeatureSet& s, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "FeatureSet({})", norva::explain::id_list_text(s));
  }
};
