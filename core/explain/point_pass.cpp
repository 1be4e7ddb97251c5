/*
 * Evaluates a run of check points chunk by chunk and tile by tile, producing per-point ensemble
 * values, scores and joint weights, plus the first points where the checks disagree.
 * run_point_pass allocates the requested output columns, plans each effect once with effect_plans,
 * and hands chunks to run_chunk, which owns its scratch buffers. Within a tile, bins and the
 * correction come first, then trees, then weights and effects, and a setup fault stops the chunk
 * at that tile. Each chunk reports its faults and mismatches in a ChunkResult, and the pass folds
 * these together in chunk order.
 */
#include "core/explain/point_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "core/explain/check_points.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::explain {
namespace {

// Names the buffer growth in chunk_scratch when its allocation fails.
constexpr const char* kAllocLabel = "check point pass";

// What one chunk of points found; the pass combines chunks in order.
struct ChunkResult {
  // Each stage keeps its own fault; once a stage has failed it is skipped in the later tiles of
  // the chunk, so a later tile cannot add a second one.
  StageFault setup, trees, correction, effects, weights;
  // Point index of the first disagreement found in this chunk, or kNone; the search stops once it
  // is set.
  std::uint64_t sum_mismatch = StageFault::kNone;
  std::uint64_t shap_mismatch = StageFault::kNone;
};

// Per-chunk buffers, one tile long each.
struct ChunkScratch {
  PointTile tile;
  EffectScratch effect;
  std::vector<double> e, f, corr, v, value, phi;
};

// Builds one chunk's buffers: five per-point columns of kTilePoints values, and a phi block with
// one kTilePoints column per Shapley slot, which stays empty without a spread. Growth runs inside
// util::try_grow, so an allocation failure comes back as an error tagged with kAllocLabel.
Result<ChunkScratch> chunk_scratch(const PointPass& pass) {
  NR_ASSIGN_OR_RETURN(PointTile tile, PointTile::make(pass.gate, pass.reps, pass.n_raw, pass.n_axes));
  NR_ASSIGN_OR_RETURN(EffectScratch effect, EffectScratch::make());
  ChunkScratch s{std::move(tile), std::move(effect), {}, {}, {}, {}, {}, {}};
  const std::size_t slots = pass.spread != nullptr ? pass.spread->n_slots : 0;
  NR_TRY(util::try_grow(kAllocLabel, [&] {
    for (std::vector<double>* buf : {&s.e, &s.f, &s.corr, &s.v, &s.value}) buf->resize(kTilePoints);
    s.phi.resize(slots * kTilePoints);
  }));
  return s;
}

// How an effect's value is shared among its features' attributions: not at
// all, or value / order, which for an order that is a power of two is the
// product with its reciprocal (both round the same exact quotient).
enum class Share : std::uint8_t { None, Multiply, Divide };

// How the pass adds one effect, fixed once per pass.
struct EffectPlan {
  std::optional<TileEffect::DenseLookup> fused;  // read and added in one loop
  Share share = Share::None;
  double order = 1.0;
  std::vector<std::size_t> slots;  // the attribution slots of its features, with a spread
};

// Plans every effect once per pass, and chunks only read the plans. Without a spread each plan
// keeps Share::None and order 1, so only V is formed.
std::vector<EffectPlan> effect_plans(const PointPass& pass) {
  std::vector<EffectPlan> plans(pass.effects.size());
  for (std::size_t k = 0; k < plans.size(); ++k) {
    EffectPlan& p = plans[k];
    if (pass.spread != nullptr) {
      p.order = pass.spread->order[k];
      // Orders 1, 2, 4 and 8 have exact reciprocals, so x * (1/order) equals x / order and the
      // multiply is used; order 3, for example, keeps the division.
      p.share = p.order == 1.0 || p.order == 2.0 || p.order == 4.0 || p.order == 8.0 ? Share::Multiply
                                                                                     : Share::Divide;
      p.slots = pass.spread->slots[k];
    }
    // When the effect offers no dense lookup, fused stays empty and tile_effects evaluates it
    // through add_evaluated; the same happens when the fusion is dropped below.
    p.fused = pass.effects[k].dense_lookup();
    // The fused loop gives each of its axes one attribution.
    if (p.fused && p.share != Share::None && p.slots.size() != p.fused->rank) p.fused.reset();
  }
  return plans;
}

// A dense lookup of R axes over points 0 .. n-1 of the tile, read and added
// in one loop: V += x and, for each of the effect's R features, φ += x / order.
template <std::size_t R, Share S>
void add_fused(const EffectPlan& p, const PointTile& tile, std::size_t n, double* v, double* const* phi) {
  const TileEffect::DenseLookup& d = *p.fused;
  const std::uint32_t* cells[R];
  const std::uint32_t* off[R];
  for (std::size_t r = 0; r < R; ++r) {
    cells[r] = tile.cells(d.raws[r]);
    off[r] = d.offsets[r];
  }
  const double* values = d.values;
  const double order = p.order;
  const double inverse = 1.0 / order;
  // Each point's flat index is the sum of its per-axis offsets: with off[0][c] = c and off[1][c] =
  // 4c, cells (3, 2) read values[11].
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t flat = off[0][cells[0][i]];
    for (std::size_t r = 1; r < R; ++r) flat += off[r][cells[r][i]];
    const double x = values[flat];
    v[i] += x;
    // The share is fixed per instantiation, so for Share::None the attribution loop is removed at
    // compile time and no point pays a runtime branch.
    if constexpr (S != Share::None) {
      const double q = S == Share::Multiply ? x * inverse : x / order;
      for (std::size_t r = 0; r < R; ++r) phi[r][i] += q;
    }
  }
}

