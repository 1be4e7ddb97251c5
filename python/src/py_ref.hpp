#pragma once
// A small RAII layer over the limited C API: owned references, interpreter
// lock guards, process-wide object cells and method-table entries.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

namespace norva::py {

/// An owned (strong) reference; null means "none" or "failed, error set".
class Ref {
 public:
  Ref() = default;
  /// Takes over a new reference (the result of most C-API calls).
  static Ref steal(PyObject* p) { return Ref(p); }
  /// Adds a reference to a borrowed pointer.
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  /// Hands the reference to the caller (e.g. as a method's result).
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

/// Enters a thread state on construction and leaves it on destruction.
template <class State, State (*Enter)(), void (*Leave)(State)>
class ThreadStateScope {
 public:
  ThreadStateScope() : state_(Enter()) {}
  ThreadStateScope(const ThreadStateScope&) = delete;
  ThreadStateScope& operator=(const ThreadStateScope&) = delete;
  ~ThreadStateScope() { Leave(state_); }

 private:
  State state_;
};

/// Releases the interpreter lock for the scope (the lock must be held).
using GilRelease = ThreadStateScope<PyThreadState*, PyEval_SaveThread, PyEval_RestoreThread>;

/// Attaches the current thread to the interpreter for the scope, taking the
/// lock if this thread does not hold it already.
using GilAcquire = ThreadStateScope<PyGILState_STATE, PyGILState_Ensure, PyGILState_Release>;

/// A process-wide object (an exception class, a type object) created on
/// first use and kept until the process ends.
///
/// Creation runs with the interpreter lock held and never waits on a C++
/// lock. The creator may run Python code and so let another thread in; two
/// racing first uses then both create, and the compare-and-swap (done with
/// the lock held, no Python call in between) publishes exactly one object:
/// the other one is dropped before anyone sees it.
class ObjectCell {
 public:
  /// The object (borrowed), creating it with `create()` (a new reference or
  /// null with the Python error set) on first use. Lock held.
  template <class F>
  PyObject* get(F&& create) {
    if (PyObject* p = obj_.load(std::memory_order_acquire)) return p;
    PyObject* made = create();
    if (made == nullptr) return nullptr;
    return publish(made);
  }

  /// Stores `made` (a new reference) unless another object won; returns the
  /// stored object (borrowed). Lock held.
  PyObject* publish(PyObject* made) {
    PyObject* expected = nullptr;
    if (obj_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    Py_DECREF(made);
    return expected;
  }

  /// The object when it exists, else null. Safe without the lock.
  PyObject* peek() const { return obj_.load(std::memory_order_acquire); }

 private:
  std::atomic<PyObject*> obj_{nullptr};
};

/// The C signature of a METH_FASTCALL | METH_KEYWORDS function.
using FastcallFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

/// A method-table entry for a fast-call function taking keywords. `doc`
/// starts with the text-signature line, "--" and an empty line.
inline PyMethodDef fastcall_def(const char* name, FastcallFn fn, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace norva::py
