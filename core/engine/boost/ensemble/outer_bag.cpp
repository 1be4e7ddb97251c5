/*
 * Fits an outer-bagged model. fit_outer_bag validates the inputs, switches the ensemble off in a
 * cloned config and runs fit_bag once per bag in a parallel map. Each bag draws its rows with
 * draw_bag_rows, copies them out with row_subset, fits with its own seed and bag index, and
 * records its in-bag flags. With cell_refit it also records raw tree scores at the rows it left
 * out. The results are unpacked in bag order and merged by soup_models with alpha 1/n_bags each;
 * the soup gets the bag membership and, with cell_refit, goes through attach_oob_cell_correction.
 * A shared atomic sums the out-of-bag scoring time, and only the profile output uses it.
 */
#include "core/engine/boost/ensemble/outer_bag.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "core/engine/boost/ensemble/bag_draws.hpp"
#include "core/engine/boost/ensemble/oob_correction.hpp"
#include "core/engine/boost/ensemble/row_subset.hpp"
#include "core/engine/boost/ensemble/soup.hpp"
#include "core/engine/boost/loop/fit_single.hpp"
#include "core/engine/boost/prof.hpp"
#include "core/engine/boost/sample/draw_hash.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/parallel.hpp"

namespace norva::engine::boost {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds on the steady clock, for the profile timings only.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What one bag hands back; the oob record exists only with cell_refit.
struct BagResult {
  WeightedModel member;
  // Holds its own copy of the in-bag flags, because in_bag below is moved into the soup's
  // membership.
  std::optional<BagOob> oob;
  std::vector<bool> in_bag;
};

// Everything the bags share: read-only inputs and the out-of-bag timing counter.
struct BagContext {
  const Config& base;
  const data::BinnedMatrix& matrix;
  std::span<const float> y;
  const FitSpec& spec;
  const cat::CatEncoderStore& encoders;
  // Also gives every member's alpha, 1/n_bags.
  std::uint16_t n_bags;
  // The target row count for the whole fit; a fixed holdout rescales it per bag in draw_bag_rows.
  std::uint64_t bag_rows;
  bool subagging;
  // Indexed by fit row; draw_bag_rows gathers it at the eligible rows when a fixed holdout is
  // present.
  std::optional<std::span<const std::uint32_t>> strata;
  bool cell_refit;
  bool profiling;
  // All bags add to this at the same time, so only relaxed atomic adds touch it; it is read once,
  // after the map has returned.
  std::atomic<std::uint64_t>& oob_nanos;
};

// The rows whose fixed-holdout flag is false, ascending.
Result<std::vector<std::uint32_t>> eligible_rows(std::span<const bool> mask) {
  std::vector<std::uint32_t> out;
  // Reserving the full mask length covers the case where no row is held out. Example: mask {F,T,F}
  // gives {0,2}.
  NR_TRY(util::try_reserve(out, mask.size(), "outer bag eligible rows"));
  for (std::size_t r = 0; r < mask.size(); ++r) {
    if (!mask[r]) out.push_back(static_cast<std::uint32_t>(r));
  }
  return out;
}

// The draw of step 2 over `n` candidates (all rows, or the eligible ones).
Result<std::vector<std::uint32_t>> draw_positions(const FitSpec& spec, std::uint32_t bag, std::uint64_t n,
                                                  std::optional<std::span<const std::uint32_t>> groups,
                                                  std::optional<std::span<const std::uint32_t>> strata,
                                                  std::uint64_t m, bool subagging) {
  // A grouped draw is chosen before the subagging flag is looked at, so bag groups always mean
  // group subagging.
  if (groups) return group_subagging_rows(spec.seed, bag, *groups, strata, m);
  if (subagging) return subagging_rows_dispatch(spec.seed, bag, n, strata, m);
  // The bootstrap gets n for both counts, so m and strata play no part on this path.
  return bootstrap_rows(spec.seed, bag, n, n);
}

Result<BagResult> fit_bag(const BagContext& ctx, std::size_t b) {
  // The bag index feeds u32 parameters of the draws and the config; this guard makes the narrowing
  // cast exact.
  if (b > std::numeric_limits<std::uint32_t>::max()) return NrError::internal("OuterBag bag index exceeded u32");
  const auto bag = static_cast<std::uint32_t>(b);
  const std::uint32_t n_rows = ctx.matrix.n_rows;
  NR_ASSIGN_OR_RETURN(BagRows drawn,
                      draw_bag_rows(ctx.base, ctx.spec, bag, n_rows, ctx.bag_rows, ctx.subagging, ctx.strata));
  NR_ASSIGN_OR_RETURN(RowSubset subset,
                      row_subset(ctx.matrix, ctx.y, ctx.spec.weights, ctx.spec.exposure, drawn.rows));

  // The copied spec still refers to full-length weight, exposure and holdout columns. Each of them
  // is cleared and replaced by the subset's own, so the bag fit never reads a column indexed by
  // fit row.
  FitSpec spec = ctx.spec;
  spec.weights.reset();
  spec.exposure.reset();
  if (subset.weights) spec.weights = std::span<const float>(*subset.weights);
  if (subset.exposure) spec.exposure = std::span<const float>(*subset.exposure);
  spec.fixed_holdout.reset();
  // These flags index positions in drawn.rows, which are the subset's rows, not fit rows.
  if (drawn.holdout) spec.fixed_holdout = drawn.holdout->flags();
  // Group ids are indexed by fit row and have already been used by the draw, so the subset fit
  // gets none.
  spec.bag_groups.reset();
  // Depends only on the spec seed and the bag index, so a bag's fit does not depend on which
  // worker runs it.
  spec.seed = bag_seed(ctx.spec.seed, bag);
  Config config = ctx.base.clone();
  config.bag_index = bag;

  NR_ASSIGN_OR_RETURN(Model model, fit_single(config, subset.matrix, subset.y, spec, ctx.encoders));

  // Flags are per fit row. A bootstrap repeat sets the same flag again, and held-out rows appended
  // to drawn.rows count as in-bag.
  NR_ASSIGN_OR_RETURN(std::vector<bool> in_bag, util::try_alloc<bool>(n_rows, "outer bag membership", false));
  for (const std::uint32_t r : drawn.rows) {
    if (r < n_rows) in_bag[r] = true;
  }

  std::optional<BagOob> oob;
  if (ctx.cell_refit) {
    // The out-of-bag rows are the rows never drawn, in ascending order; only they are scored, into
    // a vector the length of all fit rows.
    std::vector<std::uint32_t> out_rows;
    NR_TRY(util::try_reserve(out_rows, n_rows, "outer bag out-of-bag rows"));
    for (std::uint32_t r = 0; r < n_rows; ++r) {
      if (!in_bag[r]) out_rows.push_back(r);
    }
    NR_ASSIGN_OR_RETURN(std::vector<float> scores, util::try_alloc<float>(n_rows, "outer bag out-of-bag scores"));
    // Only the scoring call is timed. Bags overlap, so the summed time can exceed the wall-clock
    // time.
    const Clock::time_point start = Clock::now();
    NR_TRY(model.score_trees_rows(ctx.matrix, out_rows, scores));
    if (ctx.profiling) {
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      // A negative duration is clamped to 0 before the unsigned cast, so it cannot wrap to a huge
      // count.
      ctx.oob_nanos.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(nanos, 0)),
                              std::memory_order_relaxed);
    }
    // Copies in_bag here, because the original is moved into the returned result.
    NR_TRY(util::try_grow("outer bag out-of-bag record", [&] { oob.emplace(BagOob{in_bag, std::move(scores)}); }));
  }
  // Every bag gets alpha 1/n_bags, so the soup's alphas sum to 1 within its tolerance.
  return BagResult{WeightedModel{std::move(model), 1.0 / static_cast<double>(ctx.n_bags)}, std::move(oob),
                   std::move(in_bag)};
}

}  // namespace

