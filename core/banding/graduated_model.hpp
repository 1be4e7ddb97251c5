#pragma once
// The candidate model of a graduation: the deployed model carrying a given
// bank whose named dense tables hold new cell values, re-purified under the
// bank's own reference measure so its tables are pure again:
//
//   any banded table axis  ->  the whole bank through repurify_bank_under_with
//   otherwise              ->  the tables as raw effects through purify_raw_effects,
//                              the factored effects carried over untouched
//
// Neither re-anchored nor validated here; the graduation driver does both.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/explain/table_bank.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::banding {

/// New cell values of one table, row-major over its values tensor (bands on
/// a banded axis).
struct GraduationUpdate {
  std::uint64_t table = 0;  // position in the bank's table list
  std::vector<double> values;
};

/// A copy of `model` with `bank`, the updates written in list order and the
/// bank re-purified; without updates the bank is used exactly as given.
Result<table_model::TableModel> graduated_model(const table_model::TableModel& model, explain::TableBank bank,
                                                std::span<const GraduationUpdate> updates);

}  // namespace norva::banding
