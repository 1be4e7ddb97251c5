/*
 * Prunes a single-output model to a table model. The rows are checked first; the model is then
 * explained into a bank, which may be augmented, and the held-out rows are dealt into folds.
 * prune_bank selects the kept tables, the kept bank may be re-anchored under a log or logit link,
 * and the result is wrapped and validated. subset_binned and deal_folds build the per-fold row
 * matrices, targets, weights and offsets.
 */
#include "core/prune/prune_model.hpp"

#include <fmt/format.h>

#include "core/explain/driver.hpp"
#include "core/prune/profile.hpp"
#include "core/prune/prune_budget.hpp"
#include "core/prune/reanchor.hpp"
#include "core/prune/row_inputs.hpp"
#include "core/prune/row_mass.hpp"
#include "core/prune/walk.hpp"
#include "core/util/checked.hpp"

namespace norva::prune {

// Copies grids and provenance, then gathers each column at the given rows. Any row past a column's
// end is an input error; n_rows is stored as 32 bits.
Result<data::BinnedMatrix> subset_binned(const data::BinnedMatrix& x, std::span<const std::size_t> rows) {
  data::BinnedMatrix out;
  out.grids = x.grids;
  out.provenance = x.provenance;
  out.n_rows = static_cast<std::uint32_t>(rows.size());
  NR_TRY(util::try_grow("prune subset", [&] { out.columns.resize(x.columns.size()); }));
  for (std::size_t a = 0; a < x.columns.size(); ++a) {
    const std::vector<std::uint8_t>& col = x.columns[a];
    NR_ASSIGN_OR_RETURN(out.columns[a], util::try_alloc<std::uint8_t>(rows.size(), "prune subset"));
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (rows[k] >= col.size()) {
        return NrError::invalid_input(fmt::format("prune selection row {} out of column range", rows[k]));
      }
      out.columns[a][k] = col[rows[k]];
    }
  }
  return out;
}

Result<std::vector<PruneFold>> deal_folds(const data::BinnedMatrix& x, std::span<const float> y,
                                           std::span<const float> w, std::optional<std::span<const float>> offset,
                                           std::span<const std::size_t> sel_rows, std::size_t n_folds) {
  // n_folds 0 gives one fold, and there are never more folds than selected rows. For example, 10
  // rows in 3 folds are dealt round-robin into folds of 4, 3 and 3, with fold 0 getting positions
  // 0, 3, 6 and 9.
  const std::size_t F = n_folds == 0 ? 1 : std::min(n_folds, sel_rows.size());
  std::vector<std::vector<std::size_t>> dealt(F);
  for (std::size_t p = 0; p < sel_rows.size(); ++p) dealt[p % F].push_back(sel_rows[p]);
  std::vector<PruneFold> folds;
  folds.reserve(F);
  for (const std::vector<std::size_t>& rows : dealt) {
    PruneFold fold;
    NR_ASSIGN_OR_RETURN(fold.rows, subset_binned(x, rows));
    fold.y.reserve(rows.size());
    fold.w.reserve(rows.size());
    for (const std::size_t r : rows) {
      // y, w and the optional offset are each bounds-checked per row.
      if (r >= y.size()) return NrError::invalid_input(fmt::format("selection row {} out of y range", r));
      fold.y.push_back(y[r]);
      if (r >= w.size()) return NrError::invalid_input(fmt::format("selection row {} out of w range", r));
      fold.w.push_back(w[r]);
    }
    if (offset) {
      std::vector<float> off;
      off.reserve(rows.size());
      for (const std::size_t r : rows) {
        if (r >= offset->size()) return NrError::invalid_input(fmt::format("selection row {} out of offset range", r));
        off.push_back((*offset)[r]);
      }
      fold.offset = std::move(off);
    }
    folds.push_back(std::move(fold));
  }
  return folds;
}

Result<std::pair<table_model::TableModel, PruneReport>> prune_model_to_tables_pinned(
    const engine::Model& model, const data::BinnedMatrix& x, std::span<const float> y, std::span<const float> w,
    std::optional<std::span<const float>> offset, const loss::Loss& loss, const explain::RefMeasure& measure,
    bool reanchor, std::span<const std::size_t> sel_rows, std::size_t n_folds, const PruneConfig& config,
    const FoldFidelity* fold_fidelity) {
  // An empty selection is rejected here, before deal_folds could build zero folds.
  if (sel_rows.empty()) {
    return NrError::invalid_input("prune_model_to_tables requires a non-empty held-out selection set");
  }
  NR_TRY(check_row_lengths(x.n_rows, y, w, offset));
  for (const std::size_t r : sel_rows) {
    if (r >= x.n_rows) return NrError::invalid_input(fmt::format("prune selection row {} out of column range", r));
  }
  // Re-anchoring under a non-identity link and the fold-fidelity step read
  // every design row; otherwise only the selection rows are read.
  const bool every_row = (reanchor && loss.link() != loss::Link::Identity) || fold_fidelity != nullptr;
  // Values are checked on every row when a later step reads every row, and only on the selection
  // rows otherwise.
  NR_TRY(check_row_values(loss, y, w, offset,
                          every_row ? std::nullopt : std::optional<std::span<const std::size_t>>(sel_rows)));
  const auto t0 = Clock::now();
  // The mass exists only for some measures; the span view is taken only when it does, and `mass`
  // outlives its use.
  const std::optional<std::vector<float>> mass = measure_mass(measure, w, offset);
  std::optional<std::span<const float>> mass_view;
  if (mass) mass_view = std::span<const float>(*mass);
  NR_ASSIGN_OR_RETURN(explain::TableBank bank,
                      explain::explain_bank_with_mass(model, x, measure, pruning_cell_budget(), false, mass_view));
  prof_ms(t0, "explain (bank build, ungated)");
  // Augmentation happens before dealing and pruning, so the walk sees the added candidates.
  if (fold_fidelity) NR_TRY(augment_bank_to_candidates(*fold_fidelity, model, x, y, w, offset, loss, measure, bank));
  NR_ASSIGN_OR_RETURN(const std::vector<PruneFold> folds, deal_folds(x, y, w, offset, sel_rows, n_folds));
  const auto t2 = Clock::now();
  const std::span<const cat::CatEncoder> encoders = model.schema.cat_encoders.encoders;
  // Returns the kept bank and the report.
  NR_ASSIGN_OR_RETURN(auto pruned, prune_bank(bank, encoders, folds, loss, config));
  prof_ms(t2, "prune_bank (select)");
  explain::TableBank& kept = pruned.first;
  // Under the identity link nothing is re-anchored. The log link goes through the loss-aware
  // re-anchor, and any other link goes through the logit one.
  if (reanchor) {
    const loss::Link link = loss.link();
    if (link != loss::Link::Identity) {
      const auto t3 = Clock::now();
      if (link == loss::Link::Log) {
        NR_TRY(reanchor_log_link(kept, encoders, x, y, w, offset, loss));
      } else {
        NR_TRY(reanchor_logit_link(kept, encoders, x, y, w, offset));
      }
      prof_ms(t3, "reanchor");
    }
  }
  // The kept bank is moved into the table model, which must validate before it is returned.
  table_model::TableModel tm = table_model::TableModel::from_model_and_bank(model, std::move(kept));
  NR_TRY(tm.validate());
  return std::pair<table_model::TableModel, PruneReport>(std::move(tm), std::move(pruned.second));
}

}  // namespace norva::prune