template <std::size_t R>
void add_fused(const EffectPlan& p, const PointTile& tile, std::size_t n, double* v, double* const* phi) {
  switch (p.share) {
    case Share::None: return add_fused<R, Share::None>(p, tile, n, v, phi);
    case Share::Multiply: return add_fused<R, Share::Multiply>(p, tile, n, v, phi);
    case Share::Divide: return add_fused<R, Share::Divide>(p, tile, n, v, phi);
  }
}

// Any other effect: its values first, then added.
std::size_t add_evaluated(const PointPass& pass, const EffectPlan& p, std::size_t k, ChunkScratch& s, std::size_t n,
                          std::uint64_t first, StageFault& fault) {
  double* value = s.value.data();
  double* v = s.v.data();
  // eval may stop early at a failing point, recording it in fault; it returns how many leading
  // points it filled, and only those are added, so n shrinks for the rest of the tile.
  n = pass.effects[k].eval(s.tile, n, value, first, fault, s.effect);
  for (std::size_t i = 0; i < n; ++i) v[i] += value[i];
  if (p.share == Share::None) return n;
  // value is rescaled in place to each feature's share after V has taken the full value, so
  // afterwards the buffer no longer holds the effect's value.
  if (p.share == Share::Multiply) {
    const double inverse = 1.0 / p.order;
    for (std::size_t i = 0; i < n; ++i) value[i] *= inverse;
  } else {
    for (std::size_t i = 0; i < n; ++i) value[i] /= p.order;
  }
  // The same share goes to every slot of the effect's features, with slot s of point i at phi[s *
  // kTilePoints + i].
  for (const std::size_t slot : p.slots) {
    double* col = s.phi.data() + slot * kTilePoints;
    for (std::size_t i = 0; i < n; ++i) col[i] += value[i];
  }
  return n;
}

// The effects of one tile: V into s.v and, with a spread, the attributions
// into s.phi. A failing effect ends the tile at its point: returns the
// points before it.
std::size_t tile_effects(const PointPass& pass, std::span<const EffectPlan> plans, ChunkScratch& s, std::size_t n,
                         std::uint64_t first, StageFault& fault) {
  // V starts at pass.start and phi at zero for every tile; effects are then added in their listed
  // order, matching the order of the per-point sum.
  std::fill_n(s.v.data(), n, pass.start);
  std::fill(s.phi.begin(), s.phi.end(), 0.0);
  // The loop stops once n reaches zero; fused effects never shorten n, only evaluated ones can.
  for (std::size_t k = 0; k < plans.size() && n > 0; ++k) {
    const EffectPlan& p = plans[k];
    if (!p.fused) {
      n = add_evaluated(pass, p, k, s, n, first, fault);
      continue;
    }
    // With Share::None, phi stays all null, and the fused loop never reads it.
    std::array<double*, TileEffect::kFusedRank> phi{};
    if (p.share != Share::None) {
      for (std::size_t r = 0; r < p.slots.size(); ++r) phi[r] = s.phi.data() + p.slots[r] * kTilePoints;
    }
    // Any rank other than 1 or 2 runs the three-axis loop.
    switch (p.fused->rank) {
      case 1: add_fused<1>(p, s.tile, n, s.v.data(), phi.data()); break;
      case 2: add_fused<2>(p, s.tile, n, s.v.data(), phi.data()); break;
      default: add_fused<3>(p, s.tile, n, s.v.data(), phi.data()); break;
    }
  }
  return n;
}

