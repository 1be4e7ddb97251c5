#pragma once
// Between banded tables and the bank: emission turns a finished banded table
// into an effect table over its band grid; regridding re-expresses a banded
// table on finer band maps, every new band taking the value of the old band
// holding it.
//
//   old map  0 0 1 1 1        new map  0 0 1 2 2      regrid map: new band -> old band
//   old values [a, b]   -->   new values [a, b, b]                 [0, 1, 1]

#include <cstdint>
#include <span>
#include <vector>

#include "core/banding/banded.hpp"
#include "core/error/error.hpp"
#include "core/explain/axis_id.hpp"
#include "core/explain/effect_table.hpp"

namespace norva::banding {

/// The effect table of `table`: axis i is a copy of templates[i] holding the
/// band count as its cells and the band map unless it is the identity over
/// the raw feature's merged cells; values and `support` over the band grid;
/// no standard-error band; variance = Σ (Π band masses) × value² under the
/// per-raw-feature `measures`.
Result<explain::EffectTable> emit_table(Banded table, std::span<const explain::AxisId> templates,
                                        std::span<const std::uint64_t> cell_counts,
                                        std::span<const std::vector<double>> measures, std::vector<double> support);

/// `table` on `maps` and `counts`, which must refine its own maps.
Result<Banded> regrid(const Banded& table, std::vector<std::vector<std::uint32_t>> maps,
                      std::vector<std::uint64_t> counts);

}  // namespace norva::banding
