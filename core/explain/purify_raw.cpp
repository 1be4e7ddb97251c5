/*
 * Builds purified table banks from two inputs. purify_raw_effects validates the supplied grids and
 * derives per-feature reference weights from the effects' supports. It then checks each effect's
 * order, shape and uniqueness, purifies the values, and gives each resulting table a support that
 * is copied or summed from the supplied ones. purify_correction folds a model's correction tables
 * into a raw bank, builds weights from binned rows and purifies that bank. Both call
 * purify_with_budget without a budget, so no density test applies.
 */
#include "core/explain/purify_raw.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/explain/correction_fold.hpp"
#include "core/explain/purify.hpp"
#include "core/explain/raw_bank.hpp"
#include "core/explain/support_steps.hpp"
#include "core/explain/weights.hpp"

namespace norva::explain {
namespace {

// Calls f(coords, value) for every cell of `t` holding a value: every cell of
// a dense tensor, the stored entries of a sparse one (the others add zero).
template <class F>
Status for_each_cell(const Tensor& t, std::string_view escaped, F&& f) {
  const std::vector<std::size_t> shape = t.shape();
  std::vector<std::size_t> coords(shape.size(), 0);
  if (const Tensor::Sparse* entries = t.sparse()) {
    for (const SparseEntry& e : *entries) {
      if (e.index >= t.len()) return NrError::internal(std::string(escaped));
      // A flat index is decoded last axis first: for shape {3,4}, index 7 gives coords (1,3).
      std::uint64_t rest = e.index;
      for (std::size_t j = shape.size(); j-- > 0;) {
        coords[j] = static_cast<std::size_t>(rest % shape[j]);
        rest /= shape[j];
      }
      // coords is one reused buffer, so f must not keep it past the call.
      NR_TRY(f(coords, e.value));
    }
    return {};
  }
  const std::vector<double>& values = *t.dense();
  const std::uint64_t cells = t.len();
  for (std::uint64_t flat = 0; flat < cells; ++flat) {
    // Dense storage shorter than the tensor's cell count stops the walk with the given message.
    if (flat >= values.size()) return NrError::internal(std::string(escaped));
    NR_TRY(f(coords, values[flat]));
    // The odometer advances the last axis fastest, matching the flat order of the dense values.
    for (std::size_t j = shape.size(); j-- > 0;) {
      if (++coords[j] < shape[j]) break;
      coords[j] = 0;
    }
  }
  return {};
}

// Position of `id` in `u`, if any.
std::optional<std::size_t> position_of(const FeatureSet& u, std::uint32_t id) {
  const std::span<const FeatureId> ids = u.ids();
  for (std::size_t j = 0; j < ids.size(); ++j) {
    if (ids[j].value == id) return j;
  }
  return std::nullopt;
}

// An empty sub is contained in every set.
bool contains_all(const FeatureSet& super, const FeatureSet& sub) {
  return std::all_of(sub.ids().begin(), sub.ids().end(), [&](FeatureId id) { return super.contains(id); });
}

// The masses along raw feature h from the first supplied support (lowest
// order first, then as given) containing h with a positive total.
Result<std::vector<double>> support_counts(std::span<const RawEffect> effects, std::uint32_t h, std::size_t n) {
  std::vector<const RawEffect*> candidates;
  for (const RawEffect& e : effects) {
    if (e.u.contains(FeatureId{h})) candidates.push_back(&e);
  }
  // stable_sort keeps effects of equal order in the order they were supplied.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RawEffect* a, const RawEffect* b) { return a->u.order() < b->u.order(); });
  for (const RawEffect* e : candidates) {
    // The position exists because every candidate contains h.
    const std::size_t pos = *position_of(e->u, h);
    std::vector<double> counts(n, 0.0);
    NR_TRY(for_each_cell(e->support, "support marginal coordinate out of range",
                         [&](std::span<const std::size_t> coords, double v) -> Status {
                           if (pos >= coords.size()) {
                             return NrError::internal("support marginal position escaped coordinate");
                           }
                           if (coords[pos] >= n) return NrError::internal("support marginal cell escaped counts");
                           // Each stored cell adds its mass at its coordinate along h: with h at
                           // position 1, support cell (2,5) adds to counts[5].
                           counts[coords[pos]] += v;
                           return {};
                         }));
    double total = 0.0;
    for (const double c : counts) total += c;
    // A source whose masses total zero or less is passed over for the next candidate.
    if (total > 0.0) return counts;
  }
  return std::vector<double>(n, 0.0);
}

Result<WeightCache> weights_from_effects(const std::vector<data::BorderGrid>& grids, const RefMeasure& measure,
                                         const AxisRule& rule, std::span<const RawEffect> effects) {
  WeightCache cache;
  cache.measure = measure;
  // One weight vector is produced per grid, in grid order, of length n_bins.
  for (std::size_t h = 0; h < grids.size(); ++h) {
    const std::size_t n = grids[h].n_bins;
    std::vector<double> w;
    // The uniform rule is given no counts.
    if (rule.kind == AxisRule::Kind::Uniform) {
      w = rule.raw_weights({}, n, 0.0);
    } else {
      if (h > std::numeric_limits<std::uint32_t>::max()) {
        return NrError::invalid_input("raw feature index exceeds u32");
      }
      NR_ASSIGN_OR_RETURN(const std::vector<double> counts,
                          support_counts(effects, static_cast<std::uint32_t>(h), n));
      double total = 0.0;
      for (const double c : counts) total += c;
      // The third argument is the reciprocal of the total mass, so counts {2,6} give 0.125; it is
      // 0 when no support had mass.
      w = rule.raw_weights(counts, n, total > 0.0 ? 1.0 / total : 0.0);
    }
    NR_TRY(normalise_axis_weights(w));
    cache.weights.push_back(std::move(w));
  }
  return cache;
}

// The support of a purified table: a copy of the supplied support of its own
// feature set, else the marginal of the lowest-order supplied support
// containing it (smallest feature set among equals); nothing without one.
Result<std::optional<Tensor>> derived_support(const std::map<FeatureSet, Tensor>& supports, const FeatureSet& u,
                                              std::span<const MergedAxis> merged) {
  const std::pair<const FeatureSet, Tensor>* source = nullptr;
  for (const auto& entry : supports) {
    if (!contains_all(entry.first, u)) continue;
    // The strict < keeps the first of equal order in map order. Only u itself can contain u at u's
    // own order, so an exact match always wins.
    if (source == nullptr || entry.first.order() < source->first.order()) source = &entry;
  }
  if (source == nullptr) return std::optional<Tensor>();
  if (source->first == u) return std::optional<Tensor>(source->second);
  // positions maps each feature of u to its axis in the source. For source {1,4,7} and u {4,7}
  // they are {1,2}, so source cell (a,b,c) adds into (b,c).
  std::vector<std::size_t> positions;
  for (const FeatureId id : u.ids()) {
    const std::optional<std::size_t> pos = position_of(source->first, id.value);
    if (!pos) return NrError::internal("support subset search lost a raw feature");
    positions.push_back(*pos);
  }
  NR_ASSIGN_OR_RETURN(const std::vector<std::size_t> extents, effect_extents(merged, u));
  // The marginal is built dense whatever the source's storage kind.
  NR_ASSIGN_OR_RETURN(Tensor out, Tensor::try_zeros(extents));
  std::vector<std::size_t> target(positions.size(), 0);
  NR_TRY(for_each_cell(source->second, "support subset source coordinate out of range",
                       [&](std::span<const std::size_t> coords, double v) -> Status {
                         for (std::size_t i = 0; i < positions.size(); ++i) {
                           if (positions[i] >= coords.size()) {
                             return NrError::internal("support subset coordinate escaped source");
                           }
                           target[i] = coords[positions[i]];
                         }
                         return out.add(target, v);
                       }));
  return std::optional<Tensor>(std::move(out));
}

// Rank and every extent must match.
bool same_shape(const Tensor& t, std::span<const std::size_t> extents) {
  const std::span<const std::uint32_t> ext = t.extents();
  return std::equal(ext.begin(), ext.end(), extents.begin(), extents.end(),
                    [](std::uint32_t a, std::size_t b) { return a == b; });
}

}  // namespace

Status validate_bank_grid(const data::BorderGrid& grid, std::uint64_t index) {
  if (grid.missing_bin != 0) {
    return NrError::invalid_input(fmt::format("bank merged grid {} missing_bin must be 0", index));
  }
  const std::size_t b = grid.borders.size();
  // A grid with b borders has b+2 bins, so 3 borders give 5; with no borders, any count from 3 up
  // is accepted.
  if (!(grid.n_bins == b + 2 || (b == 0 && grid.n_bins >= 3))) {
    return NrError::invalid_input(
        fmt::format("bank merged grid {} n_bins {} inconsistent with {} borders", index, grid.n_bins, b));
  }
  for (std::size_t k = 0; k < b; ++k) {
    if (!std::isfinite(grid.borders[k])) {
      return NrError::invalid_input(fmt::format("bank merged grid {} border {} must be finite", index, k));
    }
  }
  // Equal neighbours fail as well, because the comparison is strict.
  for (std::size_t k = 1; k < b; ++k) {
    if (!(grid.borders[k - 1] < grid.borders[k])) {
      return NrError::invalid_input(fmt::format("bank merged grid {} borders must be strictly ascending", index));
    }
  }
  return {};
}

// Extents follow u's feature order, one per feature, each taken from that feature's merged cell
// count.
Result<std::vector<std::size_t>> effect_extents(std::span<const MergedAxis> merged, const FeatureSet& u) {
  std::vector<std::size_t> out;
  out.reserve(u.order());
  for (const FeatureId id : u.ids()) {
    if (id.value >= merged.size()) {
      return NrError::internal(fmt::format("merged grid missing raw feature {}", id.value));
    }
    out.push_back(static_cast<std::size_t>(merged[id.value].cell_count()));
  }
  return out;
}

Result<TableBank> purify_raw_effects(std::vector<data::BorderGrid> grids, const RefMeasure& measure,
                                     std::vector<RawEffect> effects, double f0) {
  // Grids are validated before merged grids or weights are built from them.
  for (std::size_t i = 0; i < grids.size(); ++i) NR_TRY(validate_bank_grid(grids[i], i));
  const MergedGrids merged = MergedGrids::from_border_grids(grids);
  NR_ASSIGN_OR_RETURN(const AxisRule rule, axis_rule(measure));
  // Weights are derived while every effect still holds its support; the loop below moves supports
  // and values out.
  NR_ASSIGN_OR_RETURN(const WeightCache weights, weights_from_effects(grids, measure, rule, effects));

  RawBank raw;
  raw.f0 = f0;
  std::map<FeatureSet, Tensor> supports;
  for (RawEffect& e : effects) {
    if (e.u.order() < 1 || e.u.order() > kMaxFactoredOrder) {
      return NrError::invalid_input(fmt::format("raw effect order {} outside 1..={}", e.u.order(), kMaxFactoredOrder));
    }
    NR_ASSIGN_OR_RETURN(const std::vector<std::size_t> extents, effect_extents(merged.axes, e.u));
    if (!same_shape(e.values, extents)) {
      return NrError::shape_mismatch("raw effect values shape does not match merged grid");
    }
    if (!same_shape(e.support, extents)) {
      return NrError::shape_mismatch("raw effect support shape does not match merged grid");
    }
    NR_ASSIGN_OR_RETURN(std::vector<AxisId> axes, support_axes(merged, e.u.ids()));
    if (raw.tables.count(e.u) != 0) return NrError::invalid_input("duplicate raw effect support");
    // Values move into the raw bank, and the support moves into a separate map under the same set,
    // used only after purification.
    raw.tables.emplace(e.u, RawTable{e.u, std::move(axes), std::move(e.values)});
    supports.emplace(e.u, std::move(e.support));
  }

  NR_ASSIGN_OR_RETURN(TableBank bank, purify_with_budget(std::move(raw), weights, merged, nullptr));
  // Tables with no containing supplied support keep the zero support that purify_with_budget gave
  // them.
  for (EffectTable& t : bank.tables) {
    NR_ASSIGN_OR_RETURN(std::optional<Tensor> support, derived_support(supports, t.u, merged.axes));
    if (support) t.support = std::move(*support);
  }
  // The supplied grids replace the ones rebuilt from the merged axes.
  bank.merged_grids = std::move(grids);
  return bank;
}

Result<TableBank> purify_correction(const engine::Model& model, const data::BinnedMatrix& rows,
                                    const RefMeasure& measure, std::optional<std::span<const float>> mass,
                                    std::span<const engine::CorrectionTable> tables) {
  NR_ASSIGN_OR_RETURN(const MergedGrids merged, MergedGrids::from_model(model));
  RawBank raw;
  // The intercept starts at 0, so only the folded corrections contribute.
  raw.f0 = 0.0;
  NR_TRY(fold_correction_bank_into_raw(model.provenance, merged, tables, raw));
  NR_ASSIGN_OR_RETURN(const WeightCache weights, build_weights(rows, merged.axes, measure, mass));
  // Unlike the raw-effect path, these tables keep the zero supports from purify_with_budget.
  return purify_with_budget(std::move(raw), weights, merged, nullptr);
}

}  // namespace norva::explain