// S of points 0 .. n-1 into s.value: f0 plus the attributions summed in
// raw-feature order from -0.0.
void shapley_sums(const PointPass& pass, ChunkScratch& s, std::size_t n) {
  double* sum = s.value.data();
  // Starting from -0.0 keeps the sign the per-point formula gives: with no terms the sum stays
  // -0.0, and kZeroRun's +0.0 turns -0.0 into +0.0 exactly as adding the zeros feature by feature
  // would.
  std::fill_n(sum, n, -0.0);
  for (const std::size_t t : pass.spread->terms) {
    if (t == ShapleySpread::kZeroRun) {
      for (std::size_t i = 0; i < n; ++i) sum[i] += 0.0;
    } else {
      const double* phi = s.phi.data() + t * kTilePoints;
      for (std::size_t i = 0; i < n; ++i) sum[i] += phi[i];
    }
  }
  // The intercept is added last, as start + sum, to keep S's order of addition.
  for (std::size_t i = 0; i < n; ++i) sum[i] = pass.start + sum[i];
}

// Forms each point's ω as the product of its gate features' weights at their cells, in gate order.
// An unavailable weight list fails at the first point reached, and a cell beyond its list fails at
// that point. Either way the fault carries the absolute index first + i, and the points before it
// keep their weights.
std::size_t tile_weights(const JointWeights& w, const PointTile& tile, std::span<const std::uint32_t> gate,
                         std::size_t n, double* omega, std::uint64_t first, StageFault& fault) {
  for (std::size_t i = 0; i < n; ++i) {
    double product = 1.0;
    for (std::size_t l = 0; l < gate.size(); ++l) {
      if (!w.missing[l].ok()) {
        fault.offer(first + i, w.missing[l].error());
        return i;
      }
      const std::uint32_t x = tile.cells(gate[l])[i];
      if (x >= w.weights[l].size()) {
        fault.offer(first + i, NrError::internal("joint-weight cell escaped axis weights"));
        return i;
      }
      product *= w.weights[l][x];
    }
    omega[i] = product;
  }
  return n;
}

// The points of a tile [at, at + n) before a fault: all of them, none when
// the fault lies before the tile.
std::size_t before(const StageFault& f, std::size_t at, std::size_t n) {
  // With at = 100 and n = 50, a fault at 120 leaves 20 points, one at 90 leaves none, and one at
  // 200 leaves all 50.
  if (!f.failed()) return n;
  return f.at() <= at ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, f.at() - at));
}