std::uint64_t bag_row_count(float bag_subsample, std::uint64_t n_rows) {
  // Example: 0.63 × 1000 rounds to 630. 0.0001 × 1000 rounds to 0 and is clamped up to 1. With
  // n_rows = 0 the upper bound max(n_rows, 1) still yields 1.
  const double product = std::round(static_cast<double>(bag_subsample) * static_cast<double>(n_rows));
  const std::uint64_t rows = util::saturating_cast<std::uint64_t>(product);
  return std::clamp<std::uint64_t>(rows, 1, std::max<std::uint64_t>(n_rows, 1));
}

std::uint64_t masked_bag_row_count(std::uint64_t bag_rows, std::uint64_t eligible, std::uint64_t n_rows) {
  // Scales the bag size to the eligible share, rounding up. Example: 630 bag rows with 800 of 1000
  // rows eligible give ceil(504.0) = 504, and the result is never below 1.
  const double share =
      std::ceil(static_cast<double>(bag_rows) * static_cast<double>(eligible) / static_cast<double>(n_rows));
  return std::max<std::uint64_t>(1, util::saturating_cast<std::uint64_t>(share));
}

std::uint64_t bag_seed(std::uint64_t seed, std::uint32_t bag) { return draw_key(seed ^ kRowDrawPurpose, bag, 0); }

