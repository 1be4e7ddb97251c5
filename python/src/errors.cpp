/*
 * Creates the module's seven exception classes on first use, keeps each in one process-wide cell,
 * and maps core errors onto pending Python errors. kClassText, indexed by the enum's value, gives
 * each class its name, qualified name and doc. NorvaError and the other plain classes come from
 * PyErr_NewExceptionWithDoc, the others with NorvaError as base, while the value and type classes
 * are built by calling `type` with two bases. A PendingError either holds a class and message,
 * turned into a Python error only when raised with the lock held, or owns an error already fetched
 * from the interpreter.
 */
#include "python/src/errors.hpp"

#include <array>
#include <string_view>

namespace norva::py {
namespace {

struct ClassText {
  const char* name;
  const char* qualified;  // plain classes only
  const char* doc;
};

// The entries must follow the order of ExcClass, because text_of indexes this array by the enum's
// numeric value.
constexpr std::array<ClassText, kExcClassCount> kClassText = {{
    {"NorvaError", "_norva.NorvaError", "Base norva exception."},
    {"InvariantError", "_norva.InvariantError", "A lossless decomposability invariant failed."},
    {"ExactnessError", "_norva.ExactnessError", "An exact-only operation was attempted on an approximate model."},
    {"SerializationError", "_norva.SerializationError", "Model serialization or deserialization failed."},
    {"InternalError", "_norva.InternalError", "An internal norva implementation invariant failed."},
    {"NorvaValueError", nullptr,
     "Invalid input, shape mismatch, or invalid config (spec \u00A7" "12.7). Both a ValueError (catch with "
     "`except ValueError`) and a norva.NorvaError (catch with `except norva.NorvaError`)."},
    {"NorvaTypeError", nullptr, "A dtype mismatch (spec \u00A7" "12.7). Both a TypeError and a norva.NorvaError."},
}};

// One cell per class, shared by every module object of the process.
std::array<ObjectCell, kExcClassCount> g_cells;

const ClassText& text_of(ExcClass cls) { return kClassText[static_cast<std::size_t>(cls)]; }
ObjectCell& cell_of(ExcClass cls) { return g_cells[static_cast<std::size_t>(cls)]; }

}  // namespace

// Fetches and normalizes the old error so that it is an exception instance, sets the new error,
// then fetches and normalizes that too, so that there is an instance on which to set the cause and
// context.
void raise_from_current(PyObject* type, const char* message) {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  // The cause keeps its own traceback (where a conversion hook failed).
  if (v != nullptr && tb != nullptr) PyException_SetTraceback(v, tb);
  // The traceback now lives on v (SetTraceback takes its own reference), so the local references
  // to type and traceback are dropped.
  Py_XDECREF(t);
  Py_XDECREF(tb);
  PyErr_SetString(type, message);
  // With no earlier error there is nothing to chain, and the plain new error stands.
  if (v == nullptr) return;
  PyObject *nt = nullptr, *nv = nullptr, *ntb = nullptr;
  PyErr_Fetch(&nt, &nv, &ntb);
  PyErr_NormalizeException(&nt, &nv, &ntb);
  if (nv != nullptr) {
    // SetContext steals a reference as well, so v gets one extra: one goes to the context, the
    // other to the cause.
    Py_INCREF(v);
    PyException_SetContext(nv, v);
    PyException_SetCause(nv, v);  // steals v
  } else {
    // Normalization gave no instance to chain onto, so the old value is only released.
    Py_DECREF(v);
  }
  PyErr_Restore(nt, nv, ntb);
}

namespace {

// NorvaError is made with a null base; every other plain class gets NorvaError as its base, and
// that class is created first through its own cell.
PyObject* create_plain(ExcClass cls) {
  PyObject* base = nullptr;
  if (cls != ExcClass::NorvaError) {
    base = exception_class(ExcClass::NorvaError);
    if (base == nullptr) return nullptr;
  }
  const ClassText& t = text_of(cls);
  PyObject* made = PyErr_NewExceptionWithDoc(t.qualified, t.doc, base, nullptr);
  // Only the interpreter itself can make this fail (e.g. out of memory); the
  // import then fails with this text instead of aborting the process.
  if (made == nullptr) raise_from_current(PyExc_RuntimeError, "Failed to initialize new exception type.");
  return made;
}

PyObject* create(ExcClass cls) {
  switch (cls) {
    case ExcClass::NorvaValueError:
      return dual_exception_type(text_of(cls).name, PyExc_ValueError, text_of(cls).doc);
    case ExcClass::NorvaTypeError:
      return dual_exception_type(text_of(cls).name, PyExc_TypeError, text_of(cls).doc);
    default:
      return create_plain(cls);
  }
}

// A pending error of `cls`; when the class does not exist yet, attaches to
// the interpreter to create it and returns the creation error on failure.
PendingError pending_with_class(ExcClass cls, std::string message) {
  // Fast path: the class already exists, so no lock is needed and the message is stored for
  // raising later.
  if (cell_of(cls).peek() != nullptr) return PendingError(cls, std::move(message));
  GilAcquire gil;
  // When creation fails, the creation error itself becomes the pending error.
  if (exception_class(cls) == nullptr) return PendingError::fetch();
  return PendingError(cls, std::move(message));
}

}  // namespace

const char* exc_class_name(ExcClass cls) { return text_of(cls).name; }

// The cell runs create only while it is empty, so each class is made at most once per process.
PyObject* exception_class(ExcClass cls) {
  return cell_of(cls).get([cls] { return create(cls); });
}

PyObject* norva_type_error_type() {
  PyObject* t = exception_class(ExcClass::NorvaTypeError);
  Py_XINCREF(t);
  return t;
}

// For example, NorvaValueError is built as type("NorvaValueError", (NorvaError, ValueError),
// {"__doc__": doc}), so it is caught by both `except` clauses.
PyObject* dual_exception_type(const char* name, PyObject* builtin_base, const char* doc) {
  PyObject* norva_error = exception_class(ExcClass::NorvaError);
  if (norva_error == nullptr) return nullptr;
  Ref bases = Ref::steal(PyTuple_Pack(2, norva_error, builtin_base));
  if (!bases) return nullptr;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  Ref doc_text = Ref::steal(PyUnicode_FromString(doc));
  if (!doc_text || PyDict_SetItemString(dict.get(), "__doc__", doc_text.get()) < 0) return nullptr;
  Ref made = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", name,
                                              bases.get(), dict.get()));
  if (!made) return nullptr;
  if (!PyType_Check(made.get())) {
    PyErr_Format(PyExc_TypeError, "creating %s did not give a type object", name);
    return nullptr;
  }
  // `type` takes __module__ from the calling frame, which during import is
  // importlib's; name the module the way the plain classes do instead, so
  // tracebacks read "_norva.NorvaValueError".
  Ref module_name = Ref::steal(PyUnicode_FromString("_norva"));
  if (!module_name || PyObject_SetAttrString(made.get(), "__module__", module_name.get()) < 0) return nullptr;
  return made.release();
}