Result<ChunkResult> run_chunk(const PointPass& pass, std::span<const EffectPlan> plans, PointPassResult& out,
                              std::size_t begin, std::size_t end) {
  // Scratch is allocated per chunk, so parallel chunks share no buffers; out is shared, but each
  // chunk writes only at indices in [begin, end).
  NR_ASSIGN_OR_RETURN(ChunkScratch s, chunk_scratch(pass));
  ChunkResult r;
  // E is needed both for comparing and for keeping; with neither, the trees are summed only into
  // F.
  const bool want_e = pass.compare || pass.keep_ensemble;
  for (std::size_t at = begin; at < end; at += kTilePoints) {
    const std::size_t n = std::min(kTilePoints, end - at);
    pass.cells(at, n, s.tile);
    std::size_t n_ok = 0;
    std::size_t n_ens = 0;
    if (pass.known != nullptr) {
      // The bins, trees and correction of these points were seen before.
      n_ok = before(pass.known->setup, at, n);
      // E is valid only where setup, trees and correction all succeeded in the earlier pass, so
      // n_ens is the shortest of those three prefixes.
      n_ens = std::min({n_ok, before(pass.known->trees, at, n), before(pass.known->correction, at, n)});
      std::copy_n(pass.known->values.data() + at, n_ens, s.e.data());
    } else {
      // A point whose set-up fails decides every check there, so the chunk
      // stops with its tile.
      n_ok = s.tile.write_bins(n, at, r.setup);
      const std::size_t n_corr =
          r.correction.failed() ? 0 : pass.ensemble->correction(s.tile, n_ok, s.corr.data(), at, r.correction);
      std::fill_n(s.e.data(), n_ok, static_cast<double>(pass.f0));
      // F starts at the correction (0.0 past the points that have one), so adding the trees gives
      // correction + Σ trees; E starts at f0 widened to double.
      for (std::size_t i = 0; i < n_ok; ++i) s.f[i] = i < n_corr ? s.corr[i] : 0.0;
      std::size_t n_trees = 0;
      if (!r.trees.failed()) {
        double* acc = want_e ? s.e.data() : s.f.data();
        // With both E and scores wanted, add_trees adds each tree to both accumulators in one
        // walk; otherwise acc2 is null and only one is filled.
        double* acc2 = want_e && pass.keep_scores ? s.f.data() : nullptr;
        n_trees = pass.ensemble->add_trees(s.tile, n_ok, acc, acc2, at, r.trees);
      }
      n_ens = std::min(n_corr, n_trees);
      // The correction is added to E after the trees, giving (f0 + Σ trees) + correction.
      for (std::size_t i = 0; i < n_ens; ++i) s.e[i] += s.corr[i];
      if (pass.keep_scores) std::copy_n(s.f.data(), n_ens, out.scores.data() + at);
      if (pass.keep_ensemble) std::copy_n(s.e.data(), n_ens, out.ensemble.data() + at);
    }

    // Weights need only the cells, so they cover all n_ok points; after a failure in an earlier
    // tile they are skipped.
    if (pass.omega != nullptr && !r.weights.failed()) {
      tile_weights(*pass.omega, s.tile, pass.gate, n_ok, out.omega.data() + at, at, r.weights);
    }

    if (pass.compare) {
      const std::size_t n_eff = r.effects.failed() ? 0 : tile_effects(pass, plans, s, n_ok, at, r.effects);
      // Only points that have both E and V are compared.
      const std::size_t limit = std::min(n_ens, n_eff);
      if (r.sum_mismatch == StageFault::kNone) {
        for (std::size_t i = 0; i < limit; ++i) {
          if (!agree(s.e[i], s.v[i], pass.tol, pass.magnitude)) {
            r.sum_mismatch = at + i;
            break;
          }
        }
      }
      if (pass.spread != nullptr && r.shap_mismatch == StageFault::kNone) {
        // shapley_sums overwrites s.value, which add_evaluated used as scratch; V and phi are
        // already complete here.
        shapley_sums(pass, s, limit);
        for (std::size_t i = 0; i < limit; ++i) {
          if (!agree(s.e[i], s.v[i], pass.tol, pass.magnitude) ||
              !agree(s.v[i], s.value[i], pass.tol, pass.magnitude)) {
            r.shap_mismatch = at + i;
            break;
          }
        }
      }
    }
    // A setup fault stops the chunk after this tile, so later points of the chunk are not
    // evaluated.
    if (n_ok < n) break;
  }
  return r;
}

}  // namespace

bool EnsembleAtPoints::same_points(std::span<const std::uint32_t> other_gate,
                                   std::span<const std::uint64_t> other_counts, std::span<const RepBins> other_reps,
                                   std::size_t other_n_axes) const {
  // Two passes match only when the row width, the gate features in order, the per-feature cell
  // counts and every representative bin set all agree; the sizes of reps are compared first so the
  // loop stays in range.
  if (n_axes != other_n_axes || !std::equal(gate.begin(), gate.end(), other_gate.begin(), other_gate.end()) ||
      !std::equal(cell_counts.begin(), cell_counts.end(), other_counts.begin(), other_counts.end()) ||
      reps.size() != other_reps.size()) {
    return false;
  }
  for (std::size_t l = 0; l < reps.size(); ++l) {
    if (!reps[l].same_as(other_reps[l])) return false;
  }
  return true;
}

