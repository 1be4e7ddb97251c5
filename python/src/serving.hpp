#pragma once
// Helpers the model classes share once their arguments are converted.

#include <optional>
#include <vector>

#include "core/explain/ref_measure.hpp"
#include "python/src/array_view.hpp"

namespace norva::py {

/// The row mass of `weight` and `exposure` (1-D float32 views, released on
/// every path): copied (ValueError "{} must be a C-contiguous numpy.ndarray
/// with dtype float32"), then combined as data::combined_row_mass does,
/// whose shape mismatch is raised mapped. False with the error set. Lock held.
bool combined_explain_weight(std::optional<ArrayView> weight, std::optional<ArrayView> exposure,
                             std::optional<std::vector<float>>& out);

/// The row mass a reference measure needs: combined_explain_weight for the
/// exposure marginals; no mass for every other measure, both views released
/// unread. False with the error set. Lock held.
bool measure_mass_py(const explain::RefMeasure& measure, std::optional<ArrayView> weight,
                     std::optional<ArrayView> exposure, std::optional<std::vector<float>>& out);

}  // namespace norva::py
