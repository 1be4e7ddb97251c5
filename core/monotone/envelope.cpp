/*
 * Computes, per step, a lower bound on the summed steps of a family's interaction members, and
 * adds it to the main effect to find the family's worst step. Members are grouped into components
 * by shared partner features. A component of one measured member adds its floor. A larger
 * component is enumerated over every setting of its partner features when all member steps are
 * known and the work fits the budget; otherwise it adds its members' floors and clears `exact`.
 */
#include "core/monotone/envelope.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norva::monotone {

namespace {

// Exact enumeration of one component is attempted up to this many
// setting × step × look-up-cost units.
constexpr std::uint64_t kExactEnvelopeBudget = 50'000'000;

// Saturates at the largest u64 so an overflowing setting count reads as over budget instead of
// wrapping to a small one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Adds each listed member's per-step floor into env; a floor shorter than env touches just its
// prefix.
void add_floors(std::span<const Steps> members, std::span<const std::size_t> ids, std::vector<double>& env) {
  for (const std::size_t m : ids) {
    const auto& floor = members[m].floor;
    const std::size_t n = std::min(floor.size(), env.size());
    for (std::size_t k = 0; k < n; ++k) env[k] += floor[k];
  }
}

bool shares_partner(const Steps& a, const Steps& b) {
  for (const FeatureId f : a.partners) {
    if (std::find(b.partners.begin(), b.partners.end(), f) != b.partners.end()) return true;
  }
  return false;
}

// One term of a member's line index: its partner's position in the union,
// the row-major multiplier and the partner's cell-to-coordinate map.
struct Term {
  std::size_t position = 0;
  std::uint64_t multiplier = 0;
  const std::vector<std::uint64_t>* map = nullptr;
};

// Walks every setting of the union features with an odometer; for each setting and step k it sums,
// over members, the step of the line that setting selects and keeps the minimum. A member's line
// index is the sum of multiplier × coordinate over its partners, which matches the step-major
// layout k × lines + line written in family.cpp.
Status enumerate(std::uint64_t n_steps, std::span<const Steps> members, std::span<const std::size_t> ids,
                 std::span<const FeatureId> uni, std::span<const std::uint64_t> counts, std::vector<double>& env) {
  std::vector<std::vector<Term>> terms(ids.size());
  std::vector<std::uint64_t> lines(ids.size(), 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Steps& s = members[ids[i]];
    const auto strides = row_major_strides(s.partner_dims);
    const std::size_t n = std::min(s.partners.size(), s.partner_maps.size());
    for (std::size_t j = 0; j < n; ++j) {
      const auto it = std::find(uni.begin(), uni.end(), s.partners[j]);
      if (it == uni.end()) return repair_fault("cfg");
      terms[i].push_back({static_cast<std::size_t>(it - uni.begin()), strides[j], &s.partner_maps[j]});
    }
    // lines[i] is the member's line count, the product of its partner extents, and also the
    // distance between its step-k blocks.
    for (const std::uint64_t d : s.partner_dims) {
      if (__builtin_mul_overflow(lines[i], d, &lines[i])) return repair_fault("index overflow");
    }
  }

  std::vector<std::uint64_t> counter(uni.size(), 0);
  std::vector<double> best(n_steps, std::numeric_limits<double>::infinity());
  std::vector<std::uint64_t> line_of(ids.size(), 0);
  while (true) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::uint64_t o = 0;
      for (const Term& t : terms[i]) {
        if (t.position >= counter.size()) return repair_fault("cfg cell");
        const std::uint64_t c = counter[t.position];
        if (c >= t.map->size()) return repair_fault("cfg coord");
        std::uint64_t part = 0;
        if (__builtin_mul_overflow(t.multiplier, (*t.map)[c], &part) || __builtin_add_overflow(o, part, &o)) {
          return repair_fault("index overflow");
        }
      }
      line_of[i] = o;
    }
    for (std::uint64_t k = 0; k < n_steps; ++k) {
      double sum = 0.0;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& steps = members[ids[i]].steps;
        if (!steps) return repair_fault("known steps");
        std::uint64_t slot = 0;
        if (__builtin_mul_overflow(k, lines[i], &slot) || __builtin_add_overflow(slot, line_of[i], &slot)) {
          return repair_fault("index overflow");
        }
        if (slot >= steps->size()) return repair_fault("enum step");
        sum += (*steps)[slot];
      }
      // NaN sums never replace best[k], so a step whose every sum is NaN stays +inf and adds
      // nothing below.
      if (sum < best[k]) best[k] = sum;
    }
    // Odometer, first feature of the union fastest.
    std::size_t f = 0;
    for (; f < counter.size(); ++f) {
      if (++counter[f] < counts[f]) break;
      counter[f] = 0;
    }
    // Every position wrapped back to 0, so all settings have been visited.
    if (f == counter.size()) break;
  }
  for (std::uint64_t k = 0; k < n_steps; ++k) {
    if (std::isfinite(best[k])) env[k] += best[k];
  }
  return ok_status();
}

}  // namespace

