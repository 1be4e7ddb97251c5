/*
 * Smooths a bank's factored effects one at a time, in bank order. For each effect,
 * smooth_high_order validates the shape, finds the smoothable numeric axes, checks their weights
 * and counts the boxes and mask entries smoothing would add. Only an effect within the per-effect
 * cap and the call-wide budgets is rebuilt by smoothed, and its coefficients and new variance must
 * then be finite. The budgets shrink only for effects that are actually smoothed.
 */
#include "core/explain/high_order_smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace norva::explain {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// On overflow the sum clamps to the u64 maximum, so an overflowing growth count compares as huge
// instead of wrapping to a small value.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

HighOrderSmoothingReport report_for(const FactoredEffect& e, std::size_t idx, double alpha) {
  HighOrderSmoothingReport r;
  for (const FeatureId f : e.u.ids()) r.features.push_back(f.value);
  r.factored_idx = idx;
  r.alpha = alpha;
  r.boxes_before = e.boxes.size();
  r.boxes_after = e.boxes.size();
  return r;
}

bool is_boundary(const FactoredBox& box, std::size_t j, std::size_t t) { return box.low[j][t] != box.low[j][t + 1]; }

Status check_weights(const FactoredEffect& e) {
  const std::size_t n = std::min(e.axes.size(), e.per_axis_w.size());
  for (std::size_t j = 0; j < n; ++j) {
    const std::vector<double>& w = e.per_axis_w[j];
    // Each listed axis needs one weight per cell, every weight finite and positive, summing to 1
    // within 1e-10. For example, {0.5, 0.5, 0.0} fails on the zero.
    bool ok = !w.empty() && w.size() == e.axes[j].cells;
    double sum = 0.0;
    for (const double x : w) {
      if (!(std::isfinite(x) && x > 0.0)) ok = false;
      sum += x;
    }
    if (!ok || !(std::fabs(sum - 1.0) <= 1e-10)) {
      return NrError::invalid_input("higher-order smoothing requires normalized positive product weights");
    }
  }
  return {};
}

// Boxes and mask entries smoothing would add to the effect (saturating).
struct Growth {
  std::uint64_t boxes = 0;
  std::uint64_t expansion = 0;
};

Growth count_growth(const FactoredEffect& e, std::span<const std::size_t> numeric) {
  Growth g;
  for (const FactoredBox& box : e.boxes) {
    // Each new box copies every mask of its source box, so one boundary adds two boxes and twice
    // the source's total mask length. Masks of lengths 4, 4 and 5 add 26 entries.
    std::uint64_t mask_len = 0;
    for (const auto& m : box.low) mask_len = sat_add(mask_len, m.size());
    const std::uint64_t per_boundary = sat_add(mask_len, mask_len);
    for (const std::size_t j : numeric) {
      // t runs over the finite cells 1 .. cells-2, so t+1 is finite too and cell 0 is never
      // compared. With 5 cells, t is 1, 2 and 3.
      for (std::size_t t = 1; t + 2 <= e.axes[j].cells; ++t) {
        if (!is_boundary(box, j, t)) continue;
        g.boxes = sat_add(g.boxes, 2);
        g.expansion = sat_add(g.expansion, per_boundary);
      }
    }
  }
  return g;
}

// The boxes of `e` followed by the two new boxes of every boundary.
FactoredEffect smoothed(const FactoredEffect& e, std::span<const std::size_t> numeric, double alpha) {
  FactoredEffect out = e;
  // alpha is split evenly over the smoothable axes: alpha 0.6 over three numeric axes gives a =
  // 0.2.
  const double a = alpha / static_cast<double>(numeric.size());
  for (const FactoredBox& box : e.boxes) {
    for (const std::size_t j : numeric) {
      const std::vector<double>& w = e.per_axis_w[j];
      const std::size_t bit = std::size_t{1} << j;
      for (std::size_t t = 1; t + 2 <= e.axes[j].cells; ++t) {
        if (!is_boundary(box, j, t)) continue;
        const double w_t = w[t], w_t1 = w[t + 1];
        // h is half the smaller neighbour weight, so weights 0.2 and 0.4 give h = 0.1.
        const double h = 0.5 * std::min(w_t, w_t1);
        FactoredBox b1{std::vector<double>(box.p.size(), 0.0), box.low};
        FactoredBox b2{std::vector<double>(box.p.size(), 0.0), box.low};
        b1.low[j].assign(box.low[j].size(), false);
        b2.low[j].assign(box.low[j].size(), false);
        b1.low[j][t] = true;
        b2.low[j][t + 1] = true;
        for (std::size_t q = 0; q < box.p.size(); ++q) {
          if (q & bit) continue;
          const std::size_t qs = q | bit;
          // q_t and q_t1 are the source corners read at cells t and t+1 for the same sides q on
          // the other axes, so d is the jump across the boundary.
          const std::size_t q_t = box.low[j][t] ? qs : q;
          const std::size_t q_t1 = box.low[j][t + 1] ? qs : q;
          const double d = box.p[q_t1] - box.p[q_t];
          // B1 reads corner qs only at cell t. Its weighted sum along j is therefore w_t·a·d·h/w_t
          // minus a·h·d times the weight total, which is zero for normalized weights. B2 is built
          // the same way at t+1 with the opposite sign.
          b1.p[q] = -a * h * d;
          b1.p[qs] = a * d * h / w_t - a * h * d;
          b2.p[q] = a * h * d;
          b2.p[qs] = -a * d * h / w_t1 + a * h * d;
        }
        // Each pair is computed from the unmodified source box and appended after every original
        // box, in source-box, axis and boundary order.
        out.boxes.push_back(std::move(b1));
        out.boxes.push_back(std::move(b2));
      }
    }
  }
  return out;
}

}  // namespace

