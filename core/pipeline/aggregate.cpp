/*
 * Combines per-fold prune reports into one list of supports to keep, together with a JSON report
 * of how the list was reached. Per-support tallies are gathered over the folds that are present. A
 * stability rule decides the first kept set, and when drop_z is set, an evidence rule admits extra
 * supports by mean gain up to a budget. A cascade then drops high-order supports that lack a face,
 * and a closure adds kept supports' subsets from the full set. All of this runs inside try_grow,
 * and a failed Status from it comes back as a serialization error.
 */
#include "core/pipeline/aggregate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <set>

#include "core/serialize/json_value.hpp"
#include "core/serialize/json_writer.hpp"
#include "core/util/checked.hpp"

namespace norva::pipeline {
namespace {

using explain::FeatureSet;
using serialize::JsonValue;
using serialize::JsonWriter;

NrError serialize_failure(NrError e) {
  return NrError::serialization(fmt::format("could not serialize prune selection report: {}", e.message()));
}

// Everything the folds said about one support; a support never mentioned
// reads as all zeros.
struct Tally {
  // Folds whose kept list holds the support, counted once per fold.
  std::uint64_t selected = 0;
  // Table scores seen for the support, one per score rather than per fold.
  std::uint64_t compared = 0;
  // Scores whose mean gain is strictly above 0.
  std::uint64_t positive = 0;
  double gain_sum = 0.0;
  std::vector<double> gains;  // fold order
};

// Evidence-rule scores for one support, built only when drop_z is set; se_gain is empty with fewer
// than two gains.
struct EvidenceScore {
  bool evidence_keep = false;
  std::uint64_t gain_n = 0;
  bool legacy_keep = false;
  double mean_gain = 0.0;
  std::optional<double> se_gain;
  double t = 0.0;
  FeatureSet u;
};

struct Candidate {
  double mean = 0.0;
  RawIds ids;
  FeatureSet u;
};

// One row of the report's table_scores, built for every full support.
struct TableScore {
  double kept_rate = 0.0;
  double mean_gain = 0.0;
  std::uint64_t order = 0;
  double positive_rate = 0.0;
  bool selected = false;
  bool sticky = false;
  FeatureSet u;
};

// IEEE-754 totalOrder as a signed key: -NaN < -inf < ... < -0 < +0 < ... <
// +inf < +NaN. Flipping the magnitude bits of negative values makes the
// two's-complement order of the bit patterns follow it.
std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // bits >> 63 is all ones for a negative value and 0 otherwise, and shifting it right as unsigned
  // leaves the 63 magnitude bits set. XOR then flips the magnitude of negatives only, so -2.0 maps
  // below -1.0 while positives keep their bit order.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

JsonValue ids_value(const RawIds& ids) {
  JsonValue v = JsonValue::array();
  for (const std::uint32_t id : ids) v.push(JsonValue::uint(id));
  return v;
}

JsonValue set_value(const FeatureSet& s) { return ids_value(feature_set_ids(s)); }

template <class Range>
JsonValue sets_value(const Range& sets) {
  JsonValue v = JsonValue::array();
  for (const FeatureSet& s : sets) v.push(set_value(s));
  return v;
}

JsonValue id_lists_value(const std::vector<RawIds>& lists) {
  JsonValue v = JsonValue::array();
  for (const RawIds& ids : lists) v.push(ids_value(ids));
  return v;
}

JsonValue fold_score_value(const prune::PruneTableScore& s) {
  JsonValue v = JsonValue::object();
  v.set("fold_selected", JsonValue::boolean(s.selected));
  v.set("mean_gain", JsonValue::number(s.mean_gain));
  v.set("order", JsonValue::uint(s.order));
  v.set("se_gain", JsonValue::number(s.se_gain));
  v.set("sticky", JsonValue::boolean(s.sticky));
  v.set("u", set_value(s.u));
  v.set("variance", JsonValue::number(s.variance));
  return v;
}

JsonValue evidence_value(const EvidenceScore& e) {
  JsonValue v = JsonValue::object();
  v.set("evidence_keep", JsonValue::boolean(e.evidence_keep));
  v.set("gain_n", JsonValue::uint(e.gain_n));
  v.set("legacy_keep", JsonValue::boolean(e.legacy_keep));
  v.set("mean_gain", JsonValue::number(e.mean_gain));
  v.set("se_gain", e.se_gain ? JsonValue::number(*e.se_gain) : JsonValue::null());
  v.set("t", JsonValue::number(e.t));
  v.set("u", set_value(e.u));
  return v;
}

JsonValue table_score_value(const TableScore& s) {
  JsonValue v = JsonValue::object();
  v.set("kept_rate", JsonValue::number(s.kept_rate));
  v.set("mean_gain", JsonValue::number(s.mean_gain));
  v.set("order", JsonValue::uint(s.order));
  v.set("positive_rate", JsonValue::number(s.positive_rate));
  v.set("selected", JsonValue::boolean(s.selected));
  v.set("sticky", JsonValue::boolean(s.sticky));
  v.set("u", set_value(s.u));
  return v;
}

// The face of `s` without its j-th id.
FeatureSet face_without(const FeatureSet& s, std::size_t j) {
  // `j` must be below the support's order.
  RawIds ids = feature_set_ids(s);
  ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(j));
  return explain::feature_set_from_raw_ids(std::move(ids));
}

// Kept supports of order >= 3 lacking a face in the kept set as it stood at
// the start of the pass are removed together; passes repeat until none is.
void cascade(std::set<FeatureSet>& kept, std::vector<FeatureSet>& removed) {
  // Example: if {1,2,3} is kept but {1,3} is not, {1,2,3} goes in this pass, and a kept {1,2,3,4}
  // goes in the next. Supports of order 2 or less are never removed.
  for (;;) {
    std::vector<FeatureSet> pass;
    for (const FeatureSet& s : kept) {
      if (s.order() < 3) continue;
      for (std::size_t j = 0; j < s.order(); ++j) {
        if (!kept.count(face_without(s, j))) {
          pass.push_back(s);
          break;
        }
      }
    }
    if (pass.empty()) return;
    for (const FeatureSet& s : pass) {
      kept.erase(s);
      removed.push_back(s);
    }
  }
}

// Every proper non-empty subset of a kept support that is a full-set member
// joins the kept set; returns what joined.
std::set<FeatureSet> close_under_subsets(std::set<FeatureSet>& kept, const std::set<FeatureSet>& full) {
  const std::set<FeatureSet> before = kept;
  for (const FeatureSet& s : before) {
    const std::size_t k = s.order();
    // Supports of order 0 or 1 have no proper non-empty subset.
    if (k < 2) continue;
    const RawIds ids = feature_set_ids(s);
    // Masks 1 to 2^k - 2 select every proper non-empty subset; for k = 3 these are masks 1 through
    // 6. Subsets of supports added here are already subsets of the snapshot, so one pass over
    // `before` suffices.
    for (std::uint32_t mask = 1; mask + 1 < (1u << k); ++mask) {
      RawIds sub;
      for (std::size_t j = 0; j < k; ++j) {
        if (mask & (1u << j)) sub.push_back(ids[j]);
      }
      FeatureSet subset = explain::feature_set_from_raw_ids(std::move(sub));
      if (full.count(subset)) kept.insert(std::move(subset));
    }
  }
  std::set<FeatureSet> added;
  std::set_difference(kept.begin(), kept.end(), before.begin(), before.end(), std::inserter(added, added.end()));
  return added;
}

}  // namespace

