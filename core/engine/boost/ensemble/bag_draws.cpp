/*
 * Draws the row list of one ensemble bag in one of three ways: bootstrap draws with replacement
 * from a hashed key per draw, subagging without replacement by a seeded partial Fisher-Yates
 * shuffle, or group subagging. Subagging can be stratified, with per-stratum quotas from
 * largest-remainder apportionment. Group subagging numbers the groups, draws whole groups through
 * the same subagging paths, and expands them back to rows. Each stream is seeded from (seed, bag)
 * plus a purpose and, for strata, the stratum value. ensure_bag_training_mass later patches a
 * weighted bag whose training entries carry no positive weight.
 */
#include "core/engine/boost/ensemble/bag_draws.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "core/backend/rng.hpp"
#include "core/engine/boost/sample/draw_hash.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/mix.hpp"

namespace norva::engine::boost {
namespace {

// This is 2^32, one past the largest u32 row id; the size limits below compare against it.
constexpr std::uint64_t kU32Rows = std::uint64_t{1} << 32;  // row ids 0 .. u32::MAX

// The plain subagging stream is seeded from splitmix64(seed ^ kRowDrawPurpose
// ^ bag * kIndexMulA): exactly the stream nr_rng derives for (bag, purpose 2,
// index 0), because the purpose term 2 * util::kMixMulA is that constant.
static_assert(std::uint64_t{backend::kPurposeSubagging} * util::kMixMulA == kRowDrawPurpose);

// The first `take` positions of a partial Fisher-Yates shuffle of `items`:
// step i swaps position i with i + (output mod remaining).
template <class T>
void partial_shuffle(backend::Pcg128& rng, std::span<T> items, std::uint64_t take) {
  const std::uint64_t len = items.size();
  for (std::uint64_t i = 0; i < take; ++i) {
    // Callers clamp take to the length, so left is len - i in practice; the max only keeps the
    // modulus nonzero. For example, with len 5 and take 2, step 0 swaps with a position in 0..4
    // and step 1 with one in 1..4.
    const std::uint64_t left = std::max<std::uint64_t>(len - i, 1);
    const std::uint64_t j = i + rng.next_u64() % left;
    std::swap(items[i], items[j]);
  }
}

Result<std::vector<std::uint32_t>> plain_subagging(std::uint64_t seed, std::uint32_t bag, std::uint64_t n,
                                                   std::uint64_t m) {
  // Asking for more rows than exist shuffles everything and returns every row, sorted.
  m = std::min(m, n);
  // Every iota value must fit in u32, so n is refused at 2^32.
  if (n >= kU32Rows) return NrError::invalid_input("subagging supports at most u32::MAX rows");
  std::vector<std::uint32_t> idx;
  NR_TRY(util::try_resize(idx, static_cast<std::size_t>(n), "subagging index"));
  std::iota(idx.begin(), idx.end(), std::uint32_t{0});
  // This is stream index 0 of the subagging purpose, the stream the static_assert above ties to
  // the constant-based seed formula.
  backend::Pcg128 rng = backend::nr_rng(seed, bag, backend::kPurposeSubagging, 0);
  partial_shuffle(rng, std::span<std::uint32_t>(idx), m);
  // Only the first m shuffled positions are the draw; sorting then lists the bag's rows ascending
  // whatever the shuffle order was.
  idx.resize(static_cast<std::size_t>(m));
  std::sort(idx.begin(), idx.end());
  return idx;
}

Result<std::vector<std::uint32_t>> stratified_subagging(std::uint64_t seed, std::uint32_t bag, std::uint64_t n,
                                                        std::span<const std::uint32_t> strata, std::uint64_t m) {
  // strata is indexed by row, so it must have exactly one entry per row.
  if (strata.size() != n) {
    return NrError::shape_mismatch(
        fmt::format("stratified subagging strata len {} != n_rows {}", strata.size(), n));
  }
  m = std::min(m, n);
  if (n > kU32Rows) return NrError::invalid_input("stratified subagging supports at most u32::MAX rows");

  // (stratum, row) packed so that one unsigned sort groups the rows by
  // stratum ascending, rows ascending inside each stratum.
  std::vector<std::uint64_t> keyed;
  NR_TRY(util::try_resize(keyed, static_cast<std::size_t>(n), "stratified subagging row"));
  // The row goes in the low 32 bits and the stratum in the high 32. The check above keeps r below
  // 2^32, so the low half holds it whole.
  for (std::size_t r = 0; r < n; ++r) keyed[r] = (std::uint64_t{strata[r]} << 32) | r;
  std::sort(keyed.begin(), keyed.end());

  std::vector<std::size_t> starts;  // run s is keyed[starts[s] .. starts[s + 1])
  std::vector<std::uint64_t> sizes;
  // Runs of equal high halves are the strata, and a final sentinel lets run s end at starts[s +
  // 1]. For example, strata [2, 0, 2] sort to stratum 0 (row 1) then stratum 2 (rows 0 and 2),
  // giving starts [0, 1, 3] and sizes [1, 2].
  NR_TRY(util::try_grow("stratified subagging row", [&] {
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      if (i == 0 || (keyed[i] >> 32) != (keyed[i - 1] >> 32)) {
        starts.push_back(i);
        sizes.push_back(0);
      }
      ++sizes.back();
    }
    starts.push_back(keyed.size());
  }));
  std::vector<std::uint64_t> counts;
  // Each count stays within its stratum's size, and the counts sum to m, which was clamped to n
  // above.
  NR_TRY(util::try_grow("stratified subagging row", [&] { counts = stratified_apportionment(sizes, m); }));