std::vector<std::size_t> smoothable_axes(std::span<const AxisId> axes, std::span<const std::uint32_t> features) {
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < axes.size(); ++j) {
    const bool listed = std::find(features.begin(), features.end(), axes[j].raw) != features.end();
    if (listed && axes[j].cells >= 3) out.push_back(j);
  }
  return out;
}

Result<SmoothedBank> smooth_high_order(const TableBank& bank, std::span<const std::uint32_t> numeric_features,
                                       std::uint64_t max_boxes_per_effect, std::uint64_t box_budget, double alpha,
                                       std::uint64_t expansion_budget) {
  if (!(std::isfinite(alpha) && alpha >= 0.0 && alpha <= 1.0)) {
    return NrError::invalid_input("higher-order smoothing alpha must be finite and in [0,1]");
  }
  SmoothedBank out{bank, {}};
  if (alpha == 0.0) return out;
  if (bank.w.tag == RefMeasure::Tag::Joint) {
    return NrError::invalid_input("higher-order smoothing requires a product reference measure");
  }
  std::uint64_t boxes_left = box_budget;
  std::uint64_t expansion_left = expansion_budget;
  for (std::size_t i = 0; i < bank.factored.size(); ++i) {
    const FactoredEffect& e = bank.factored[i];
    if (e.u.order() < kMinFactoredOrder || e.u.order() > kMaxFactoredOrder) {
      return NrError::invalid_input("higher-order smoothing expects factored order 3 through 8");
    }
    NR_TRY(e.validate_shape());
    HighOrderSmoothingReport report = report_for(e, i, alpha);
    const std::vector<std::size_t> numeric = smoothable_axes(e.axes, numeric_features);
    if (numeric.empty()) {
      report.skipped = "no numeric axis with two finite cells";
      out.reports.push_back(std::move(report));
      continue;
    }
    NR_TRY(check_weights(e));
    const Growth growth = count_growth(e, numeric);
    if (growth.boxes == 0) {
      report.skipped = "no finite numeric mask boundaries";
      out.reports.push_back(std::move(report));
      continue;
    }
    // The per-effect cap counts existing plus new boxes, while the shared budgets count only the
    // new ones. An effect over any limit is skipped, and later effects may still fit.
    if (sat_add(e.boxes.size(), growth.boxes) > max_boxes_per_effect || growth.boxes > boxes_left ||
        growth.expansion > expansion_left) {
      report.skipped = "factored smoothing expansion budget";
      out.reports.push_back(std::move(report));
      continue;
    }
    FactoredEffect next = smoothed(e, numeric, alpha);
    // Boxes copied from the source are checked as well, and a non-finite value fails the whole
    // call instead of skipping the effect.
    for (const FactoredBox& box : next.boxes) {
      for (const double v : box.p) {
        if (!std::isfinite(v)) return NrError::invalid_input("nonfinite higher-order smoothing coefficient");
      }
    }
    next.variance = next.compute_variance();
    if (!std::isfinite(next.variance)) return NrError::invalid_input("nonfinite smoothed variance");
    report.boxes_after = next.boxes.size();
    report.applied = true;
    out.bank.factored[i] = std::move(next);
    // These subtractions cannot wrap, because both amounts were compared against what is left.
    boxes_left -= growth.boxes;
    expansion_left -= growth.expansion;
    out.reports.push_back(std::move(report));
  }
  return out;
}

}  // namespace norva::explain