RawIds feature_set_ids(const explain::FeatureSet& set) {
  RawIds ids;
  ids.reserve(set.order());
  // Ids come out in the order the set lists them.
  for (const FeatureId id : set.ids()) ids.push_back(id.value);
  return ids;
}

Result<AggregateOutcome> aggregate_prune_selection_value(
    std::span<const RawIds> full_supports, std::span<const std::optional<prune::PruneReport>> fold_reports,
    const AggregateSettings& settings) {
  AggregateOutcome out;
  Status written = util::try_grow("prune selection report", [&] {
    std::set<FeatureSet> full;
    for (const RawIds& ids : full_supports) {
      FeatureSet s = explain::feature_set_from_raw_ids(ids);
      // Empty supports are dropped, so the intercept never takes part.
      if (s.order() > 0) full.insert(std::move(s));
    }

    // Fold tallies, fold by fold.
    std::uint64_t n_present = 0;
    std::map<FeatureSet, Tally> tally;
    std::vector<const prune::PruneTableScore*> fold_scores;
    for (const std::optional<prune::PruneReport>& report : fold_reports) {
      // An absent fold adds nothing and is not counted in n_present, so the selection rate is over
      // present folds only.
      if (!report) continue;
      ++n_present;
      // A support listed twice in one fold's kept list is counted once.
      const std::set<FeatureSet> kept_once(report->kept.begin(), report->kept.end());
      for (const FeatureSet& s : kept_once) {
        if (s.order() > 0) ++tally[s].selected;
      }
      for (const prune::PruneTableScore& score : report->table_scores) {
        if (score.u.order() == 0) continue;
        Tally& t = tally[score.u];
        t.gain_sum += score.mean_gain;
        ++t.compared;
        t.gains.push_back(score.mean_gain);
        if (score.mean_gain > 0.0) ++t.positive;
        // These pointers point into fold_reports, which outlives the report writing below.
        fold_scores.push_back(&score);
      }
    }
    // At least 1, so zero present folds give rates of 0 rather than a division by zero.
    const double nf = static_cast<double>(std::max<std::uint64_t>(n_present, 1));
    const Tally none;
    const auto tally_of = [&](const FeatureSet& s) -> const Tally& {
      const auto it = tally.find(s);
      return it == tally.end() ? none : it->second;
    };
    // With sticky mains, every order-1 full support is kept outright and skips both rules below.
    const bool sticky_mains = !settings.prune_main_effects;

    std::set<FeatureSet> kept;
    if (sticky_mains) {
      for (const FeatureSet& s : full) {
        if (s.order() == 1) kept.insert(s);
      }
    }

    // Stability rule, then the evidence scores and candidates.
    std::vector<EvidenceScore> evidence;
    std::vector<Candidate> candidates;
    for (const FeatureSet& s : full) {
      if (sticky_mains && s.order() == 1) continue;
      const Tally& t = tally_of(s);
      const double cmp = static_cast<double>(std::max<std::uint64_t>(t.compared, 1));
      const double mean = t.gain_sum / cmp;
      // Example: with 5 folds, selected 2, positive 4 of 5 and min_stability 0.6, the selection
      // rate 0.4 fails but the positive rate 0.8 passes. A support is kept if its mean gain is
      // also above min_mean_gain.
      const bool legacy = mean > settings.min_mean_gain &&
                          (static_cast<double>(t.selected) / nf >= settings.min_stability ||
                           static_cast<double>(t.positive) / cmp >= settings.min_stability);
      if (legacy) kept.insert(s);
      if (!settings.drop_z) continue;

      const double z = *settings.drop_z;
      const std::size_t n = t.gains.size();
      EvidenceScore e;
      e.gain_n = n;
      e.legacy_keep = legacy;
      e.u = s;
      double m = 0.0;
      if (n > 0) {
        for (const double g : t.gains) m += g;
        m /= static_cast<double>(n);
      }
      e.mean_gain = m;
      if (n >= 2) {
        double ss = 0.0;
        for (const double g : t.gains) ss += (g - m) * (g - m);
        // Sample variance divided by n, the squared standard error of the mean. Gains [1, 3] give
        // m = 2, ss = 2, v = 1, se = 1 and t = 2.
        const double v = ss / static_cast<double>(n - 1) / static_cast<double>(n);
        const double se = std::sqrt(v);
        e.se_gain = se;
        // Written as "unless m < -z·se", so a NaN on either side keeps.
        e.evidence_keep = !(m < -z * se);
        // With zero spread the t value is infinite with the sign of m; a -0.0 mean gives -inf and
        // +0.0 gives +inf.
        if (v > 0.0) {
          e.t = m / se;
        } else if (std::isnan(m)) {
          e.t = m;
        } else {
          e.t = std::signbit(m) ? -INFINITY : INFINITY;
        }
      } else {
        // With fewer than two gains there is no spread to test, so the evidence rule follows the
        // legacy decision.
        e.t = NAN;
        e.evidence_keep = legacy;
      }
      // Only supports that the stability rule rejected, but that have at least two gains and pass
      // the evidence test, compete for the budget.
      if (!legacy && n >= 2 && e.evidence_keep) candidates.push_back({mean, feature_set_ids(s), s});
      evidence.push_back(std::move(e));
    }

    // Evidence admission, best mean first, up to the budget.
    const std::uint64_t legacy_selected = kept.size();
    // The budget is never below what is already kept; if keep_budget is at or below
    // legacy_selected, no candidate is admitted.
    const std::uint64_t budget = std::max(settings.keep_budget, legacy_selected);
    // Highest mean first under totalOrder, so a positive NaN mean sorts ahead of every number;
    // ties go to ascending ids.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      const std::int64_t ka = total_order_key(a.mean);
      const std::int64_t kb = total_order_key(b.mean);
      if (ka != kb) return ka > kb;
      return a.ids < b.ids;
    });
    std::vector<RawIds> admitted;
    for (const Candidate& c : candidates) {
      if (kept.size() >= budget) break;
      kept.insert(c.u);
      admitted.push_back(c.ids);
    }
    // True when the budget left at least one candidate out.
    const bool budget_bound = settings.drop_z.has_value() && admitted.size() < candidates.size();

    std::vector<FeatureSet> cascade_removed;
    // The cascade sees the admitted supports too, and the closure then adds full-set subsets of
    // whatever survived.
    cascade(kept, cascade_removed);
    const std::set<FeatureSet> closure_added = close_under_subsets(kept, full);

    // Largest order among kept supports, 0 when nothing is kept.
    std::size_t effective_order = 0;
    for (const FeatureSet& s : kept) {
      out.keep.push_back(feature_set_ids(s));
      effective_order = std::max(effective_order, s.order());
    }

    std::vector<TableScore> table_scores;
    for (const FeatureSet& s : full) {
      const Tally& t = tally_of(s);
      const double cmp = static_cast<double>(std::max<std::uint64_t>(t.compared, 1));
      // Rates share the denominators of the stability rule: present folds for kept_rate, scores
      // compared for the gain and positive rates.
      table_scores.push_back({static_cast<double>(t.selected) / nf, t.gain_sum / cmp, s.order(),
                              static_cast<double>(t.positive) / cmp, kept.count(s) > 0,
                              s.order() == 1 && sticky_mains, s});
    }

    // The value's objects keep their keys sorted, so the text lists them in
    // ascending byte order at every level.
    JsonValue& r = out.report;
    r = JsonValue::object();
    r.set("cascade_removed", sets_value(cascade_removed));
    r.set("closure_added", sets_value(closure_added));
    r.set("cv_folds", JsonValue::uint(n_present));
    r.set("drop_z", settings.drop_z ? JsonValue::number(*settings.drop_z) : JsonValue::null());
    r.set("effective_order", JsonValue::uint(effective_order));
    r.set("evidence_admitted", id_lists_value(admitted));
    r.set("evidence_budget", JsonValue::uint(budget));
    r.set("evidence_budget_bound", JsonValue::boolean(budget_bound));
    r.set("evidence_candidates", JsonValue::uint(candidates.size()));
    JsonValue evidence_scores = JsonValue::array();
    for (const EvidenceScore& e : evidence) evidence_scores.push(evidence_value(e));
    r.set("evidence_scores", std::move(evidence_scores));
    r.set("fold_fidelity", JsonValue::boolean(settings.fold_fidelity));
    JsonValue fold_table_scores = JsonValue::array();
    for (const prune::PruneTableScore* s : fold_scores) fold_table_scores.push(fold_score_value(*s));
    r.set("fold_table_scores", std::move(fold_table_scores));
    r.set("keep_budget", JsonValue::uint(settings.keep_budget));
    r.set("kept", id_lists_value(out.keep));
    r.set("legacy_selected", JsonValue::uint(legacy_selected));
    r.set("main_effect_policy", JsonValue::string(settings.prune_main_effects ? "prunable" : "sticky"));
    r.set("min_mean_gain", JsonValue::number(settings.min_mean_gain));
    r.set("min_stability", JsonValue::number(settings.min_stability));
    r.set("selector", JsonValue::string("heldout_contribution_stability"));
    JsonValue scores = JsonValue::array();
    for (const TableScore& s : table_scores) scores.push(table_score_value(s));
    r.set("table_scores", std::move(scores));
  });
  if (!written.ok()) return serialize_failure(std::move(written).error());
  return out;
}

// Same selection as aggregate_prune_selection_value, with the report rendered as compact JSON
// text; writing the text is guarded the same way.
Result<std::pair<std::vector<RawIds>, std::string>> aggregate_prune_selection(
    std::span<const RawIds> full_supports, std::span<const std::optional<prune::PruneReport>> fold_reports,
    const AggregateSettings& settings) {
  NR_ASSIGN_OR_RETURN(AggregateOutcome out, aggregate_prune_selection_value(full_supports, fold_reports, settings));
  std::string text;
  Status written = util::try_grow("prune selection report", [&] {
    text = serialize::json_value_text(out.report, JsonWriter::Layout::Compact);
  });
  if (!written.ok()) return serialize_failure(std::move(written).error());
  return std::make_pair(std::move(out.keep), std::move(text));
}

}  // namespace norva::pipeline