// Slots are assigned in ascending raw-feature order, since std::map iterates by key, and a feature
// shared by several effects gets one slot. The function fails at the first out-of-range feature,
// before any slot is assigned.
Result<ShapleySpread> ShapleySpread::of(std::span<const FeatureSet> supports, std::size_t n_features) {
  ShapleySpread s;
  std::map<std::uint32_t, std::size_t> slot_of;
  for (const FeatureSet& u : supports) {
    for (const FeatureId f : u.ids()) {
      if (f.value >= n_features) return NrError::internal("shap raw index escaped phi");
      slot_of.emplace(f.value, 0);
    }
  }
  for (auto& [f, slot] : slot_of) slot = s.n_slots++;
  for (const FeatureSet& u : supports) {
    std::vector<std::size_t> slots;
    for (const FeatureId f : u.ids()) slots.push_back(slot_of.at(f.value));
    s.slots.push_back(std::move(slots));
    s.order.push_back(static_cast<double>(u.order()));
  }
  std::size_t next = 0;  // the next feature not yet in the terms
  // Example: features 1, 2 and 5 of n_features = 7 get slots 0, 1 and 2, and terms [kZeroRun, 0,
  // 1, kZeroRun, 2, kZeroRun], with one zero run each for feature 0, features 3 to 4, and feature
  // 6.
  for (const auto& [f, slot] : slot_of) {
    if (f > next) s.terms.push_back(kZeroRun);
    s.terms.push_back(slot);
    next = f + 1;
  }
  if (next < n_features) s.terms.push_back(kZeroRun);
  return s;
}

// Resolves each gate feature's weight list once. A feature past n_raw or past the cache gets an
// empty span and an error, which tile_weights reports at the first point it reaches rather than
// here.
JointWeights JointWeights::of(std::span<const std::uint32_t> gate, std::size_t n_raw, const WeightCache& cache) {
  JointWeights w;
  for (const std::uint32_t r : gate) {
    if (r >= n_raw) {
      w.weights.emplace_back();
      w.missing.emplace_back(NrError::internal("joint-weight raw index escaped x_cells"));
    } else if (r >= cache.weights.size()) {
      w.weights.emplace_back();
      w.missing.emplace_back(NrError::internal(fmt::format("weight cache missing raw feature {}", r)));
    } else {
      w.weights.emplace_back(cache.weights[r]);
      w.missing.emplace_back();
    }
  }
  return w;
}

Result<PointPassResult> run_point_pass(const PointPass& pass) {
  PointPassResult out;
  // Output columns are allocated only for the kinds asked for, n values each, before any chunk
  // writes into them.
  const auto n = static_cast<std::size_t>(pass.n_points);
  if (pass.keep_scores) {
    NR_ASSIGN_OR_RETURN(out.scores, util::try_alloc<double>(n, "check point scores"));
  }
  if (pass.omega != nullptr) {
    NR_ASSIGN_OR_RETURN(out.omega, util::try_alloc<double>(n, "check point weights"));
  }
  if (pass.keep_ensemble) {
    NR_ASSIGN_OR_RETURN(out.ensemble, util::try_alloc<double>(n, "check point ensemble values"));
  }
  // Planned once and shared read-only by every chunk.
  const std::vector<EffectPlan> plans = effect_plans(pass);
  NR_ASSIGN_OR_RETURN(const std::vector<ChunkResult> chunks,
                      util::map_row_chunks(n, 0, [&](std::size_t begin, std::size_t end) {
                        return run_chunk(pass, plans, out, begin, end);
                      }));
  // Faults stored with the known E are seeded first, then each chunk's faults are offered in chunk
  // order; the mismatch fields keep the smaller point index.
  if (pass.known != nullptr) {
    out.setup = pass.known->setup;
    out.trees = pass.known->trees;
    out.correction = pass.known->correction;
  }
  for (const ChunkResult& c : chunks) {
    out.setup.offer(c.setup);
    out.trees.offer(c.trees);
    out.correction.offer(c.correction);
    out.effects.offer(c.effects);
    out.weights.offer(c.weights);
    out.sum_mismatch = std::min(out.sum_mismatch, c.sum_mismatch);
    out.shap_mismatch = std::min(out.shap_mismatch, c.shap_mismatch);
  }
  return out;
}

}  // namespace norva::explain
