/*
 * Scores table-bank effects on held-out folds by their drop-one deviance. FoldScoring::build
 * precomputes, per fold, each effect's contribution at every row, the full scores, the weight
 * total, the loss's score-independent row checks and the kernel's block order. drop_one_deviances
 * evaluates a batch of effects against the given FoldScores with each effect removed. It uses the
 * chunked kernel where the fold's checks allow and the loss's own deviance otherwise. remove
 * subtracts an effect for good, and table_scores turns a full drop-one batch into per-table gains.
 */
#include "core/prune/fold_scoring.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/loss/deviance_rules.hpp"
#include "core/prune/fold_scoring_kernel.hpp"
#include "core/prune/profile.hpp"
#include "core/scoring/cell_maps.hpp"
#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/parallel.hpp"

namespace norva::prune {
namespace {

// Saturates instead of truncating, so more than 2^32 - 1 boxes reads as the maximum.
std::uint32_t capped_u32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// Value of effect i (effect-list order) at one row's merged cells.
Result<double> eval_effect(const explain::TableBank& bank, std::size_t i, std::span<const std::uint32_t> cells) {
  // The effect index counts dense tables first, then factored effects; with 3 tables, i = 4 is
  // factored[1].
  if (i < bank.tables.size()) return bank.tables[i].eval(cells);
  return bank.factored[i - bank.tables.size()].eval(cells);
}

}  // namespace

// Effects are evaluated in parallel, effect by effect; a failure is then
// located again in row order, row by row and effect by effect, so the error is
// the one a plain row scan meets first.
Status fold_contributions(const explain::TableBank& bank, std::span<const cat::CatEncoder> encoders,
                          const data::BinnedMatrix& m, std::vector<double>& contributions,
                          std::vector<double>& scores) {
  const std::size_t n = m.n_rows;
  const std::size_t n_effects = bank.tables.size() + bank.factored.size();
  NR_TRY(scoring::check_cell_map_matrix(m));
  NR_ASSIGN_OR_RETURN(const std::vector<scoring::RawCellMap> maps,
                      scoring::build_cell_maps_for(bank.merged_grids, encoders, m.grids, m.provenance));
  // width is at least 1 so the buffer is non-empty even with no merged grid, while row_cells hands
  // out only merged_grids.size() entries per row.
  const std::size_t width = std::max<std::size_t>(bank.merged_grids.size(), 1);
  NR_ASSIGN_OR_RETURN(std::vector<std::uint32_t> cells, util::try_alloc<std::uint32_t>(n * width, "prune row cells"));
  NR_TRY(util::map_row_chunks(n, util::kParallelRows, [&](std::size_t begin, std::size_t end) -> Status {
    for (std::size_t r = begin; r < end; ++r) {
      NR_TRY(scoring::fill_row_cells(m.columns, maps, r, std::span<std::uint32_t>(cells).subspan(r * width, width)));
    }
    return {};
  }));
  auto row_cells = [&](std::size_t r) {
    return std::span<const std::uint32_t>(cells).subspan(r * width, bank.merged_grids.size());
  };
  // The layout is effect-major: effect i at row r sits at i × n + r, which deviances_with,
  // loss_deviance and remove index by.
  NR_ASSIGN_OR_RETURN(contributions, util::try_alloc<double>(n_effects * n, "prune contributions"));
  const Status filled = util::for_each_index(n_effects, [&](std::size_t i) -> Status {
    double* out = contributions.data() + i * n;
    for (std::size_t r = 0; r < n; ++r) {
      NR_ASSIGN_OR_RETURN(out[r], eval_effect(bank, i, row_cells(r)));
    }
    return {};
  });
  // If the rescan meets no error, the parallel failure itself is returned.
  if (!filled.ok()) {
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t i = 0; i < n_effects; ++i) NR_TRY(eval_effect(bank, i, row_cells(r)));
    }
    return filled;
  }
  // Every row's score starts at bank.f0.
  NR_ASSIGN_OR_RETURN(scores, util::try_alloc<double>(n, "prune scores", bank.f0));
  // Per row: ((f0 + v_0) + v_1) + ... in effect order.
  util::map_row_chunks(n, util::kParallelRows, [&](std::size_t begin, std::size_t end) {
    // Each row lies in one chunk and gets its effects added in effect order, so the sums do not
    // depend on the thread count.
    for (std::size_t i = 0; i < n_effects; ++i) {
      const double* c = contributions.data() + i * n;
      for (std::size_t r = begin; r < end; ++r) scores[r] += c[r];
    }
  });
  return {};
}

// Chunks of the loss's layout start a kernel block.
static_assert(loss::kDevianceChunkRows % detail::kBlockRows == 0);

