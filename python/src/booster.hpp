#pragma once
// `_Booster`: a booster's checked settings (see core/fit/settings.hpp), built
// by the constructor from its 58 options and never changed afterwards. Every
// fit method copies the settings before it releases the lock, so several
// fits of one booster may run at once.

#include "core/fit/settings.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

/// The `_Booster` class object (borrowed), created on first use. Lock held.
PyObject* booster_type();

/// The settings of a `_Booster` (borrowed from `self`, which must be one).
const fit::BoosterSettings& booster_settings(PyObject* self);

}  // namespace norva::py
