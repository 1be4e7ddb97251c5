/*
 * Turns raw rows into the per-row terms of a categorical target, pools light labels into a rare
 * bucket, interns labels into dense ids, and computes the full-data base rate.
 * categorical_row_terms validates the rows and picks a target-specific loop once. pool_and_intern
 * sums each label's weight from those terms, marks labels below min_data_per_group as rare, and
 * renumbers the labels into pooled ids. collapse_rare_levels expands those ids back to one label
 * per row. categorical_base_from_terms divides the summed numerators of the terms by their summed
 * denominators.
 */
#include "core/cat/levels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/num_text.hpp"

namespace norva::cat {

namespace {

// Ids are u32, so up to 2^32 distinct levels, with ids from 0 through the u32 max, are allowed.
constexpr std::size_t kMaxLevels = std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1;

// One row loop per target so the per-row work carries no switch.
template <CatTarget::Tag kTag>
Status fill_terms(std::span<const float> y, std::optional<std::span<const float>> weights,
                  std::optional<std::span<const float>> exposure, std::uint32_t class_id, std::size_t rows,
                  std::vector<CatRowTerm>& out) {
  // ClassFreq compares each y with the class id as a double, so y = 2.0 matches class 2 and y =
  // 2.5 matches no class.
  const double class_value = static_cast<double>(class_id);
  for (std::size_t i = 0; i < rows; ++i) {
    const float yi = y[i];
    const float wi = weights ? (*weights)[i] : 1.0f;
    // Weights must be finite and non-negative. A zero weight is allowed and adds nothing to either
    // sum.
    if (!std::isfinite(yi) || !std::isfinite(wi) || wi < 0.0f) {
      return NrError::invalid_input(
          fmt::format("invalid categorical row {}: y={}, weight={}", i, util::num(yi), util::num(wi)));
    }
    float ei = 1.0f;
    if (exposure) {
      ei = (*exposure)[i];
      // Exposure is checked whenever it is given, even for LogMean, which does not use it.
      if (!std::isfinite(ei) || !(ei > 0.0f)) {
        return NrError::invalid_input(
            fmt::format("categorical exposure[{}] must be finite and > 0, got {}", i, util::num(ei)));
      }
    }
    const double w = static_cast<double>(wi);
    const double e = static_cast<double>(ei);
    if constexpr (kTag == CatTarget::Tag::Mean) {
      // For Mean, the numerator is w·y and the denominator is w·e, so the statistic is a rate per
      // unit of exposure.
      out.push_back({w * static_cast<double>(yi), w * e});
    } else if constexpr (kTag == CatTarget::Tag::LogMean) {
      if (!(yi > 0.0f)) return log_mean_target_error(i, yi);
      // LogMean needs y > 0 for the logarithm, and its denominator is the plain weight.
      out.push_back({w * std::log(static_cast<double>(yi)), w});
    } else if constexpr (kTag == CatTarget::Tag::ClassFreq) {
      // For ClassFreq, the numerator is the full weight when the row is of the class and 0
      // otherwise.
      out.push_back({static_cast<double>(yi) == class_value ? w : 0.0, w * e});
    } else {
      return NrError::internal("categorical_row_terms called with target-free CatTarget::Count");
    }
  }
  return {};
}

using TermsKernel = Status (*)(std::span<const float>, std::optional<std::span<const float>>,
                               std::optional<std::span<const float>>, std::uint32_t, std::size_t,
                               std::vector<CatRowTerm>&);

// The target's row loop, chosen once before the rows.
TermsKernel terms_kernel(CatTarget::Tag tag) {
  // The switch runs once per call, not once per row.
  switch (tag) {
    case CatTarget::Tag::Mean: return &fill_terms<CatTarget::Tag::Mean>;
    case CatTarget::Tag::LogMean: return &fill_terms<CatTarget::Tag::LogMean>;
    case CatTarget::Tag::ClassFreq: return &fill_terms<CatTarget::Tag::ClassFreq>;
    case CatTarget::Tag::Count: break;
  }
  // Count is target-free: its kernel refuses the first row as an internal fault.
  return &fill_terms<CatTarget::Tag::Count>;
}

const char* denominator_name(CatTarget::Tag tag) {
  switch (tag) {
    case CatTarget::Tag::Mean: return "categorical base rate denominator Σw·e";
    case CatTarget::Tag::LogMean: return "categorical log-mean denominator Σw";
    case CatTarget::Tag::Count: return "categorical count channel denominator Σw";
    case CatTarget::Tag::ClassFreq: return "categorical class-frequency denominator Σw·e";
  }
  return "";
}

}  // namespace

NrError log_mean_target_error(std::size_t row, float y) {
  return NrError::invalid_input(fmt::format("cat_target='log_mean' requires y[{}] > 0, got {}", row, util::num(y)));
}

Result<std::vector<CatRowTerm>> categorical_row_terms(std::span<const float> y,
                                                      std::optional<std::span<const float>> weights,
                                                      std::optional<std::span<const float>> exposure,
                                                      CatTarget target) {
  const std::size_t n = y.size();
  // Exposure must match y exactly, but weights may be shorter: only the first min(y, weights) rows
  // get terms.
  if (exposure && exposure->size() != n) {
    return NrError::shape_mismatch(fmt::format("categorical fit: y={}, exposure={}", n, exposure->size()));
  }
  const std::size_t rows = weights ? std::min(n, weights->size()) : n;
  std::vector<CatRowTerm> out;
  // Reserving up front turns an allocation failure into a returned error before the loop starts.
  NR_TRY(util::try_reserve(out, rows, "categorical row terms"));
  NR_TRY(terms_kernel(target.tag)(y, weights, exposure, target.class_id, rows, out));
  return out;
}

namespace detail {

std::vector<std::uint32_t> levels_by_label(std::span<const std::string_view> labels) {
  std::vector<std::uint32_t> order(labels.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  // Label indices are sorted by label bytes, so rare_members below comes out in label order.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return labels[a] < labels[b]; });
  return order;
}

Result<PooledLevels> pool_and_intern(std::span<const std::string_view> labels, std::span<const CatRowTerm> terms,
                                     float min_data_per_group) {
  // Intern the raw labels: one hash lookup per row, no copy. Raw ids follow
  // first appearance.
  NR_ASSIGN_OR_RETURN(InternedLevels raw, intern_levels(labels));
  const std::size_t n_raw = raw.labels.size();

  // Per-label totals, each summed in row order.
  const std::size_t rows = std::min(labels.size(), terms.size());
  NR_ASSIGN_OR_RETURN(std::vector<double> total, util::try_alloc<double>(n_raw, "categorical label totals"));
  NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> counted,
                      util::try_alloc<std::uint8_t>(n_raw, "categorical label totals"));
  // Labels that first appear past the last term are not counted and get neither a member entry nor
  // a rare flag.
  for (std::size_t i = 0; i < rows; ++i) {
    total[raw.ids[i]] += terms[i].w;
    counted[raw.ids[i]] = 1;
  }

  // Pooling runs only for a positive threshold; 0, a negative value or NaN turns it off.
  const bool pooling = min_data_per_group > 0.0f;
  const std::string_view sentinel(kRareLabel);
  NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> rare, util::try_alloc<std::uint8_t>(n_raw, "categorical rare flags"));
  PooledLevels out;
  if (pooling) {
    for (std::string_view label : raw.labels) {
      // When pooling, a real label equal to the sentinel would merge with the rare bucket, so it
      // is refused.
      if (label == sentinel) {
        return NrError::invalid_input(fmt::format("categorical label `{}` is reserved for rare buckets", sentinel));
      }
    }
  }
  std::vector<std::string> rare_members;
  const double threshold = static_cast<double>(min_data_per_group);
  for (std::uint32_t r : levels_by_label(raw.labels)) {
    if (!counted[r]) continue;
    const std::string_view label = raw.labels[r];
    // Written as !(total >= threshold) so a NaN total also counts as rare. A label whose weight
    // exactly meets the threshold stays a level of its own.
    if (pooling && !(total[r] >= threshold)) {
      rare[r] = 1;
      rare_members.emplace_back(label);
    } else {
      out.members.emplace(std::string(label), std::vector<std::string>{std::string(label)});
    }
  }
  // The rare bucket is listed only if some label was pooled.
  if (!rare_members.empty()) out.members.emplace(std::string(sentinel), std::move(rare_members));

