#pragma once
// The one booster option that is parsed from the Python object itself:
// `max_delta_step_gated`, which may be a bool, a mode text, a pair or a dict.
// Its refusals are the built-in ValueError and TypeError (the pair's own
// check is an invalid-config error, mapped as usual). The other option
// parsers are core functions (engine, cat, loss, constraints, explain).

#include "core/engine/mod/config.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

/// `max_delta_step_gated` (null when the argument is absent): None or True
/// auto, False off, a mode text, a (collapse_threshold, capped_step) pair or
/// a dict with those keys. False with the Python error set. Lock held.
bool parse_gated_step_policy(PyObject* obj, engine::GatedStepPolicy& out);

}  // namespace norva::py
