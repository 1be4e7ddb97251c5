#pragma once
// `_Booster`: a booster's checked settings (see core/fit/settings.hpp), built
// by the constructor from its 58 options and never changed afterwards. Every
// fit method copies the settings before it releases the lock, so several
// fits of one booster may run at once.

#include <optional>
#include <string>
#include <vector>

#include "core/fit/settings.hpp"
#include "python/src/array_view.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

/// The `_Booster` class object (borrowed), created on first use. Lock held.
PyObject* booster_type();

/// The settings of a `_Booster` (borrowed from `self`, which must be one).
const fit::BoosterSettings& booster_settings(PyObject* self);

/// What every fit method does before it copies its inputs: record the
/// process id, then cap the global pool at the settings' n_jobs (the first
/// cap wins).
void enter_fit_pool(const fit::BoosterSettings& settings);

/// `x` as columns; the invalid input "x must contain at least one feature
/// (numeric or categorical)" when neither it nor `cat_x` has a column. False
/// with the error set. Lock held.
bool fit_columns(ArrayView x, const std::optional<std::vector<std::vector<std::string>>>& cat_x,
                 std::vector<std::vector<float>>& out);

}  // namespace norva::py
