#pragma once
// The module's exception classes (created once per process and kept) and the
// mapping of core errors onto them.

#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "core/error/error.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

/// The seven exception classes of the module, in the order they are added.
enum class ExcClass : std::uint8_t {
  NorvaError,
  InvariantError,
  ExactnessError,
  SerializationError,
  InternalError,
  NorvaValueError,
  NorvaTypeError,
};
inline constexpr int kExcClassCount = 7;

/// The attribute name of a class ("NorvaError", ...).
const char* exc_class_name(ExcClass cls);

/// The class object (borrowed), created on first use; null with the Python
/// error set when it cannot be created. Lock held.
PyObject* exception_class(ExcClass cls);

/// A new reference to NorvaTypeError, created on first use, or null with the
/// creation error set. Lock held.
PyObject* norva_type_error_type();

/// Builds a dual class: `type(name, (NorvaError, builtin_base), {"__doc__": doc})`,
/// checked to be a type object. New reference, or null with the error set.
PyObject* dual_exception_type(const char* name, PyObject* builtin_base, const char* doc);

/// Replaces the current Python error by `type(message)`, keeping the old one
/// as its cause. Lock held, error set.
void raise_from_current(PyObject* type, const char* message);

/// Fills the class cells from the attributes of an already imported module
/// built from these sources, so that a second extension module (the test
/// module) raises the very same class objects. Lock held; false with the
/// Python error set when an attribute is missing or a cell holds another class.
bool adopt_exception_classes(PyObject* module);

/// A Python error waiting to be raised: a class of the module with its one
/// text argument, or an error taken from the interpreter (e.g. the failure
/// to create a class). Built on any thread; raised with the lock held.
class PendingError {
 public:
  PendingError(ExcClass cls, std::string message) : cls_(cls), message_(std::move(message)) {}
  /// Takes the interpreter's current error. Lock held, error set.
  static PendingError fetch();

  PendingError(PendingError&& o) noexcept;
  PendingError& operator=(PendingError&&) = delete;
  PendingError(const PendingError&) = delete;
  ~PendingError();

  /// Sets the Python error and returns null, for `return err.raise();`.
  /// Lock held.
  PyObject* raise() &&;

  /// False for an error taken from the interpreter.
  bool has_class() const { return type_ == nullptr; }
  ExcClass cls() const { return cls_; }
  const std::string& message() const { return message_; }

 private:
  PendingError() = default;

  ExcClass cls_ = ExcClass::NorvaError;
  std::string message_;
  // A fetched interpreter error (owned references), or all null.
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

/// A pending NorvaValueError carrying `message`. Any thread: attaches to the
/// interpreter when the class does not exist yet, and returns the creation
/// error instead when it cannot be created.
PendingError norva_value_error(std::string message);

/// The Python error of a core error (consumed). Any thread.
///
///   invalid input / shape mismatch / invalid config -> NorvaValueError, prefixed text
///   dtype mismatch -> NorvaTypeError "dtype mismatch: expected {}"
///   invariant -> InvariantError, the invariant's text alone
///   exactness / serialization / internal -> their class, the bare message
///   table budget -> NorvaError, the full display text
PendingError py_err(NrError err);

/// Raises `py_err(err)` and returns null. Lock held.
inline PyObject* raise_nr(NrError err) { return py_err(std::move(err)).raise(); }

/// Runs a binding body (lock held). A C++ exception escaping it becomes
/// MemoryError (failed allocation) or InternalError instead of unwinding
/// into the interpreter.
template <class F>
PyObject* guard_call(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return PendingError(ExcClass::InternalError, e.what()).raise();
  } catch (...) {
    return PendingError(ExcClass::InternalError, "unexpected C++ exception").raise();
  }
}

}  // namespace norva::py
