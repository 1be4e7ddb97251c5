#pragma once
// The shared front of every categorical channel fit: per-row target terms,
// rare-level pooling, level interning and the channel prior.
//
// Labels are handled as views: a pooled label points into the caller's
// label or at the rare sentinel, so no step copies a label per row. Labels
// order by their raw bytes (std::string / std::string_view comparison).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cat/types.hpp"
#include "core/error/error.hpp"

namespace norva::cat {

/// One row's contribution to a level's numerator (wy) and denominator (w).
struct CatRowTerm {
  double wy = 0.0;
  double w = 0.0;
};

/// Pooled label → the raw labels it stands for (ascending bytes for the rare level).
using MemberMap = std::map<std::string, std::vector<std::string>, std::less<>>;

/// The pooled label of every row, and the member map.
struct PooledLabels {
  std::vector<std::string_view> labels;
  MemberMap members;
};

/// Level id per row, and the distinct labels in order of first appearance.
struct InternedLevels {
  std::vector<std::uint32_t> ids;
  std::vector<std::string_view> labels;
};

/// Invalid input "cat_target='log_mean' requires y[{row}] > 0, got {y}".
NrError log_mean_target_error(std::size_t row, float y);

/// Per-row terms of a target channel; weights and exposure default to 1.
Result<std::vector<CatRowTerm>> categorical_row_terms(std::span<const float> y,
                                                      std::optional<std::span<const float>> weights,
                                                      std::optional<std::span<const float>> exposure,
                                                      CatTarget target);

/// Pools labels whose total weight is below `min_data_per_group` (> 0) into
/// the rare level; the views borrow `labels` and the sentinel.
Result<PooledLabels> collapse_rare_levels(std::span<const std::string_view> labels,
                                          std::span<const CatRowTerm> terms, float min_data_per_group);

/// Ids in order of first appearance; the views borrow `pooled`.
Result<InternedLevels> intern_levels(std::span<const std::string_view> pooled);

/// The channel prior: sum wy / sum w over all rows, as f32.
Result<float> categorical_base_from_terms(std::span<const CatRowTerm> terms, CatTarget target);

namespace detail {

/// Pooling and interning in one hash pass over the rows: the same ids and
/// level order as intern_levels(collapse_rare_levels(...).labels).
struct PooledLevels {
  InternedLevels levels;
  MemberMap members;
};
Result<PooledLevels> pool_and_intern(std::span<const std::string_view> labels, std::span<const CatRowTerm> terms,
                                     float min_data_per_group);

/// Level indices ordered by label bytes.
std::vector<std::uint32_t> levels_by_label(std::span<const std::string_view> labels);

}  // namespace detail
}  // namespace norva::cat
