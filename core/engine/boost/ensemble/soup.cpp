/*
 * Merges weighted models into one whose raw score is their alpha-weighted sum. soup_models checks
 * each member's alpha, exactness, validity and sameness of representation with the first member.
 * It appends the member's trees with weights scaled by alpha, records the member's tree range and
 * own intercept, and accumulates alpha·f0 in f64. After the loop it requires the alphas to sum to
 * 1 and the intercept to fit f32. It then builds the model from the first member's grids,
 * provenance, schema and link, leaves no correction, and merges delta-step gate reports.
 */
#include "core/engine/boost/ensemble/soup.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/data/grid.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/num_text.hpp"

namespace norva::engine::boost {
namespace {

// Alphas add up in f64; equal weights of 1/n_bags land well within this of 1.
constexpr double kAlphaSumTolerance = 1e-6;

// Members must score the same rows the same way: equal grids (a NaN border
// never matches), provenance, link and stored objective.
bool same_representation(const Model& a, const Model& b) {
  if (!data::grids_equal(a.grids, b.grids)) return false;
  if (a.provenance != b.provenance) return false;
  if (a.link != b.link) return false;
  const loss::ObjectiveTag& ta = a.schema.objective;
  const loss::ObjectiveTag& tb = b.schema.objective;
  if (ta.loss != tb.loss || ta.link != tb.link) return false;
  if (ta.tweedie_rho.has_value() != tb.tweedie_rho.has_value()) return false;
  // Tweedie powers must be both absent or equal.
  return !ta.tweedie_rho || *ta.tweedie_rho == *tb.tweedie_rho;
}

}  // namespace

Result<Model> soup_models(std::span<const WeightedModel> members) {
  if (members.empty()) return NrError::invalid_config("model soup requires at least one member");
  const Model& first = members.front().model;

  std::vector<WeightedTree> trees;
  std::vector<BagRange> partition;
  std::vector<float> intercepts;
  NR_TRY(util::try_reserve(partition, members.size(), "model soup member"));
  NR_TRY(util::try_reserve(intercepts, members.size(), "model soup member"));
  double alpha_sum = 0.0;
  double intercept = 0.0;

  for (std::size_t i = 0; i < members.size(); ++i) {
    const Model& m = members[i].model;
    const double alpha = members[i].alpha;
    // The negated test also rejects a NaN alpha, which fails every comparison.
    if (!(std::isfinite(alpha) && alpha >= 0.0)) {
      return NrError::invalid_config(fmt::format("model soup member {} alpha must be finite and >= 0", i));
    }
    if (!m.mode.is_exact()) return NrError::exactness("model soup accepts only Exact members");
    // The first member is the reference; it is not compared with itself.
    if (i > 0 && !same_representation(m, first)) {
      return NrError::shape_mismatch("model soup members must share grids, provenance, link, and objective");
    }
    NR_TRY(m.validate());
    alpha_sum += alpha;

    const std::size_t start = trees.size();
    for (const WeightedTree& wt : m.trees) {
      const double product = alpha * static_cast<double>(wt.weight);
      if (product == 0.0) continue;  // a zero-weight tree adds nothing to any score
      // Example: alpha 0.25 and tree weight 0.1 give 0.025, stored as f32.
      if (!util::within_f32(product)) {
        return NrError::invalid_input("model soup tree alpha is not representable as f32");
      }
      NR_TRY(util::try_grow("model soup tree",
                            [&] { trees.push_back(WeightedTree{static_cast<float>(product), wt.tree}); }));
    }
    // Checked after each member, so the start and end casts below are exact.
    if (trees.size() > std::numeric_limits<std::uint32_t>::max()) {
      return NrError::internal("model soup tree count exceeded u32");
    }
    // Skipped zero-weight trees shorten the range; with alpha 0 a member's range is empty.
    partition.push_back(BagRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(trees.size())});
    intercepts.push_back(m.f0);
    // Example: alphas 0.5 and 0.5 with f0 values 1.0 and 3.0 give an intercept of 2.0, while
    // bag_f0 keeps 1.0 and 3.0.
    intercept += alpha * static_cast<double>(m.f0);
  }

  // Checked only after every member has been read, since the sum needs all of them.
  if (std::fabs(alpha_sum - 1.0) > kAlphaSumTolerance) {
    return NrError::invalid_config(fmt::format("model soup alphas must sum to 1.0, got {}", util::num(alpha_sum)));
  }
  if (!util::within_f32(intercept)) {
    return NrError::invalid_input("model soup intercept is not representable as f32");
  }

  Model out;
  NR_TRY(util::try_grow("model soup model", [&] {
    out.grids = first.grids;
    out.provenance = first.provenance;
    out.schema = first.schema;
    // Reports are kept only when every member has them.
    bool all_reports = true;
    for (const WeightedModel& w : members) all_reports = all_reports && w.model.fit_reports.has_value();
    if (all_reports) {
      out.fit_reports.emplace();
      for (const WeightedModel& w : members) {
        out.fit_reports->insert(out.fit_reports->end(), w.model.fit_reports->begin(), w.model.fit_reports->end());
      }
    }
  }));
  out.f0 = static_cast<float>(intercept);
  out.trees = std::move(trees);
  out.link = first.link;
  out.mode = ExactnessMode::exact();
  out.correction = std::nullopt;  // members' corrections describe their own residuals, not the soup's
  for (const WeightedModel& w : members) {
    // Reports merge in member order; members without one are skipped, and the soup has none when
    // no member has one.
    if (!w.model.delta_step_gate) continue;
    out.delta_step_gate = out.delta_step_gate ? DeltaStepGateReport::merge(*out.delta_step_gate, *w.model.delta_step_gate)
                                              : *w.model.delta_step_gate;
  }
  out.bag_partition = std::move(partition);
  out.bag_f0 = std::move(intercepts);
  // Derived from the filled fields, so it is set last, just before validation.
  out.schema_version = out.required_schema_version();
  NR_TRY(out.validate());
  return out;
}

}  // namespace norva::engine::boost
