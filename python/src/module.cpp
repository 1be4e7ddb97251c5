// The _norva extension module: multi-phase initialisation with one exec slot.
//
// The exec step adds, in order, the exception classes, the classes, the
// functions and BUILD_PROFILE; every addition appends its name to __all__.
// Everything it adds lives in process-wide cells, so a second module object
// gets the very same class objects. No worker thread starts here.

#include "python/src/booster.hpp"
#include "python/src/errors.hpp"
#include "python/src/model.hpp"
#include "python/src/multiclass_model.hpp"
#include "python/src/multiclass_table_model.hpp"
#include "python/src/py_ref.hpp"
#include "python/src/reports.hpp"
#include "python/src/table_bank.hpp"
#include "python/src/table_model.hpp"

namespace norva::py {
namespace {

// Appends `name` to the module's __all__ (created on first use), then sets
// the attribute. `value` is borrowed.
bool add_name(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, value) == 0;
}

int exec_module(PyObject* module) {
  for (const ExcClass cls : {ExcClass::NorvaError, ExcClass::InvariantError, ExcClass::ExactnessError,
                             ExcClass::SerializationError, ExcClass::InternalError, ExcClass::NorvaValueError}) {
    PyObject* type = exception_class(cls);
    if (type == nullptr || !add_name(module, exc_class_name(cls), type)) return -1;
  }
  Ref type_error = Ref::steal(norva_type_error_type());
  if (!type_error || !add_name(module, exc_class_name(ExcClass::NorvaTypeError), type_error.get())) return -1;

  // Classes and module functions follow in their fixed order; the others
  // take their places as they come into being.
  PyObject* booster = booster_type();
  if (booster == nullptr || !add_name(module, "_Booster", booster)) return -1;
  PyObject* model = model_type();
  if (model == nullptr || !add_name(module, "_Model", model)) return -1;
  PyObject* multiclass_model = multiclass_model_type();
  if (multiclass_model == nullptr || !add_name(module, "_MultiClassModel", multiclass_model)) return -1;
  PyObject* table_bank = table_bank_type();
  if (table_bank == nullptr || !add_name(module, "_TableBank", table_bank)) return -1;
  PyObject* table_model = table_model_type();
  if (table_model == nullptr || !add_name(module, "_TableModel", table_model)) return -1;
  PyObject* multiclass_table_model = multiclass_table_model_type();
  if (multiclass_table_model == nullptr ||
      !add_name(module, "_MultiClassTableModel", multiclass_table_model)) {
    return -1;
  }

  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef& def : report_function_defs()) {
    Ref fn = Ref::steal(PyCFunction_NewEx(&def, nullptr, module_name.get()));
    if (!fn || !add_name(module, def.ml_name, fn.get())) return -1;
  }

  Ref profile = Ref::steal(PyUnicode_FromString("release"));
  if (!profile || !add_name(module, "BUILD_PROFILE", profile.get())) return -1;
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_norva",
    "The compiled extension module `norva._norva` (\u00A7" "02.7).",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace norva::py

PyMODINIT_FUNC PyInit__norva(void) { return PyModuleDef_Init(&norva::py::g_module); }