// Dense tables first, then factored effects, matching eval_effect's indexing; dense tables carry
// cost 0, factored ones their box count.
std::vector<EffectInfo> effect_list(const explain::TableBank& bank) {
  std::vector<EffectInfo> out;
  out.reserve(bank.tables.size() + bank.factored.size());
  for (const explain::EffectTable& t : bank.tables) out.push_back({t.u, t.variance, 0});
  for (const explain::FactoredEffect& e : bank.factored) out.push_back({e.u, e.variance, capped_u32(e.boxes.size())});
  return out;
}

// The state is effects × rows doubles; 500 effects on 2,000,000 rows need 10^9 cells, or 8 × 10^9
// bytes. An overflow of either product is reported as more than 2^64.
Status check_drop_one_state(std::uint64_t effects, std::uint64_t rows, std::uint64_t limit_bytes) {
  std::uint64_t cells = 0;
  std::uint64_t bytes = 0;
  const bool overflow = __builtin_mul_overflow(effects, rows, &cells) || __builtin_mul_overflow(cells, 8u, &bytes);
  if (overflow || bytes > limit_bytes) {
    return NrError::invalid_input(fmt::format(
        "pruning {} effects on {} held-out rows needs {} bytes of drop-one state (effects x rows x 8), above the "
        "limit of {} bytes; use fewer selection rows",
        effects, rows, overflow ? std::string("more than 2^64") : std::to_string(bytes), limit_bytes));
  }
  return {};
}

// Half of physical memory, computed as (pages / 2) × page size; when sysconf gives no answer,
// there is no limit.
std::uint64_t drop_one_state_limit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) / 2 * static_cast<std::uint64_t>(page);
}

Result<FoldScoring> FoldScoring::build(const explain::TableBank& bank, std::span<const cat::CatEncoder> encoders,
                                       std::span<const PruneFold> folds, const loss::Loss& loss,
                                       std::uint64_t state_limit_bytes) {
  // The state check covers all folds' rows together before any contribution is computed.
  if (folds.empty()) return NrError::invalid_input("prune_bank requires at least one held-out fold");
  const auto start = Clock::now();
  FoldScoring s(folds, loss);
  s.n_effects_ = bank.tables.size() + bank.factored.size();
  std::uint64_t total_rows = 0;
  for (const PruneFold& f : folds) total_rows += f.rows.n_rows;
  NR_TRY(check_drop_one_state(s.n_effects_, total_rows, state_limit_bytes));
  for (const PruneFold& f : folds) {
    const std::size_t n = f.rows.n_rows;
    if (f.y.size() != n || f.w.size() != n) {
      return NrError::shape_mismatch(
          fmt::format("prune fold: y={} w={} but matrix n_rows={}", f.y.size(), f.w.size(), n));
    }
    std::vector<double> contributions;
    std::vector<double> scores;
    NR_TRY(fold_contributions(bank, encoders, f.rows, contributions, scores));
    double total = -0.0;
    for (const float w : f.w) total += static_cast<double>(w);
    s.contributions_.push_back(std::move(contributions));
    s.initial_.push_back(std::move(scores));
    s.weight_total_.push_back(total);
    // The loss's row checks that do not depend on the raw scores, once.
    NR_TRY(loss::with_deviance_rule(loss, [&](const auto& rule) -> Status {
      // ok needs every label finite and in the loss domain and every weight finite and
      // non-negative; positive needs one weight above zero. Both gate the fast path in
      // deviances_with.
      bool ok = true;
      bool positive = false;
      for (std::size_t r = 0; r < n; ++r) {
        const float y = f.y[r], w = f.w[r];
        ok = ok && std::isfinite(y) && rule.in_domain(y) && std::isfinite(w) && w >= 0.0f;
        positive = positive || w > 0.0f;
      }
      s.rows_ok_.push_back(ok);
      s.positive_weight_.push_back(positive);
      return {};
    }));
    NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> order, util::try_alloc<std::uint8_t>(n, "prune block order"));
    detail::fill_block_order(f.y, order);
    s.block_order_.push_back(std::move(order));
  }
  prof_ms(start, "  contributions (fold scoring)");
  return s;
}

// No effect means kNoEffect: the deviance of the scores as they stand.
Result<FoldDeviance> FoldScoring::drop_one_deviance(const FoldScores& scores, std::optional<std::size_t> effect) const {
  const std::size_t entry = effect.value_or(kNoEffect);
  NR_ASSIGN_OR_RETURN(std::vector<FoldDeviance> out,
                      drop_one_deviances(scores, std::span<const std::size_t>(&entry, 1)));
  return std::move(out.front());
}