bool adopt_exception_classes(PyObject* module) {
  for (int i = 0; i < kExcClassCount; ++i) {
    const auto cls = static_cast<ExcClass>(i);
    Ref attr = Ref::steal(PyObject_GetAttrString(module, exc_class_name(cls)));
    if (!attr) return false;
    // A -1 from PyObject_IsSubclass counts as "not a subclass", and its error is replaced by the
    // TypeError below.
    if (!PyType_Check(attr.get()) || PyObject_IsSubclass(attr.get(), PyExc_BaseException) != 1) {
      PyErr_Format(PyExc_TypeError, "%s is not an exception class", exc_class_name(cls));
      return false;
    }
    PyObject* want = attr.get();
    // The cell takes the reference and returns whatever class it holds. If that is not this
    // attribute, another class was published first.
    if (cell_of(cls).publish(attr.release()) != want) {
      PyErr_Format(PyExc_RuntimeError, "%s already exists as another class", exc_class_name(cls));
      return false;
    }
  }
  return true;
}

PendingError PendingError::fetch() {
  PendingError e;
  PyErr_Fetch(&e.type_, &e.value_, &e.traceback_);
  if (e.type_ == nullptr) {
    // Nothing was set: keep the promise of raising *something*.
    e.type_ = Py_NewRef(PyExc_SystemError);
    e.value_ = PyUnicode_FromString("error return without exception set");
  }
  return e;
}

// The moved-from object keeps a null type, so its destructor returns without taking the lock.
PendingError::PendingError(PendingError&& o) noexcept
    : cls_(o.cls_),
      message_(std::move(o.message_)),
      type_(std::exchange(o.type_, nullptr)),
      value_(std::exchange(o.value_, nullptr)),
      traceback_(std::exchange(o.traceback_, nullptr)) {}

// The lock is taken only when fetched references are owned, so an error holding just a class and a
// message can be dropped on any thread.
PendingError::~PendingError() {
  if (type_ == nullptr) return;
  GilAcquire gil;
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

// A fetched error is handed back to the interpreter as it is, with ownership moved. Otherwise the
// class is created now and called with the message.
PyObject* PendingError::raise() && {
  if (type_ != nullptr) {
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(traceback_, nullptr));
    return nullptr;
  }
  PyObject* cls = exception_class(cls_);
  if (cls == nullptr) return nullptr;  // the creation error takes its place
  // "replace" makes invalid UTF-8 in a core message still decode to a str instead of failing.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace"));
  if (!text) return nullptr;
  PyErr_SetObject(cls, text.get());
  return nullptr;
}

PendingError norva_value_error(std::string message) {
  return pending_with_class(ExcClass::NorvaValueError, std::move(message));
}

// The value and type cases create their class at once, attaching to the interpreter if needed. The
// other kinds create theirs only when raised.
PendingError py_err(NrError err) {
  switch (err.kind()) {
    case ErrorKind::InvalidInput:
    case ErrorKind::ShapeMismatch:
    case ErrorKind::InvalidConfig:
      return norva_value_error(err.display());
    case ErrorKind::DtypeMismatch:
      return pending_with_class(ExcClass::NorvaTypeError, err.display());
    case ErrorKind::Invariant:
      return PendingError(ExcClass::InvariantError, std::string(invariant_text(err.invariant_value())));
    case ErrorKind::Exactness:
      return PendingError(ExcClass::ExactnessError, err.message());
    case ErrorKind::TableBudgetExceeded:
      return PendingError(ExcClass::NorvaError, err.display());
    case ErrorKind::Serialization:
      return PendingError(ExcClass::SerializationError, err.message());
    case ErrorKind::Internal:
      return PendingError(ExcClass::InternalError, err.message());
  }
  // Reached only for a kind that the switch does not list.
  return PendingError(ExcClass::InternalError, err.display());
}

}  // namespace norva::py