  std::vector<std::uint32_t> out;
  NR_TRY(util::try_reserve(out, static_cast<std::size_t>(m), "stratified subagging row"));
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    std::span<std::uint64_t> run(keyed.data() + starts[s], keyed.data() + starts[s + 1]);
    const auto stratum = static_cast<std::uint32_t>(run.front() >> 32);
    // The stream is keyed by the stratum value, not the run index, so a stratum's draw does not
    // depend on which other strata are present.
    backend::Pcg128 rng = backend::nr_rng(seed, bag, backend::kPurposeStratifiedSubagging, stratum);
    partial_shuffle(rng, run, counts[s]);
    // The low 32 bits of a shuffled key are its row.
    for (std::uint64_t i = 0; i < counts[s]; ++i) out.push_back(static_cast<std::uint32_t>(run[i]));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<std::vector<std::uint32_t>> bootstrap_rows(std::uint64_t seed, std::uint32_t bag, std::uint64_t n_rows,
                                                  std::uint64_t n_draws) {
  std::vector<std::uint32_t> out;
  // With no rows, the result is empty even when draws are asked for; this also keeps the modulo
  // below from dividing by zero.
  if (n_rows == 0) return out;
  // Refused before reserving: draw indices must stay below 2^32.
  if (n_draws > kU32Rows) return NrError::invalid_input("bootstrap supports at most u32::MAX sampled rows");
  NR_TRY(util::try_reserve(out, static_cast<std::size_t>(n_draws), "bootstrap row"));
  // Each draw hashes (base, bag, i) on its own, so the first k rows are the same whatever n_draws
  // is.
  const std::uint64_t base = seed ^ kRowDrawPurpose;
  for (std::uint64_t i = 0; i < n_draws; ++i) {
    // The row is the hashed key reduced modulo n_rows.
    const std::uint64_t row = draw_key(base, bag, i) % n_rows;
    if (row > std::numeric_limits<std::uint32_t>::max()) return NrError::internal("bootstrap row exceeded u32");
    out.push_back(static_cast<std::uint32_t>(row));
  }
  return out;
}

// Largest-remainder split of m over the strata: each stratum gets the floor of its proportional
// share, capped at its size, and leftover units then go one at a time by descending remainder. For
// example, sizes [5, 3, 2] with m = 4 give shares 2.0, 1.2 and 0.8, so floors 2, 1, 0. The one
// unit left goes to stratum 2, giving [2, 1, 1].
std::vector<std::uint64_t> stratified_apportionment(std::span<const std::uint64_t> sizes, std::uint64_t m) {
  const std::size_t k = sizes.size();
  std::vector<std::uint64_t> counts(k, 0);
  const std::uint64_t total = std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0});
  // When every stratum is empty, every count is zero.
  if (total == 0) return counts;
  const std::uint64_t target = std::min(m, total);

