/*
 * Writes validated replacement values into a copy of a model's bank, then re-purifies that bank
 * under its own reference measure. Banks holding any banded axis go through
 * repurify_bank_under_with. Others are rebuilt from raw effects with their factored effects
 * carried over.
 */
#include "core/banding/graduated_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/banding/repurify_bank.hpp"
#include "core/explain/purify_raw.hpp"

namespace norva::banding {
namespace {

// Rejects a repeated table, an index past the bank, a sparse table, or a value count differing
// from the table's cell count or containing non-finite values. The new values keep the table's
// shape.
Status write_update(explain::TableBank& bank, const GraduationUpdate& update, std::set<std::uint64_t>& seen) {
  const std::uint64_t i = update.table;
  if (!seen.insert(i).second) {
    return NrError::invalid_input(fmt::format("graduation table {} was updated more than once", i));
  }
  if (i >= bank.tables.size()) return NrError::invalid_input(fmt::format("graduation table index {} out of range", i));
  explain::EffectTable& t = bank.tables[i];
  if (t.values.is_sparse()) return NrError::invalid_input(fmt::format("graduation table {} is sparse", i));
  const std::uint64_t cells = t.values.len();
  const bool finite = std::all_of(update.values.begin(), update.values.end(), [](double v) { return std::isfinite(v); });
  if (update.values.size() != cells || !finite) {
    return NrError::invalid_input(fmt::format("graduation table {} received {} finite cells, expected {}", i,
                                              update.values.size(), cells));
  }
  NR_ASSIGN_OR_RETURN(t.values, explain::Tensor::from_vec(t.values.shape(), update.values));
  return {};
}

bool has_banded_axis(const explain::TableBank& bank) {
  return std::any_of(bank.tables.begin(), bank.tables.end(), [](const explain::EffectTable& t) {
    return std::any_of(t.axes.begin(), t.axes.end(), [](const explain::AxisId& a) { return a.band_of.has_value(); });
  });
}

}  // namespace

Result<table_model::TableModel> graduated_model(const table_model::TableModel& model, explain::TableBank bank,
                                                std::span<const GraduationUpdate> updates) {
  table_model::TableModel out = model;
  out.bank = std::move(bank);
  std::set<std::uint64_t> seen;
  for (const GraduationUpdate& u : updates) NR_TRY(write_update(out.bank, u, seen));
  // All updates are validated first, so an empty list returns the given bank unchanged without
  // re-purifying.
  if (updates.empty()) return out;

  // The measure is copied out because the bank is replaced below.
  const explain::RefMeasure measure = out.bank.w;
  if (has_banded_axis(out.bank)) {
    NR_ASSIGN_OR_RETURN(out.bank, repurify_bank_under_with(out.bank, measure, std::nullopt));
    return out;
  }
  std::vector<explain::RawEffect> effects;
  effects.reserve(out.bank.tables.size());
  for (const explain::EffectTable& t : out.bank.tables) effects.push_back({t.values, t.support, t.u});
  // Factored effects are moved aside before purification and restored onto the purified bank
  // unchanged.
  std::vector<explain::FactoredEffect> factored = std::move(out.bank.factored);
  NR_ASSIGN_OR_RETURN(explain::TableBank purified,
                      explain::purify_raw_effects(out.bank.merged_grids, measure, std::move(effects), out.bank.f0));
  purified.factored = std::move(factored);
  out.bank = std::move(purified);
  return out;
}

}  // namespace norva::banding
