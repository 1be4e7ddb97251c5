#pragma once
// Class objects from type specs.

#include "python/src/py_ref.hpp"

namespace norva::py {

/// PyType_FromSpec for a class whose name carries no module prefix. The
/// interpreter warns (DeprecationWarning) about such names; under
/// `-W error` that warning would fail the import, so it is silenced while
/// the class is made. New reference, or null with the error set. Lock held.
PyObject* type_from_bare_spec(PyType_Spec* spec);

}  // namespace norva::py
