#include "core/explain/point_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/explain/check_points.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::explain {
namespace {

constexpr const char* kAllocLabel = "check point pass";

// What one chunk of points found; the pass combines chunks in order.
struct ChunkResult {
  StageFault setup, trees, correction, effects, weights;
  std::uint64_t sum_mismatch = StageFault::kNone;
  std::uint64_t shap_mismatch = StageFault::kNone;
};

// Per-chunk buffers, one tile long each.
struct ChunkScratch {
  PointTile tile;
  EffectScratch effect;
  std::vector<double> e, f, corr, v, value, phi;
};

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

// The effects of one tile: V into s.v and, with a spread, the attributions
// into s.phi. Returns the points before the first failing one.
std::size_t tile_effects(const PointPass& pass, ChunkScratch& s, std::size_t n, std::uint64_t first,
                         StageFault& fault) {
  std::fill_n(s.v.data(), n, pass.start);
  std::fill(s.phi.begin(), s.phi.end(), 0.0);
  for (std::size_t k = 0; k < pass.effects.size() && n > 0; ++k) {
    n = pass.effects[k].eval(s.tile, n, s.value.data(), first, fault, s.effect);
    const double* value = s.value.data();
    for (std::size_t i = 0; i < n; ++i) s.v[i] += value[i];
    if (pass.spread == nullptr) continue;
    const double order = pass.spread->order[k];
    for (std::size_t i = 0; i < n; ++i) {
      const double share = value[i] / order;
      for (const std::size_t slot : pass.spread->slots[k]) s.phi[slot * kTilePoints + i] += share;
    }
  }
  return n;
}

// f0 + the Shapley attributions of point i, summed in raw-feature order.
double shapley_sum(const PointPass& pass, const ChunkScratch& s, std::size_t i) {
  double sum = -0.0;
  for (const std::size_t t : pass.spread->terms) sum += t == ShapleySpread::kZeroRun ? 0.0 : s.phi[t * kTilePoints + i];
  return pass.start + sum;
}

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

Result<ChunkResult> run_chunk(const PointPass& pass, PointPassResult& out, std::size_t begin, std::size_t end) {
  NR_ASSIGN_OR_RETURN(ChunkScratch s, chunk_scratch(pass));
  ChunkResult r;
  const bool want_e = pass.compare;
  for (std::size_t at = begin; at < end; at += kTilePoints) {
    const std::size_t n = std::min(kTilePoints, end - at);
    pass.cells(at, n, s.tile);
    // A point whose set-up fails decides every check there, so the chunk
    // stops with its tile.
    const std::size_t n_ok = s.tile.write_bins(n, at, r.setup);

    const std::size_t n_corr =
        r.correction.failed() ? 0 : pass.ensemble->correction(s.tile, n_ok, s.corr.data(), at, r.correction);
    std::fill_n(s.e.data(), n_ok, static_cast<double>(pass.f0));
    for (std::size_t i = 0; i < n_ok; ++i) s.f[i] = i < n_corr ? s.corr[i] : 0.0;
    std::size_t n_trees = 0;
    if (!r.trees.failed()) {
      double* acc = want_e ? s.e.data() : s.f.data();
      double* acc2 = want_e && pass.keep_scores ? s.f.data() : nullptr;
      n_trees = pass.ensemble->add_trees(s.tile, n_ok, acc, acc2, at, r.trees);
    }
    const std::size_t n_ens = std::min(n_corr, n_trees);
    for (std::size_t i = 0; i < n_ens; ++i) s.e[i] += s.corr[i];
    if (pass.keep_scores) std::copy_n(s.f.data(), n_ens, out.scores.data() + at);

    if (pass.omega != nullptr && !r.weights.failed()) {
      tile_weights(*pass.omega, s.tile, pass.gate, n_ok, out.omega.data() + at, at, r.weights);
    }

    if (pass.compare) {
      const std::size_t n_eff = r.effects.failed() ? 0 : tile_effects(pass, s, n_ok, at, r.effects);
      const std::size_t limit = std::min(n_ens, n_eff);
      if (r.sum_mismatch == StageFault::kNone) {
        for (std::size_t i = 0; i < limit; ++i) {
          if (!within(s.e[i] - s.v[i], pass.tol)) {
            r.sum_mismatch = at + i;
            break;
          }
        }
      }
      if (pass.spread != nullptr && r.shap_mismatch == StageFault::kNone) {
        for (std::size_t i = 0; i < limit; ++i) {
          if (!within(s.e[i] - s.v[i], pass.tol) || !within(s.v[i] - shapley_sum(pass, s, i), pass.tol)) {
            r.shap_mismatch = at + i;
            break;
          }
        }
      }
    }
    if (n_ok < n) break;
  }
  return r;
}

}  // namespace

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
  for (const auto& [f, slot] : slot_of) {
    if (f > next) s.terms.push_back(kZeroRun);
    s.terms.push_back(slot);
    next = f + 1;
  }
  if (next < n_features) s.terms.push_back(kZeroRun);
  return s;
}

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
  const auto n = static_cast<std::size_t>(pass.n_points);
  if (pass.keep_scores) {
    NR_ASSIGN_OR_RETURN(out.scores, util::try_alloc<double>(n, "check point scores"));
  }
  if (pass.omega != nullptr) {
    NR_ASSIGN_OR_RETURN(out.omega, util::try_alloc<double>(n, "check point weights"));
  }
  NR_ASSIGN_OR_RETURN(const std::vector<ChunkResult> chunks,
                      util::map_row_chunks(n, 0, [&](std::size_t begin, std::size_t end) {
                        return run_chunk(pass, out, begin, end);
                      }));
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
