/*
 * Builds and evaluates the multiclass held-out fold state. Candidates merge each feature set's
 * variance over all class banks. build checks memory, maps each (candidate, class) to the class
 * bank's effect index, deals the selection rows into folds, and stores per-class contributions and
 * score totals. deviance narrows each class's totals minus a candidate's contributions to f32 and
 * hands them to the multiclass deviance per fold. remove subtracts a candidate from a totals copy
 * such as the one MulticlassWalk holds.
 */
#include "core/prune/mc_fold_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "core/engine/boost/loop/softmax.hpp"
#include "core/prune/mc_labels.hpp"
#include "core/prune/prune_model.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::prune {
namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// b is capped before the add, so the u64 sum cannot overflow; the result saturates. Example: a =
// 4294967290, b = 10 gives 4294967295.
std::uint32_t sat_add(std::uint32_t a, std::size_t b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + std::min<std::uint64_t>(b, kMaxU32);
  return sum > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(sum);
}

// Sizes are 128-bit; anything past u64 is reported as text rather than a number.
std::string bytes_text(unsigned __int128 bytes) {
  if (bytes > std::numeric_limits<std::uint64_t>::max()) return "more than 2^64";
  return std::to_string(static_cast<std::uint64_t>(bytes));
}

}  // namespace

// Variance is summed per set over every class's tables and factored effects. Boxes are summed,
// saturating, over factored effects only, so a set found only in tables gets 0. The output follows
// std::map order of the sets, not bank order.
std::vector<EffectInfo> multiclass_candidates(std::span<const explain::TableBank> banks) {
  std::map<FeatureSet, double> variance;
  std::map<FeatureSet, std::uint32_t> boxes;
  for (const explain::TableBank& bank : banks) {
    for (const explain::EffectTable& t : bank.tables) variance[t.u] += t.variance;
    for (const explain::FactoredEffect& e : bank.factored) variance[e.u] += e.variance;
  }
  for (const explain::TableBank& bank : banks) {
    for (const explain::FactoredEffect& e : bank.factored) boxes[e.u] = sat_add(boxes[e.u], e.boxes.size());
  }
  std::vector<EffectInfo> out;
  out.reserve(variance.size());
  for (const auto& [u, v] : variance) {
    const auto b = boxes.find(u);
    out.push_back({u, v, b == boxes.end() ? 0u : b->second});
  }
  return out;
}

Status check_multiclass_fold_state(std::uint64_t pairs, std::uint64_t classes, std::uint64_t rows,
                                   std::uint64_t max_fold_rows, std::uint64_t workers, std::uint64_t limit_bytes) {
  using U128 = unsigned __int128;
  // Contributions, full totals and the walk's copy per row; then the row's
  // label, weight, position and design row.
  const U128 state = (U128{pairs} + 2 * U128{classes}) * rows * 8 + U128{rows} * 20;
  const U128 per_worker = U128{classes} * max_fold_rows * 4 + U128{max_fold_rows} * 8;
  const U128 total = state + per_worker * workers;
  if (total > limit_bytes) {
    return NrError::invalid_input(fmt::format(
        "multiclass pruning with {} candidate-class contributions over {} classes on {} held-out rows needs {} "
        "bytes of fold state and {} bytes of evaluation scratch per worker for {} workers, above the limit of {} "
        "bytes; use fewer selection rows",
        pairs, classes, rows, bytes_text(state), bytes_text(per_worker), workers, limit_bytes));
  }
  return {};
}

