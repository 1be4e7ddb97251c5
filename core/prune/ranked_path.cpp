/*
 * Builds and scores the ranked path of a multiclass bagged model. ranked_path_sequence orders the
 * candidate supports by score and admits them so that each admitted support of order three or more
 * comes after all its faces, then attaches a size grid from ranked_path_sizes.
 * multiclass_ranked_path cuts the admission sequence at the grid sizes into groups and gets
 * out-of-bag sums for all groups from one evidence call. It adds the groups up in order so each
 * running total is one prefix, scores every prefix by softmax deviance, and keeps the prefix that
 * choose_ranked_prefix picks.
 */
#include "core/prune/ranked_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/engine/boost/loop/softmax.hpp"
#include "core/prune/bag_oob.hpp"
#include "core/prune/mc_labels.hpp"
#include "core/util/checked.hpp"

namespace norva::prune {
namespace {

using Ranked = std::pair<FeatureSet, double>;

// a before b: the greater score, else (equal or NaN) the lower set.
bool ranks_before(const Ranked& a, const Ranked& b) {
  if (a.second > b.second) return true;
  if (b.second > a.second) return false;
  return a.first < b.first;
}

// A NaN score makes ranks_before intransitive, which the library sorts do not
// allow; a stable insertion sort is defined for any rule: each entry goes
// after every earlier entry that it does not rank before.
void stable_rank(std::vector<Ranked>& entries) {
  const bool any_nan =
      std::any_of(entries.begin(), entries.end(), [](const Ranked& e) { return std::isnan(e.second); });
  if (!any_nan) {
    std::stable_sort(entries.begin(), entries.end(), ranks_before);
    return;
  }
  // Entry i moves left past each earlier entry it ranks before and stops at the first one it does
  // not. The rotate shifts the skipped block right by one, so the entries it passes keep their
  // relative order.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    std::size_t j = i;
    while (j > 0 && ranks_before(entries[i], entries[j - 1])) --j;
    std::rotate(entries.begin() + static_cast<std::ptrdiff_t>(j), entries.begin() + static_cast<std::ptrdiff_t>(i),
                entries.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
}

FeatureSet single(FeatureId id) { return FeatureSet{id}; }

// Every face of order - 1 of `u` is admitted.
bool faces_admitted(const FeatureSet& u, const std::set<FeatureSet>& admitted) {
  const std::span<const FeatureId> ids = u.ids();
  std::vector<FeatureId> face;
  for (std::size_t skip = 0; skip < ids.size(); ++skip) {
    face.clear();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i != skip) face.push_back(ids[i]);
    }
    if (!admitted.contains(FeatureSet(std::span<const FeatureId>(face)))) return false;
  }
  return true;
}

}  // namespace

std::vector<std::size_t> ranked_path_sizes(std::size_t n, std::size_t path_steps) {
  // At least two steps keep both 0 and n on the grid; for n = 0 the set collapses to the single
  // size 0.
  const std::size_t steps = std::max<std::size_t>(path_steps, 2);
  std::set<std::size_t> sizes = {0, n};
  if (n > 0) {
    const double ln_n = std::log(static_cast<double>(n));
    // Consecutive grid values differ by the factor n^(1/(S-1)). Once that
    // factor is below (n + 1/2) / (n - 1/2), no integer's rounding interval
    // can be stepped over, so every size 0..n is on the grid; the bound is
    // halved to leave room for rounding. Larger step counts give the same
    // grid and are not walked.
    const double complete = 2.0 * ln_n / std::log1p(1.0 / (static_cast<double>(n) - 0.5)) + 2.0;
    // For n = 10 the bound is about 48. With 5 steps (4 < 48) the grid is round(10^(j/4)) = 1, 2,
    // 3, 6, 10, giving sizes 0, 1, 2, 3, 6, 10.
    if (static_cast<double>(steps - 1) >= complete) {
      for (std::size_t k = 1; k < n; ++k) sizes.insert(k);
    } else {
      const double denom = static_cast<double>(steps - 1);
      for (std::size_t j = 0; j < steps; ++j) {
        const double v = std::round(std::exp(static_cast<double>(j) * ln_n / denom));
        const std::size_t k = v > 0.0 ? static_cast<std::size_t>(std::min(v, static_cast<double>(n))) : 0;
        sizes.insert(k);
      }
    }
  }
  return {sizes.begin(), sizes.end()};
}