Result<std::vector<FoldDeviance>> FoldScoring::drop_one_deviances(const FoldScores& scores,
                                                                  std::span<const std::size_t> effects) const {
  return loss::with_deviance_rule(*loss_, [&](const auto& rule) { return deviances_with(rule, scores, effects); });
}

// Work items (group g of 4 entries, fold f, chunk c), numbered
// g × per_group + first[f] + c:
//
//   entries 0-3: | fold 0: c0 c1 .. | fold 1: c0 c1 .. | ... |   per_group items
//   entries 4-7: | ...
//
// Each item adds its chunk's terms for its entries; the totals are then added
// chunk by chunk and folded fold by fold on the calling thread, in the loss's
// order.
template <class Rule>
Result<std::vector<FoldDeviance>> FoldScoring::deviances_with(const Rule& rule, const FoldScores& scores,
                                                              std::span<const std::size_t> effects) const {
  const std::size_t n_folds = folds_.size();
  std::vector<std::size_t> rows(n_folds), chunk_rows(n_folds), first(n_folds + 1, 0);
  for (std::size_t f = 0; f < n_folds; ++f) {
    const PruneFold& fold = folds_[f];
    // m counts usable rows, capped by the scores and by any offset. A fold with m short of n_rows
    // later skips the fast path.
    std::size_t m = std::min(scores[f].size(), static_cast<std::size_t>(fold.rows.n_rows));
    if (fold.offset) m = std::min(m, fold.offset->size());
    rows[f] = m;
    chunk_rows[f] = Rule::kChunked ? loss::kDevianceChunkRows : std::max<std::size_t>(m, 1);
    // A chunked rule gets one item per chunk, and any other rule gets one item per fold. With
    // folds of 3 and 1 chunks, first = {0,3,4}, per_group is 4, and item 6 is group 1, fold 0,
    // chunk 2.
    first[f + 1] = first[f] + (Rule::kChunked ? util::chunk_count(m) : 1);
  }
  const std::size_t per_group = first[n_folds];
  // Rounds up, so 10 effects in groups of 4 make 3 groups, the last holding 2.
  const std::size_t n_groups = (effects.size() + detail::kGroupEntries - 1) / detail::kGroupEntries;
  // sums and finite flags: entry k's chunk q at k × per_group + q.
  const std::size_t n_sums = effects.size() * per_group;
  NR_ASSIGN_OR_RETURN(std::vector<double> sums, util::try_alloc<double>(n_sums, "prune drop-one sums"));
  NR_ASSIGN_OR_RETURN(std::vector<std::uint8_t> finite, util::try_alloc<std::uint8_t>(n_sums, "prune drop-one sums"));
  util::for_each_index(n_groups * per_group, [&](std::size_t item) {
    const std::size_t g = item / per_group;
    const std::size_t q = item % per_group;
    std::size_t f = 0;
    while (q >= first[f + 1]) ++f;
    const PruneFold& fold = folds_[f];
    const detail::FoldRows in{fold.y.data(), fold.w.data(), scores[f].data(),
                              fold.offset ? fold.offset->data() : nullptr, block_order_[f].data()};
    const std::size_t k0 = g * detail::kGroupEntries;
    const std::size_t count = std::min(detail::kGroupEntries, effects.size() - k0);
    std::array<const double*, detail::kGroupEntries> drops{};
    for (std::size_t e = 0; e < count; ++e) {
      const std::size_t effect = effects[k0 + e];
      // kNoEffect passes a null pointer for that entry; in loss_deviance a null pointer means
      // nothing is subtracted.
      drops[e] = effect == kNoEffect ? nullptr : contributions_[f].data() + effect * fold.rows.n_rows;
    }
    std::array<double, detail::kGroupEntries> chunk{};
    std::array<bool, detail::kGroupEntries> ok{};
    // The chunk's end is clipped to rows[f]; a non-chunked rule's chunk_rows of max(m, 1) makes
    // its one item cover the whole fold.
    const std::size_t begin = (q - first[f]) * chunk_rows[f];
    detail::chunk_sums(rule, in, std::span<const double* const>(drops.data(), count), begin,
                       std::min(rows[f], begin + chunk_rows[f]), chunk.data(), ok.data());
    for (std::size_t e = 0; e < count; ++e) {
      sums[(k0 + e) * per_group + q] = chunk[e];
      finite[(k0 + e) * per_group + q] = ok[e];
    }
  });

  std::vector<FoldDeviance> out(effects.size());
  for (std::size_t k = 0; k < effects.size(); ++k) {
    FoldDeviance& d = out[k];
    d.per_fold.reserve(n_folds);
    for (std::size_t f = 0; f < n_folds; ++f) {
      std::optional<float> dev;
      // The fast path needs valid rows, some positive weight and every row scored; its chunk
      // totals are added in chunk order.
      if (rows_ok_[f] && positive_weight_[f] && rows[f] == folds_[f].rows.n_rows) {
        bool ok = true;
        double total = 0.0;
        for (std::size_t q = first[f]; q < first[f + 1]; ++q) {
          ok = ok && finite[k * per_group + q];
          total += sums[k * per_group + q];
        }
        const double t = Rule::finish(total);
        // Accepted only when every chunk was finite and the finished value fits a float.
        if (ok && util::fits_f32(t)) dev = static_cast<float>(t);
      }
      // Anything the loss might refuse: let it say so, in its own words.
      if (!dev) {
        NR_ASSIGN_OR_RETURN(dev, loss_deviance(scores, f, effects[k]));
      }
      const double total_w = weight_total_[f];
      // Deviance per unit weight; a fold whose weight total is not positive divides by 1.
      d.per_fold.push_back(static_cast<double>(*dev) / (total_w > 0.0 ? total_w : 1.0));
    }
    d.mean = fold_mean(d.per_fold);
    d.se = fold_se(d.per_fold, d.mean);
  }
  return out;
}

