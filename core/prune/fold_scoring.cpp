#include "core/prune/fold_scoring.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "core/prune/profile.hpp"
#include "core/scoring/cell_maps.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::prune {
namespace {

std::uint32_t capped_u32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// Value of effect i (effect-list order) at one row's merged cells.
Result<double> eval_effect(const explain::TableBank& bank, std::size_t i, std::span<const std::uint32_t> cells) {
  if (i < bank.tables.size()) return bank.tables[i].eval(cells);
  return bank.factored[i - bank.tables.size()].eval(cells);
}

// Contributions and scores of one fold. Effects are evaluated in parallel,
// effect by effect; a failure is then located again in row order, row by row
// and effect by effect, so the error is the one a plain row scan meets first.
Status fill_fold(const explain::TableBank& bank, std::span<const cat::CatEncoder> encoders, const PruneFold& fold,
                 std::size_t n_effects, std::vector<double>& contributions, std::vector<double>& scores) {
  const data::BinnedMatrix& m = fold.rows;
  const std::size_t n = m.n_rows;
  NR_TRY(scoring::check_cell_map_matrix(m));
  NR_ASSIGN_OR_RETURN(const std::vector<scoring::RawCellMap> maps,
                      scoring::build_cell_maps_for(bank.merged_grids, encoders, m.grids, m.provenance));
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
  NR_ASSIGN_OR_RETURN(contributions, util::try_alloc<double>(n_effects * n, "prune contributions"));
  const Status filled = util::for_each_index(n_effects, [&](std::size_t i) -> Status {
    double* out = contributions.data() + i * n;
    for (std::size_t r = 0; r < n; ++r) {
      NR_ASSIGN_OR_RETURN(out[r], eval_effect(bank, i, row_cells(r)));
    }
    return {};
  });
  if (!filled.ok()) {
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t i = 0; i < n_effects; ++i) NR_TRY(eval_effect(bank, i, row_cells(r)));
    }
    return filled;
  }
  NR_ASSIGN_OR_RETURN(scores, util::try_alloc<double>(n, "prune scores", bank.f0));
  // Per row: ((f0 + v_0) + v_1) + ... in effect order.
  util::map_row_chunks(n, util::kParallelRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = 0; i < n_effects; ++i) {
      const double* c = contributions.data() + i * n;
      for (std::size_t r = begin; r < end; ++r) scores[r] += c[r];
    }
  });
  return {};
}

}  // namespace

std::vector<EffectInfo> effect_list(const explain::TableBank& bank) {
  std::vector<EffectInfo> out;
  out.reserve(bank.tables.size() + bank.factored.size());
  for (const explain::EffectTable& t : bank.tables) out.push_back({t.u, t.variance, 0});
  for (const explain::FactoredEffect& e : bank.factored) out.push_back({e.u, e.variance, capped_u32(e.boxes.size())});
  return out;
}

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

std::uint64_t drop_one_state_limit() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) / 2 * static_cast<std::uint64_t>(page);
}

Result<FoldScoring> FoldScoring::build(const explain::TableBank& bank, std::span<const cat::CatEncoder> encoders,
                                       std::span<const PruneFold> folds, const loss::Loss& loss,
                                       std::uint64_t state_limit_bytes) {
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
    NR_TRY(fill_fold(bank, encoders, f, s.n_effects_, contributions, scores));
    double total = -0.0;
    for (const float w : f.w) total += static_cast<double>(w);
    s.contributions_.push_back(std::move(contributions));
    s.initial_.push_back(std::move(scores));
    s.weight_total_.push_back(total);
  }
  prof_ms(start, "  contributions (fold scoring)");
  return s;
}

Result<FoldDeviance> FoldScoring::drop_one_deviance(const FoldScores& scores, std::optional<std::size_t> effect) const {
  FoldDeviance out;
  out.per_fold.reserve(folds_.size());
  for (std::size_t f = 0; f < folds_.size(); ++f) {
    const PruneFold& fold = folds_[f];
    const std::vector<double>& s = scores[f];
    const std::size_t n = fold.rows.n_rows;
    std::size_t m = std::min(s.size(), n);
    if (fold.offset) m = std::min(m, fold.offset->size());
    NR_ASSIGN_OR_RETURN(std::vector<float> raw, util::try_alloc<float>(m, "prune drop-one raw"));
    const double* c = effect ? contributions_[f].data() + *effect * n : nullptr;
    util::map_row_chunks(m, util::kParallelRows, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        // One narrowing of the f64 difference, then the offset in f32.
        raw[r] = static_cast<float>(c ? s[r] - c[r] : s[r]);
        if (fold.offset) raw[r] += (*fold.offset)[r];
      }
    });
    NR_ASSIGN_OR_RETURN(const float dev,
                        loss_->deviance(std::span<const float>(fold.y).first(m), raw,
                                        std::span<const float>(fold.w).first(m)));
    const double total = weight_total_[f];
    out.per_fold.push_back(static_cast<double>(dev) / (total > 0.0 ? total : 1.0));
  }
  out.mean = fold_mean(out.per_fold);
  out.se = fold_se(out.per_fold, out.mean);
  return out;
}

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

Result<std::vector<std::pair<PruneTableScore, double>>> table_scores(const FoldScoring& state,
                                                                     std::span<const EffectInfo> effects,
                                                                     const FoldDeviance& full,
                                                                     const PruneConfig& config) {
  return util::parallel_map(effects.size(), [&](std::size_t i) -> Result<std::pair<PruneTableScore, double>> {
    NR_ASSIGN_OR_RETURN(const FoldDeviance d, state.drop_one_deviance(state.initial_scores(), i));
    const std::size_t count = std::min(d.per_fold.size(), full.per_fold.size());
    std::vector<double> gains(count);
    for (std::size_t f = 0; f < count; ++f) gains[f] = d.per_fold[f] - full.per_fold[f];
    PruneTableScore ts;
    ts.u = effects[i].u;
    ts.order = static_cast<std::uint8_t>(ts.u.order());
    ts.se_gain = count == 0 ? 0.0 : fold_se(gains, fold_mean(gains));
    ts.mean_gain = d.mean - full.mean;  // the difference of the two means
    ts.variance = effects[i].variance;
    ts.sticky = !config.prune_main_effects && ts.u.order() == 1;
    ts.selected = true;
    return std::pair<PruneTableScore, double>(std::move(ts), d.mean);
  });
}

}  // namespace norva::prune