RankedSequence ranked_path_sequence(std::span<const std::pair<FeatureSet, double>> ranking, std::size_t path_steps,
                                    bool prune_main_effects) {
  std::set<FeatureSet> mains;
  std::vector<Ranked> candidates;
  for (const Ranked& e : ranking) {
    if (e.first.order() == 1) mains.insert(e.first);
    if (e.first.order() >= 2 || (prune_main_effects && e.first.order() == 1)) candidates.push_back(e);
  }
  stable_rank(candidates);
  // unique keeps the first, best-ranked copy among adjacent entries for one set; a copy that is
  // not adjacent is dropped later, because its set is already admitted.
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Ranked& a, const Ranked& b) { return a.first == b.first; }),
                   candidates.end());

  RankedSequence out;
  std::set<FeatureSet> rankable_mains;
  // With main effects kept, every ranked main sits in the base list, is admitted from the start
  // and never enters the sequence. When they are pruned they join the sequence by their own rank,
  // or just ahead of the first support of order two or more that uses them.
  if (prune_main_effects) {
    rankable_mains = mains;
  } else {
    out.base_list.assign(mains.begin(), mains.end());
  }
  std::set<FeatureSet> admitted(out.base_list.begin(), out.base_list.end());
  std::vector<FeatureSet> pending;
  auto admit = [&](const FeatureSet& u) {
    admitted.insert(u);
    out.sequence.push_back(u);
  };
  for (const Ranked& c : candidates) {
    pending.push_back(c.first);
    // After each new candidate, pending is scanned until a full pass admits nothing. This way a
    // support of order three or more that waits on a face admitted later in the same pass is still
    // taken. One whose faces never all get admitted stays pending and never enters the sequence.
    for (bool again = true; again;) {
      again = false;
      for (std::size_t i = 0; i < pending.size();) {
        const FeatureSet u = pending[i];
        if (u.order() >= 3 && !faces_admitted(u, admitted)) {
          ++i;
          continue;
        }
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        if (admitted.contains(u)) continue;
        if (u.order() >= 2) {
          for (const FeatureId id : u.ids()) {
            const FeatureSet main = single(id);
            if (rankable_mains.contains(main) && !admitted.contains(main)) admit(main);
          }
        }
        admit(u);
        again = true;
      }
    }
  }
  out.sizes = ranked_path_sizes(out.sequence.size(), path_steps);
  return out;
}

std::size_t choose_ranked_prefix(std::span<const double> d, double path_fraction, double path_tolerance) {
  std::size_t b = 0;
  for (std::size_t i = 1; i < d.size(); ++i) {
    if (d[i] < d[b]) b = i;
  }
  // Returns the first minimum (0 when d is empty) when path_fraction is 1 or more or NaN, or when
  // no later deviance is below d[0].
  if (d.empty() || !(path_fraction < 1.0) || !(d[0] - d[b] > 0.0)) return b;
  const double gain = d[0] - d[b];
  std::size_t by_fraction = b;
  // Take d = 10, 5, 4.2, 4 with fraction 0.9 and tolerance 0.1: b = 3 and the gain is 6. The
  // fraction rule needs a drop of 5.4 and stops at index 2 (drop 5.8). The tolerance rule needs d
  // at most 4.4 and also stops at 2, so 2 is chosen.
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[0] - d[i] >= path_fraction * gain) {
      by_fraction = i;
      break;
    }
  }
  std::size_t by_tolerance = b;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] <= (path_tolerance + 1.0) * d[b]) {
      by_tolerance = i;
      break;
    }
  }
  return std::max(by_fraction, by_tolerance);
}