  // Pooled ids: walking raw ids in first-appearance order and numbering each
  // pooled label when first met reproduces first appearance of the pooled
  // labels in the rows.
  constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> pooled_of_raw(n_raw, kUnset);
  std::uint32_t rare_id = kUnset;
  for (std::size_t r = 0; r < n_raw; ++r) {
    // For example, raw labels b, x, a, y in order of appearance, with x and y rare, give pooled
    // labels b, the sentinel and a, with ids 0, 1, 2, 1.
    if (rare[r]) {
      if (rare_id == kUnset) {
        rare_id = static_cast<std::uint32_t>(out.levels.labels.size());
        out.levels.labels.push_back(sentinel);
      }
      pooled_of_raw[r] = rare_id;
    } else {
      pooled_of_raw[r] = static_cast<std::uint32_t>(out.levels.labels.size());
      out.levels.labels.push_back(raw.labels[r]);
    }
  }
  // Row ids are rewritten in place from raw ids to pooled ids.
  for (std::uint32_t& id : raw.ids) id = pooled_of_raw[id];
  out.levels.ids = std::move(raw.ids);
  return out;
}

}  // namespace detail

Result<PooledLabels> collapse_rare_levels(std::span<const std::string_view> labels,
                                          std::span<const CatRowTerm> terms, float min_data_per_group) {
  NR_ASSIGN_OR_RETURN(detail::PooledLevels pooled, detail::pool_and_intern(labels, terms, min_data_per_group));
  PooledLabels out;
  NR_TRY(util::try_reserve(out.labels, labels.size(), "pooled labels"));
  // One pooled label per row, in row order.
  for (std::uint32_t id : pooled.levels.ids) out.labels.push_back(pooled.levels.labels[id]);
  out.members = std::move(pooled.members);
  return out;
}