// Rebuilds raw scores as score minus the dropped contribution plus offset over the first m rows,
// so the loss reports any error itself.
Result<float> FoldScoring::loss_deviance(const FoldScores& scores, std::size_t f, std::size_t effect) const {
  const PruneFold& fold = folds_[f];
  const std::vector<double>& s = scores[f];
  const std::size_t n = fold.rows.n_rows;
  std::size_t m = std::min(s.size(), n);
  if (fold.offset) m = std::min(m, fold.offset->size());
  NR_ASSIGN_OR_RETURN(std::vector<float> raw, util::try_alloc<float>(m, "prune drop-one raw"));
  const double* c = effect == kNoEffect ? nullptr : contributions_[f].data() + effect * n;
  for (std::size_t r = 0; r < m; ++r) {
    raw[r] = static_cast<float>(c ? s[r] - c[r] : s[r]);
    if (fold.offset) raw[r] += (*fold.offset)[r];
  }
  return loss_->deviance(std::span<const float>(fold.y).first(m), raw, std::span<const float>(fold.w).first(m));
}

// Changes the scores permanently, so later drop-one calls measure against the reduced model.
void FoldScoring::remove(FoldScores& scores, std::size_t effect) const {
  for (std::size_t f = 0; f < folds_.size(); ++f) {
    const std::size_t n = folds_[f].rows.n_rows;
    const double* c = contributions_[f].data() + effect * n;
    std::vector<double>& s = scores[f];
    util::map_row_chunks(n, util::kParallelRows, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) s[r] -= c[r];
    });
  }
}

Result<std::vector<std::pair<PruneTableScore, double>>> table_scores(const WalkState& state,
                                                                     std::span<const EffectInfo> effects,
                                                                     const FoldDeviance& full,
                                                                     const PruneConfig& config) {
  std::vector<std::size_t> all(effects.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  // A single batch covering every effect; gain per fold is dropped deviance minus full deviance,
  // so a positive gain means removing the effect raises held-out deviance.
  NR_ASSIGN_OR_RETURN(const std::vector<FoldDeviance> drops, state.drop_ones(all));
  std::vector<std::pair<PruneTableScore, double>> out;
  NR_TRY(util::try_grow("prune table scores", [&] { out.reserve(effects.size()); }));
  for (std::size_t i = 0; i < effects.size(); ++i) {
    const FoldDeviance& d = drops[i];
    // Folds are paired up to the shorter list; se comes from the per-fold gains.
    const std::size_t count = std::min(d.per_fold.size(), full.per_fold.size());
    std::vector<double> gains(count);
    for (std::size_t f = 0; f < count; ++f) gains[f] = d.per_fold[f] - full.per_fold[f];
    PruneTableScore ts;
    ts.u = effects[i].u;
    ts.order = static_cast<std::uint8_t>(ts.u.order());
    ts.se_gain = count == 0 ? 0.0 : fold_se(gains, fold_mean(gains));
    ts.mean_gain = d.mean - full.mean;  // the difference of the two means
    ts.variance = effects[i].variance;
    // Main effects are sticky when the config forbids pruning them; every table starts selected.
    ts.sticky = !config.prune_main_effects && ts.u.order() == 1;
    ts.selected = true;
    out.emplace_back(std::move(ts), d.mean);
  }
  return out;
}

}  // namespace norva::prune