Result<std::optional<std::pair<std::vector<FeatureSet>, RankedPathReport>>> multiclass_ranked_path(
    const engine::MultiClassModel& model, const data::BinnedMatrix& design, std::span<const std::uint32_t> labels,
    std::span<const float> weights, const explain::RefMeasure& measure, double path_fraction, double path_tolerance,
    std::span<const std::pair<FeatureSet, double>> ranking, std::size_t path_steps, std::size_t min_oob_rows,
    bool prune_main_effects) {
  using Out = std::optional<std::pair<std::vector<FeatureSet>, RankedPathReport>>;
  if (model.classes.empty()) return Out();
  for (const engine::Model& m : model.classes) {
    if (!m.bag_partition || !m.bag_membership) return Out();
  }
  if (labels.size() != design.n_rows || weights.size() != design.n_rows) {
    return NrError::shape_mismatch(fmt::format("ranked path: labels {} / w {} != fit rows {}", labels.size(),
                                               weights.size(), design.n_rows));
  }
  NR_TRY(check_class_labels(labels, model.classes.size()));

  const RankedSequence seq = ranked_path_sequence(ranking, path_steps, prune_main_effects);
  std::vector<std::vector<FeatureSet>> groups;
  NR_TRY(util::try_grow("ranked path groups", [&] {
    groups.push_back(seq.base_list);
    // groups[0] is the base list and groups[i] holds the sequence between sizes[i-1] and sizes[i].
    // After adding groups 0..g, the running scores are those of the prefix of size sizes[g].
    for (std::size_t i = 1; i < seq.sizes.size(); ++i) {
      groups.emplace_back(seq.sequence.begin() + static_cast<std::ptrdiff_t>(seq.sizes[i - 1]),
                          seq.sequence.begin() + static_cast<std::ptrdiff_t>(seq.sizes[i]));
    }
  }));
  std::optional<std::span<const float>> mass;
  // Weights act as the reference mass only under the exposure-marginal measure.
  if (measure.tag == explain::RefMeasure::Tag::ExposureMarginals) mass = weights;
  NR_ASSIGN_OR_RETURN(const MulticlassOobEvidence evidence,
                      multiclass_bag_oob_group_sums_with(model, design, measure, mass, groups, false));
  NR_ASSIGN_OR_RETURN(const OobArms arms, oob_arms_with(evidence));
  const std::size_t n = arms.rows.size();
  if (n < min_oob_rows) return Out();

  const std::size_t n_classes = arms.f0.size();
  std::vector<std::uint32_t> arm_labels, positions;
  std::vector<float> arm_weights;
  NR_ASSIGN_OR_RETURN(arm_labels, util::try_alloc<std::uint32_t>(n, "ranked path labels"));
  NR_ASSIGN_OR_RETURN(arm_weights, util::try_alloc<float>(n, "ranked path weights"));
  NR_ASSIGN_OR_RETURN(positions, util::try_alloc<std::uint32_t>(n, "ranked path rows"));
  for (std::size_t j = 0; j < n; ++j) {
    arm_labels[j] = labels[arms.rows[j]];
    arm_weights[j] = weights[arms.rows[j]];
    // The deviance reads the arm rows through these positions, which simply index the arm-aligned
    // labels and weights.
    positions[j] = static_cast<std::uint32_t>(j);
  }
  std::vector<std::vector<double>> running;
  std::vector<std::vector<float>> narrowed;
  NR_TRY(util::try_grow("ranked path scores", [&] {
    running = arms.f0;
    narrowed.assign(n_classes, std::vector<float>(n));
  }));
  RankedPathReport report;
  std::vector<double> scratch;
  for (std::size_t g = 0; g < arms.groups.size(); ++g) {
    for (std::size_t k = 0; k < n_classes; ++k) {
      for (std::size_t j = 0; j < n; ++j) {
        // Sums stay in f64 across groups and are narrowed to f32 only for the deviance call, so
        // rounding does not build up from one prefix to the next.
        running[k][j] += arms.groups[g][k][j];
        narrowed[k][j] = static_cast<float>(running[k][j]);
      }
    }
    NR_ASSIGN_OR_RETURN(const double d, engine::boost::multiclass_deviance_for_rows_with_scratch(
                                            narrowed, arm_labels, arm_weights, positions, scratch));
    report.oob_deviance.push_back(d);
  }
  const std::size_t best = choose_ranked_prefix(report.oob_deviance, path_fraction, path_tolerance);
  constexpr std::size_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
  for (const std::size_t s : seq.sizes) report.sizes.push_back(static_cast<std::uint32_t>(std::min(s, kMaxU32)));
  report.best = static_cast<std::uint32_t>(std::min(best, kMaxU32));
  report.oob_rows = n;

  std::vector<FeatureSet> kept = seq.base_list;
  kept.insert(kept.end(), seq.sequence.begin(),
              seq.sequence.begin() + static_cast<std::ptrdiff_t>(seq.sizes[std::min(best, seq.sizes.size() - 1)]));
  return Out(std::pair<std::vector<FeatureSet>, RankedPathReport>(std::move(kept), std::move(report)));
}

}  // namespace norva::prune