  std::vector<double> remainder(k, 0.0);
  std::uint64_t given = 0;
  for (std::size_t s = 0; s < k; ++s) {
    // Product first, then the division, both in f64.
    const double share = static_cast<double>(sizes[s]) * static_cast<double>(target) / static_cast<double>(total);
    // The min keeps a count within its stratum even if f64 rounding lifts the share above the
    // size.
    counts[s] = std::min(util::saturating_cast<std::uint64_t>(std::floor(share)), sizes[s]);
    remainder[s] = share - static_cast<double>(counts[s]);
    given += counts[s];
  }
  // The guard keeps left from wrapping if the rounded floors ever sum above target.
  std::uint64_t left = target > given ? target - given : 0;

  // Largest remainders first; equal remainders go to the earlier stratum.
  std::vector<std::size_t> order(k);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return util::total_less(remainder[b], remainder[a]); });
  bool gave = true;
  // Each pass gives at most one unit per stratum that still has room. A pass that gives nothing
  // ends the loop.
  while (left > 0 && gave) {
    gave = false;
    for (const std::size_t s : order) {
      if (left == 0) break;
      if (counts[s] >= sizes[s]) continue;
      ++counts[s];
      --left;
      gave = true;
    }
  }
  return counts;
}

Result<std::vector<std::uint32_t>> subagging_rows_dispatch(std::uint64_t seed, std::uint32_t bag, std::uint64_t n,
                                                           std::optional<std::span<const std::uint32_t>> strata,
                                                           std::uint64_t m) {
  if (strata) return stratified_subagging(seed, bag, n, *strata, m);
  return plain_subagging(seed, bag, n, m);
}