Result<BagRows> draw_bag_rows(const Config& config, const FitSpec& spec, std::uint32_t bag, std::uint32_t n_rows,
                              std::uint64_t bag_rows, bool subagging,
                              std::optional<std::span<const std::uint32_t>> strata) {
  BagRows out;
  // Under a fixed holdout the draw runs over eligible positions 0..eligible-1. Those positions are
  // mapped back to fit rows, and then every held-out row is appended once and flagged for early
  // stopping.
  if (spec.fixed_holdout) {
    const std::span<const bool> mask = *spec.fixed_holdout;
    NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> eligible, eligible_rows(mask));
    const std::uint64_t bag_n = masked_bag_row_count(bag_rows, eligible.size(), n_rows);
    std::optional<std::vector<std::uint32_t>> groups_at, strata_at;
    if (spec.bag_groups) {
      // Groups and strata are indexed by fit row, so they are gathered at the eligible rows to
      // line up with the draw's positions.
      NR_ASSIGN_OR_RETURN(groups_at, gather_strata(*spec.bag_groups, eligible));
    }
    if (strata) {
      NR_ASSIGN_OR_RETURN(strata_at, gather_strata(*strata, eligible));
    }
    std::optional<std::span<const std::uint32_t>> groups_view, strata_view;
    if (groups_at) groups_view = *groups_at;
    if (strata_at) strata_view = *strata_at;
    NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> positions,
                        draw_positions(spec, bag, eligible.size(), groups_view, strata_view, bag_n, subagging));
    // Leaves room for the drawn rows plus each held-out row.
    const std::size_t held = mask.size() - eligible.size();
    NR_TRY(util::try_reserve(out.rows, positions.size() + held, "outer bag rows"));
    for (const std::uint32_t p : positions) {
      // A position past the eligible list has no fit row to map back to.
      if (p >= eligible.size()) return NrError::internal("outer bag draw escaped eligible rows");
      out.rows.push_back(eligible[p]);
    }
    const std::size_t drawn = out.rows.size();
    for (std::size_t r = 0; r < mask.size(); ++r) {
      if (mask[r]) out.rows.push_back(static_cast<std::uint32_t>(r));
    }
    NR_ASSIGN_OR_RETURN(out.holdout, HoldoutMask::all_false(out.rows.size(), "outer bag holdout"));
    // Only the appended suffix is flagged. Example: eligible {0,2,3}, held {1}, positions {2,0,2}
    // give rows {3,0,3,1} and flags {F,F,F,T}.
    for (std::size_t p = drawn; p < out.rows.size(); ++p) out.holdout->set(p);
  } else {
    // Without a fixed holdout the positions are already fit rows, and the groups pass through
    // unchanged.
    NR_ASSIGN_OR_RETURN(out.rows,
                        draw_positions(spec, bag, n_rows, spec.bag_groups, strata, bag_rows, subagging));
    // A bootstrap bag (by groups or not) holds out a share of its own rows; a
    // subagging bag leaves the carving to its fit.
    if (!subagging) {
      NR_ASSIGN_OR_RETURN(out.holdout,
                          bootstrap_holdout_mask(out.rows, config.validation_fraction, spec.seed, bag, strata));
    }
  }
  // Runs on the final list and flags in both branches, after any holdout is set.
  NR_TRY(ensure_bag_training_mass(out.rows, out.holdout, spec));
  return out;
}

