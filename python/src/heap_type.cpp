/*
 * Makes a class from a spec inside warnings.catch_warnings() with DeprecationWarning ignored. The
 * context manager is entered and left through direct calls to __enter__ and __exit__.
 */
#include "python/src/heap_type.hpp"

namespace norva::py {

PyObject* type_from_bare_spec(PyType_Spec* spec) {
  // with warnings.catch_warnings(): warnings.simplefilter("ignore", DeprecationWarning)
  Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return nullptr;
  Ref guard = Ref::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!guard) return nullptr;
  Ref entered = Ref::steal(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
  if (!entered) return nullptr;
  Ref filtered = Ref::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "(sO)", "ignore",
                                                PyExc_DeprecationWarning));
  PyObject* type = filtered ? PyType_FromSpec(spec) : nullptr;
  // Leave the block whatever happened, keeping the first error.
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  // Any pending error is fetched so that __exit__ runs cleanly, then restored afterward. A failure
  // of __exit__ is reported only when nothing failed before it, and the made type is then
  // released.
  PyErr_Fetch(&t, &v, &tb);
  Ref left = Ref::steal(PyObject_CallMethod(guard.get(), "__exit__", "(OOO)", Py_None, Py_None, Py_None));
  if (t != nullptr) {
    PyErr_Restore(t, v, tb);
  } else if (!left) {
    Py_XDECREF(type);
    return nullptr;
  }
  return type;
}

}  // namespace norva::py