Result<std::vector<std::uint32_t>> group_subagging_rows(std::uint64_t seed, std::uint32_t bag,
                                                        std::span<const std::uint32_t> groups,
                                                        std::optional<std::span<const std::uint32_t>> strata,
                                                        std::uint64_t m) {
  const std::uint64_t n = groups.size();
  // With no rows there are no groups, so the bag is empty.
  if (n == 0) return std::vector<std::uint32_t>{};
  if (strata && strata->size() != n) {
    return NrError::shape_mismatch(fmt::format("bag strata len {} != groups len {}", strata->size(), n));
  }
  if (n > kU32Rows) return NrError::invalid_input("group subagging supports at most u32::MAX rows");

  // Group numbers in order of first appearance. The map only answers
  // lookups; its iteration order is never used.
  std::vector<std::uint32_t> group_of_row;
  NR_TRY(util::try_resize(group_of_row, groups.size(), "group subagging row"));
  std::vector<std::uint64_t> group_size;
  NR_TRY(util::try_grow("group subagging row", [&] {
    std::unordered_map<std::uint32_t, std::uint32_t> number_of_id;
    for (std::size_t r = 0; r < groups.size(); ++r) {
      // try_emplace keeps an existing id's number, so numbers run 0, 1, 2, ... in order of first
      // appearance. For example, groups [7, 3, 7] give numbers [0, 1, 0] and sizes [2, 1].
      const auto [it, fresh] = number_of_id.try_emplace(groups[r], static_cast<std::uint32_t>(group_size.size()));
      if (fresh) group_size.push_back(0);
      group_of_row[r] = it->second;
      ++group_size[it->second];
    }
  }));
  const std::size_t n_groups = group_size.size();

  // Rows of group g: members[offset[g] .. offset[g + 1]), ascending.
  std::vector<std::size_t> offset;
  std::vector<std::uint32_t> members;
  NR_TRY(util::try_resize(offset, n_groups + 1, "group subagging row"));
  NR_TRY(util::try_resize(members, groups.size(), "group subagging row"));
  // The offsets are prefix sums of the group sizes; for sizes [2, 1] they are [0, 2, 3].
  for (std::size_t g = 0; g < n_groups; ++g) offset[g + 1] = offset[g] + group_size[g];
  {
    std::vector<std::size_t> fill(offset.begin(), offset.end() - 1);
    // Rows are placed in ascending row order, so each group's members come out ascending. For the
    // groups above, members are [0, 2, 1].
    for (std::size_t r = 0; r < groups.size(); ++r) members[fill[group_of_row[r]]++] = static_cast<std::uint32_t>(r);
  }

  // A group's stratum is the one holding most of its rows; on equal counts
  // the smaller stratum value.
  std::vector<std::uint32_t> group_strata;
  if (strata) {
    NR_TRY(util::try_resize(group_strata, n_groups, "group subagging row"));
    std::vector<std::uint32_t> seen;
    for (std::size_t g = 0; g < n_groups; ++g) {
      NR_TRY(util::try_grow("group subagging row", [&] {
        seen.clear();
        for (std::size_t i = offset[g]; i < offset[g + 1]; ++i) seen.push_back((*strata)[members[i]]);
      }));
      std::sort(seen.begin(), seen.end());
      // Every group has at least one row, so seen is never empty here.
      std::uint32_t best = seen.front();
      std::size_t best_count = 0;
      for (std::size_t i = 0; i < seen.size();) {
        std::size_t j = i;
        while (j < seen.size() && seen[j] == seen[i]) ++j;
        // A strict greater-than keeps the earlier, smaller stratum value when counts tie.
        if (j - i > best_count) {
          best = seen[i];
          best_count = j - i;
        }
        i = j;
      }
      group_strata[g] = best;
    }
  }

  // Target group count: m rows' worth of groups, half away from zero, at least one.
  const double share = std::round(static_cast<double>(m) * static_cast<double>(n_groups) / static_cast<double>(n));
  std::uint64_t g = util::saturating_cast<std::uint64_t>(share);
  g = g == 0 ? 1 : std::min<std::uint64_t>(g, n_groups);

  // Group numbers are drawn in place of rows, stratified by each group's stratum when strata are
  // given.
  NR_ASSIGN_OR_RETURN(
      const std::vector<std::uint32_t> drawn,
      subagging_rows_dispatch(seed, bag, n_groups,
                              strata ? std::optional<std::span<const std::uint32_t>>(group_strata) : std::nullopt, g));

  std::size_t total = 0;
  for (const std::uint32_t d : drawn) total += group_size[d];
  std::vector<std::uint32_t> out;
  NR_TRY(util::try_reserve(out, total, "group subagging row"));
  // Each drawn group expands to all of its member rows.
  for (const std::uint32_t d : drawn) out.insert(out.end(), members.begin() + offset[d], members.begin() + offset[d + 1]);
  std::sort(out.begin(), out.end());
  return out;
}