Result<Model> fit_outer_bag(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                            const FitSpec& spec, const cat::CatEncoderStore& encoders, float bag_subsample,
                            std::uint16_t n_bags,
                            const std::optional<boosters::EnsembleSpec::CellRefit>& cell_refit) {
  NR_TRY(validate_ensemble_fit_inputs(config, matrix, y.size(), spec));
  Config base = config.clone();
  // Each bag's config no longer names an ensemble, so fit_single fits it as a single model.
  base.booster.ensemble.kind = boosters::EnsembleSpec::Off{};
  // A single bag skips the draw and the soup: it is the plain fit on all rows, with no membership
  // and no correction even when cell_refit is set.
  if (n_bags == 1) return fit_single(base, matrix, y, spec, encoders);

  const std::uint32_t n_rows = matrix.n_rows;
  const std::uint64_t bag_rows = bag_row_count(bag_subsample, n_rows);
  // A subsample below 1 selects subagging; 1 or more selects the bootstrap.
  const bool subagging = bag_subsample < 1.0f;
  NR_ASSIGN_OR_RETURN(const std::optional<std::vector<std::uint32_t>> strata,
                      es_strata_for_loss(spec.loss.objective_tag().loss, y));
  std::optional<std::span<const std::uint32_t>> strata_view;
  if (strata) strata_view = *strata;

  const bool profiling = prof::detail::read_switch();
  if (profiling) {
    // The estimates assume one byte per bin cell, as the u8 columns store.
    const double n_axes = static_cast<double>(matrix.columns.size());
    fmt::print(stderr,
               "[mem] structures: shared X {:.0f} MB ({} rows x {} feats, u8) | per-bag X ~{:.0f} MB x {} bags run "
               "concurrently\n",
               n_axes * static_cast<double>(n_rows) / 1e6, n_rows, matrix.columns.size(),
               n_axes * static_cast<double>(bag_rows) / 1e6, n_bags);
  }
  prof::mem("fit start");
  const Clock::time_point loop_start = Clock::now();

  // Lives on this stack; the map finishes before the counter is read or destroyed.
  std::atomic<std::uint64_t> oob_nanos{0};
  const BagContext ctx{.base = base,
                       .matrix = matrix,
                       .y = y,
                       .spec = spec,
                       .encoders = encoders,
                       .n_bags = n_bags,
                       .bag_rows = bag_rows,
                       .subagging = subagging,
                       .strata = strata_view,
                       .cell_refit = cell_refit.has_value(),
                       .profiling = profiling,
                       .oob_nanos = oob_nanos};
  // Each bag is isolated: a worker waiting inside one bag's parallel work
  // never takes up another whole bag on top of its stack.
  NR_ASSIGN_OR_RETURN(std::vector<BagResult> bags, util::parallel_map(n_bags, [&](std::size_t b) {
                        return util::isolate([&] { return fit_bag(ctx, b); });
                      }));

  OuterBagTimes times;
  times.bag_loop = seconds_since(loop_start);
  prof::mem("after bag_loop");

  std::vector<WeightedModel> members;
  std::vector<BagOob> oobs;
  std::vector<std::vector<bool>> membership;
  // The moves share one growth guard. With cell_refit, each bag that returned has an oob record,
  // so oobs lines up with bag order.
  NR_TRY(util::try_grow("outer bag results", [&] {
    members.reserve(bags.size());
    membership.reserve(bags.size());
    for (BagResult& bag : bags) {
      members.push_back(std::move(bag.member));
      if (bag.oob) oobs.push_back(std::move(*bag.oob));
      membership.push_back(std::move(bag.in_bag));
    }
  }));
  // Frees the emptied results before the soup allocates its merged trees.
  bags.clear();

  const Clock::time_point soup_start = Clock::now();
  NR_ASSIGN_OR_RETURN(Model soup, soup_models(members));
  // One flag vector per bag, in bag order, matching the soup's bag ranges.
  soup.bag_membership = std::move(membership);
  times.soup = seconds_since(soup_start);
  members.clear();

  if (!cell_refit) {
    if (profiling) {
      fmt::print(stderr, "[outer-bag] bag_loop {:.2f}s | soup {:.2f}s | no cell_refit\n", times.bag_loop, times.soup);
    }
    return soup;
  }
  // Converted only here, since only the correction's profile reads it.
  times.oob_predict = static_cast<double>(oob_nanos.load()) / 1e9;
  return attach_oob_cell_correction(std::move(soup), matrix, y, spec, oobs, *cell_refit, times);
}

}  // namespace norva::engine::boost