Result<Envelope> envelope(std::uint64_t n_steps, std::span<const Steps> members) {
  Envelope out;
  out.values.assign(n_steps, 0.0);

  // Components: members linked by a shared partner feature, labelled by
  // their smallest member.
  std::vector<std::size_t> label(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) label[i] = i;
  // Merging relabels every member carrying the larger label, so each component ends labelled by
  // its smallest index: with 0–2 and 1–2 sharing partners, label[2] becomes 0, then label[1]
  // becomes 0.
  for (std::size_t m = 1; m < members.size(); ++m) {
    for (std::size_t d = 0; d < m; ++d) {
      if (!shares_partner(members[m], members[d])) continue;
      const std::size_t lo = std::min(label[m], label[d]);
      const std::size_t hi = std::max(label[m], label[d]);
      for (std::size_t& l : label) {
        if (l == hi) l = lo;
      }
    }
  }
  std::vector<std::size_t> components(label);
  std::sort(components.begin(), components.end());
  components.erase(std::unique(components.begin(), components.end()), components.end());

  for (const std::size_t c : components) {
    std::vector<std::size_t> ids;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (label[i] == c) ids.push_back(i);
    }
    // A lone measured member adds its floor, the per-step minimum over its lines, directly without
    // enumeration, and exactness is kept.
    if (ids.size() == 1 && members[ids[0]].steps) {
      add_floors(members, ids, out.values);
      continue;
    }
    std::vector<FeatureId> uni;
    for (const std::size_t i : ids) uni.insert(uni.end(), members[i].partners.begin(), members[i].partners.end());
    std::sort(uni.begin(), uni.end());
    uni.erase(std::unique(uni.begin(), uni.end()), uni.end());
    std::vector<std::uint64_t> counts;
    std::uint64_t settings = 1;
    // Each union feature's count is the partner map size taken from the first member that lists
    // it; a feature that no member maps is a fault.
    for (const FeatureId f : uni) {
      std::optional<std::uint64_t> count;
      for (const std::size_t i : ids) {
        const Steps& s = members[i];
        for (std::size_t j = 0; j < s.partners.size() && j < s.partner_maps.size(); ++j) {
          if (s.partners[j] == f) {
            count = s.partner_maps[j].size();
            break;
          }
        }
        if (count) break;
      }
      if (!count) return repair_fault("component partner");
      counts.push_back(*count);
      settings = saturating_mul(settings, *count);
    }
    // Work is settings × steps × summed eval_cost; e.g. three 100-cell partners, 50 steps and cost
    // 2 give 1e8, above the 5e7 budget, so that component falls back to floors.
    const std::uint64_t work_steps = saturating_mul(settings, n_steps);
    std::uint64_t cost = 0;
    bool all_known = true;
    for (const std::size_t i : ids) {
      cost += members[i].eval_cost;
      all_known = all_known && members[i].steps.has_value();
    }
    std::uint64_t work = 0;
    const bool over = __builtin_mul_overflow(work_steps, cost, &work);
    if (!all_known || over || work > kExactEnvelopeBudget) {
      add_floors(members, ids, out.values);
      out.exact = false;
      continue;
    }
    NR_TRY(enumerate(n_steps, members, ids, uni, counts, out.values));
  }
  return out;
}

// Adds main step k to envelope k and keeps the smallest over the shorter of the two; with no steps
// the result stays +inf.
Result<Worst> family_worst(const Family& family, const explain::TableBank& bank) {
  NR_ASSIGN_OR_RETURN(const auto steps, family_steps(family, bank));
  NR_ASSIGN_OR_RETURN(const Envelope env, envelope(family.n_steps, steps));
  if (family.main >= bank.tables.size()) return repair_fault("main table");
  NR_ASSIGN_OR_RETURN(const auto main, main_steps(bank.tables[family.main], family));
  double worst = std::numeric_limits<double>::infinity();
  const std::size_t n = std::min(main.size(), env.values.size());
  for (std::size_t k = 0; k < n; ++k) {
    const double s = main[k] + env.values[k];
    if (s < worst) worst = s;
  }
  return Worst{worst, env.exact};
}

}  // namespace norva::monotone