// Does nothing without weights, or when some training entry of the bag points at a row with
// positive weight. Otherwise it picks the first positive-weight row outside the fixed holdout as
// the rescue row. Rows of the rescue's bag group (or just the rescue row) that are missing from
// the bag and not fixed-held-out join it. Entries of that group lose their holdout flag.
Status ensure_bag_training_mass(std::vector<std::uint32_t>& rows, std::optional<HoldoutMask>& holdout,
                                const FitSpec& spec) {
  if (!spec.weights) return {};
  const std::span<const float> w = *spec.weights;
  // Rows past the end of the weight vector count as having no positive weight.
  const auto positive = [&](std::uint32_t r) { return r < w.size() && w[r] > 0.0f; };
  const std::size_t held = holdout ? holdout->size() : 0;
  // Entries past the holdout's end are training entries.
  const auto validation_entry = [&](std::size_t p) { return p < held && (*holdout)[p]; };
  for (std::size_t p = 0; p < rows.size(); ++p) {
    if (!validation_entry(p) && positive(rows[p])) return {};
  }

  const auto fixed = spec.fixed_holdout;
  const auto fixed_validation = [&](std::size_t r) { return fixed && r < fixed->size() && (*fixed)[r]; };
  std::optional<std::uint32_t> rescue;
  for (std::size_t r = 0; r < w.size(); ++r) {
    if (w[r] > 0.0f && !fixed_validation(r)) {
      rescue = static_cast<std::uint32_t>(r);
      break;
    }
  }
  // Every positive-weight row is in the fixed holdout, or no weight is positive.
  if (!rescue) return NrError::invalid_input("bag has no eligible positive training mass");

  const auto groups = spec.bag_groups;
  std::optional<std::uint32_t> group;
  // The rescue row has a group only when bag_groups covers its index.
  if (groups && *rescue < groups->size()) group = (*groups)[*rescue];
  const auto with_rescue = [&](std::size_t r) {
    return r == *rescue || (group && r < groups->size() && (*groups)[r] == *group);
  };

  // Rows of the rescue group that join the bag, in row order.
  std::vector<std::uint32_t> sorted_rows;
  std::vector<std::uint32_t> joining;
  NR_TRY(util::try_grow("bag training mass row", [&] {
    sorted_rows.assign(rows.begin(), rows.end());
    std::sort(sorted_rows.begin(), sorted_rows.end());
    // Without a group only the rescue row itself is a candidate; with one, every row of bag_groups
    // is scanned.
    const std::size_t candidates = group ? groups->size() : std::size_t{*rescue} + 1;
    for (std::size_t r = group ? 0 : *rescue; r < candidates; ++r) {
      if (!with_rescue(r) || fixed_validation(r)) continue;
      // A row already anywhere in the bag, as a training or held-out entry, does not join again.
      if (std::binary_search(sorted_rows.begin(), sorted_rows.end(), static_cast<std::uint32_t>(r))) continue;
      joining.push_back(static_cast<std::uint32_t>(r));
    }
  }));

  // Everything that can fail runs before the first change to the caller's lists.
  NR_TRY(util::try_reserve(rows, rows.size() + joining.size(), "bag training mass row"));
  std::optional<HoldoutMask> next;
  if (holdout) {
    // Held-out entries of the rescue group turn into training entries. When
    // rows join, the mask is laid out over the row list so that every
    // joining row's entry sits at its own position (and reads training).
    const std::size_t shared = std::min(held, rows.size());
    // Without joining rows the mask keeps its old length. With them it covers the extended row
    // list, and positions past the old mask start as training.
    const std::size_t len = joining.empty() ? held : rows.size() + joining.size();
    NR_ASSIGN_OR_RETURN(next, HoldoutMask::all_false(len, "bag holdout"));
    const std::size_t keep = joining.empty() ? held : shared;  // entries past the row list name no row
    for (std::size_t p = 0; p < keep; ++p) {
      // An entry whose row is the rescue row or in its group has its validation flag dropped.
      const bool turned = p < shared && with_rescue(rows[p]);
      if ((*holdout)[p] && !turned) next->set(p);
    }
  }
  // These are the first changes to the caller's lists, made only after every step that can fail
  // has succeeded.
  rows.insert(rows.end(), joining.begin(), joining.end());
  if (next) *holdout = std::move(*next);
  return {};
}

}  // namespace norva::engine::boost