Result<MulticlassFoldState> MulticlassFoldState::build(std::span<const explain::TableBank> banks,
                                                       std::span<const engine::Model> models,
                                                       const data::BinnedMatrix& design,
                                                       std::span<const std::uint32_t> labels,
                                                       std::span<const float> weights,
                                                       std::span<const std::size_t> sel_rows, std::size_t n_folds,
                                                       std::span<const EffectInfo> candidates,
                                                       std::uint64_t state_limit_bytes) {
  if (sel_rows.empty()) {
    return NrError::invalid_input("prune_multiclass_to_tables requires a non-empty held-out selection set");
  }
  const std::size_t n_classes = banks.size();
  // A fold count of 0 means one fold. It is capped at the row count, so every fold gets at least
  // one row.
  const std::size_t n_fold = n_folds == 0 ? 1 : std::min(n_folds, sel_rows.size());
  std::uint64_t pairs = 0;
  for (const explain::TableBank& bank : banks) pairs += bank.tables.size() + bank.factored.size();
  // Ceiling division: 10 rows in 3 folds gives 4.
  const std::size_t max_fold_rows = (sel_rows.size() + n_fold - 1) / n_fold;
  NR_TRY(check_multiclass_fold_state(pairs, n_classes, sel_rows.size(), max_fold_rows, util::pool_width(),
                                     state_limit_bytes));
  // Fold positions and slots are u32.
  if (max_fold_rows > kMaxU32) return NrError::invalid_input("a held-out fold holds more than 2^32 - 1 rows");

  MulticlassFoldState s;
  s.n_classes_ = n_classes;
  std::map<FeatureSet, std::size_t> index;
  // emplace keeps the first index when a set appears twice in the candidate list.
  NR_TRY(util::try_grow("multiclass candidate index", [&] {
    for (std::size_t j = 0; j < candidates.size(); ++j) index.emplace(candidates[j].u, j);
  }));
  // Slot of (candidate j, class k) sits at j × n_classes + k; kAbsent marks a class without that
  // candidate.
  NR_ASSIGN_OR_RETURN(s.slots_,
                      util::try_alloc<std::uint32_t>(candidates.size() * n_classes, "multiclass slots", kAbsent));
  // A bank holding one set twice (a table and a factored effect) has both
  // removed with it: the later effect's values are added to the first's.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> repeats(n_classes);
  for (std::size_t k = 0; k < n_classes; ++k) {
    const std::vector<EffectInfo> effects = effect_list(banks[k]);
    for (std::size_t i = 0; i < effects.size(); ++i) {
      const auto at = index.find(effects[i].u);
      // Every class effect must be a candidate, as when the candidates come from
      // multiclass_candidates of the same banks.
      if (at == index.end()) return NrError::internal("multiclass candidate list misses a class effect");
      std::uint32_t& slot = s.slots_[at->second * n_classes + k];
      if (slot == kAbsent) {
        slot = static_cast<std::uint32_t>(i);
      } else {
        // Recorded as (first effect index, later effect index) of the same set in class k.
        repeats[k].emplace_back(slot, static_cast<std::uint32_t>(i));
      }
    }
  }

  // The held-out deviance reads the label and weight of every selection row;
  // a NaN weight would make it NaN.
  for (const std::size_t r : sel_rows) {
    if (r >= labels.size()) return NrError::invalid_input(fmt::format("selection row {} out of labels range", r));
    if (r >= weights.size()) return NrError::invalid_input(fmt::format("selection row {} out of w range", r));
  }
  // Only the selected rows' weights are checked.
  NR_TRY(check_class_weights(weights, "prune_multiclass_to_tables", sel_rows));

  std::vector<std::vector<std::size_t>> dealt(n_fold);
  // Round robin: the p-th selection row goes to fold p mod n_fold. With 5 rows and 2 folds, fold 0
  // gets positions 0, 2, 4.
  for (std::size_t p = 0; p < sel_rows.size(); ++p) dealt[p % n_fold].push_back(sel_rows[p]);
  NR_TRY(util::try_reserve(s.folds_, n_fold, "multiclass folds"));
  NR_TRY(util::try_reserve(s.initial_, n_fold, "multiclass totals"));
  for (const std::vector<std::size_t>& rows : dealt) {
    Fold fold;
    NR_TRY(util::try_grow("multiclass fold rows", [&] {
      fold.labels.reserve(rows.size());
      fold.weights.reserve(rows.size());
    }));
    for (const std::size_t r : rows) {
      fold.labels.push_back(labels[r]);
      fold.weights.push_back(weights[r]);
    }
    // The fold's design rows come in dealt order, so contribution row r matches labels[r] and
    // weights[r].
    NR_ASSIGN_OR_RETURN(const data::BinnedMatrix m, subset_binned(design, rows));
    std::vector<std::vector<double>> totals(n_classes);
    fold.contributions.resize(n_classes);
    for (std::size_t k = 0; k < n_classes; ++k) {
      if (k >= models.size()) {
        return NrError::internal(fmt::format("prune_multiclass_to_tables: class {} escaped mc.classes", k));
      }
      std::vector<double>& c = fold.contributions[k];
      NR_TRY(fold_contributions(banks[k], models[k].schema.cat_encoders.encoders, m, c, totals[k]));
      const std::size_t n = rows.size();
      for (const auto& [first, later] : repeats[k]) {
        // The slot points at the first run, which now also holds the later effect's values.
        // Subtracting it removes both, matching totals that include both.
        for (std::size_t r = 0; r < n; ++r) c[first * n + r] += c[later * n + r];
      }
    }
    NR_ASSIGN_OR_RETURN(fold.positions, util::try_alloc<std::uint32_t>(rows.size(), "multiclass fold positions"));
    // Positions are the identity 0..n-1 over the fold's own rows.
    for (std::size_t r = 0; r < rows.size(); ++r) fold.positions[r] = static_cast<std::uint32_t>(r);
    s.folds_.push_back(std::move(fold));
    s.initial_.push_back(std::move(totals));
  }
  return s;
}

