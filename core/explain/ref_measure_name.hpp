#pragma once
// The reference measure named by the table methods' `ref_measure`,
// `laplace` and `measure_floor` arguments.

#include <optional>
#include <string_view>

#include "core/error/error.hpp"
#include "core/explain/ref_measure.hpp"

namespace norva::explain {

/// The name read with '-' as '_' and ASCII-lowercased: none, "product" or
/// "product_marginals" (with `laplace`); "uniform"; "joint"; "exposure" or
/// "exposure_marginals" (with `floor`). Any other name is the invalid
/// configuration "unknown reference measure `{}`" with the normalised name.
/// The parameters' ranges are left to the measure's users.
Result<RefMeasure> parse_ref_measure(std::optional<std::string_view> name, float laplace, float floor);

}  // namespace norva::explain