Result<InternedLevels> intern_levels(std::span<const std::string_view> pooled) {
  InternedLevels out;
  NR_ASSIGN_OR_RETURN(out.ids, util::try_alloc<std::uint32_t>(pooled.size(), "categorical level ids"));
  std::unordered_map<std::string_view, std::uint32_t> index;
  // Ids follow first appearance: the first distinct label gets 0, the next new one 1, and so on.
  for (std::size_t i = 0; i < pooled.size(); ++i) {
    auto it = index.find(pooled[i]);
    if (it == index.end()) {
      const std::size_t next = out.labels.size();
      // The limit is checked before the cast so an id never wraps.
      if (next >= kMaxLevels) {
        return NrError::invalid_input("categorical fit supports at most u32::MAX distinct levels");
      }
      it = index.emplace(pooled[i], static_cast<std::uint32_t>(next)).first;
      out.labels.push_back(pooled[i]);
    }
    out.ids[i] = it->second;
  }
  return out;
}

Result<float> categorical_base_from_terms(std::span<const CatRowTerm> terms, CatTarget target) {
  double sum_wy = 0.0;
  double sum_w = 0.0;
  for (const CatRowTerm& t : terms) {
    sum_wy += t.wy;
    sum_w += t.w;
  }
  // Written as !(sum_w > 0) so a zero, negative or NaN total is rejected. The message names the
  // target's denominator.
  if (!(sum_w > 0.0)) return NrError::invalid_input(fmt::format("{} must be > 0", denominator_name(target.tag)));
  // For example, Mean rows (y=2, w=1, e=1) and (y=4, w=1, e=3) give (2 + 4) / (1 + 3) = 1.5.
  const double q = sum_wy / sum_w;
  // The ratio is computed in double and must fit f32 before the cast.
  if (!util::fits_f32(q)) {
    return NrError::invalid_input(
        fmt::format("categorical base target statistic is not representable as f32: {}", util::num(q)));
  }
  return static_cast<float>(q);
}

}  // namespace norva::cat