const double* MulticlassFoldState::contribution(const Fold& fold, std::size_t candidate, std::size_t k) const {
  const std::uint32_t i = slot(candidate, k);
  if (i == kAbsent) return nullptr;
  // Effect-major: effect i's run of the fold's n rows starts at i × n.
  return fold.contributions[k].data() + static_cast<std::size_t>(i) * fold.labels.size();
}

Result<FoldDeviance> MulticlassFoldState::deviance(const ClassTotals& totals,
                                                   std::optional<std::size_t> candidate) const {
  // Folds are evaluated in parallel, then combined by fold_mean and fold_se.
  NR_ASSIGN_OR_RETURN(std::vector<double> per_fold, util::parallel_map(folds_.size(), [&](std::size_t f) {
                        return fold_deviance(totals, candidate, f);
                      }));
  FoldDeviance out;
  out.mean = fold_mean(per_fold);
  out.se = fold_se(per_fold, out.mean);
  out.per_fold = std::move(per_fold);
  return out;
}

Result<double> MulticlassFoldState::fold_deviance(const ClassTotals& totals, std::optional<std::size_t> candidate,
                                                  std::size_t f) const {
  const Fold& fold = folds_[f];
  const std::size_t n = fold.labels.size();
  std::vector<std::vector<float>> raw;
  NR_TRY(util::try_resize(raw, n_classes_, "multiclass deviance scores"));
  for (std::size_t k = 0; k < n_classes_; ++k) {
    NR_ASSIGN_OR_RETURN(raw[k], util::try_alloc<float>(n, "multiclass deviance scores"));
    // A null c evaluates the totals as they are: no candidate, or class k lacks it.
    const double* c = candidate ? contribution(fold, *candidate, k) : nullptr;
    const std::vector<double>& t = totals[f][k];
    float* out = raw[k].data();
    // The difference in f64, narrowed once.
    util::map_row_chunks(n, util::kParallelRows, [&](std::size_t begin, std::size_t end) {
      // The f64 difference is narrowed to f32 once per row.
      for (std::size_t r = begin; r < end; ++r) out[r] = static_cast<float>(c ? t[r] - c[r] : t[r]);
    });
  }
  std::vector<double> scratch;
  return engine::boost::multiclass_deviance_for_rows_with_scratch(raw, fold.labels, fold.weights, fold.positions,
                                                                  scratch);
}

void MulticlassFoldState::remove(ClassTotals& totals, std::size_t candidate) const {
  // Each (fold, class) total is written by one task.
  util::for_each_index(folds_.size() * n_classes_, [&](std::size_t fk) {
    // fk splits into fold and class. With 3 classes, fk = 7 gives fold 2, class 1.
    const std::size_t f = fk / n_classes_;
    const std::size_t k = fk % n_classes_;
    const double* c = contribution(folds_[f], candidate, k);
    // A class lacking the candidate keeps its totals unchanged.
    if (c == nullptr) return;
    std::vector<double>& t = totals[f][k];
    for (std::size_t r = 0; r < t.size(); ++r) t[r] -= c[r];
  });
}

Result<MulticlassWalk> MulticlassWalk::start(const MulticlassFoldState& state) {
  MulticlassWalk walk(state);
  // The walk starts from its own copy of the initial totals; allocation failure is returned as an
  // error.
  NR_TRY(util::try_grow("multiclass walk totals", [&] { walk.totals_ = state.initial_totals(); }));
  return walk;
}

Result<std::vector<FoldDeviance>> MulticlassWalk::drop_ones(std::span<const std::size_t> candidates) const {
  // drop_one runs for each listed candidate through parallel_map.
  return util::parallel_map(candidates.size(), [&](std::size_t k) { return drop_one(candidates[k]); });
}

}  // namespace norva::prune
