/*
 * Binds Python call arguments to named slots and converts them into C++ values, raising TypeError,
 * ValueError or OverflowError that name the function or the argument. bind_fastcall and bind_tuple
 * follow the same order: they check the positional count, copy the positionals into the first
 * slots, place each keyword through place_keyword, and then require the first n_required slots to
 * be filled. Slots hold borrowed references and stay null when not given. Integer conversions pass
 * through integer_of and then a range check against a bit width, and annotate_error rewrites
 * conversion errors with a prefix.
 */
#include "python/src/args.hpp"

#include <fmt/format.h>

#include "python/src/errors.hpp"

namespace norva::py {
namespace {

// When the str cannot be encoded as UTF-8 the error is cleared and an empty view is returned, so
// callers get an empty name instead of a pending exception.
std::string_view utf8_view(PyObject* s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return {data, static_cast<std::size_t>(size)};
}

// Sets TypeError and returns false, so callers can write `return type_error(...)`.
bool type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

// Places keyword `key` = `value`; refuses unknown and repeated names.
bool place_keyword(std::string_view func, std::span<const std::string_view> names, PyObject* key,
                   PyObject* value, std::span<PyObject*> slots) {
  if (!PyUnicode_Check(key)) return type_error(fmt::format("{}() keywords must be strings", func));
  const std::string_view name = utf8_view(key);
  for (std::size_t j = 0; j < names.size(); ++j) {
    if (names[j] != name) continue;
    // A slot that is already filled, by a positional or an earlier keyword, means a repeat: f(1,
    // x=2) with x as the first parameter gives "multiple values for argument 'x'".
    if (slots[j] != nullptr) return type_error(fmt::format("{}() got multiple values for argument '{}'", func, name));
    slots[j] = value;
    return true;
  }
  return type_error(fmt::format("{}() got an unexpected keyword argument '{}'", func, name));
}

bool check_positional(std::string_view func, std::size_t n_params, Py_ssize_t nargs) {
  // Three positionals for two parameters gives "f() takes at most 2 positional arguments (3
  // given)".
  if (static_cast<std::size_t>(nargs) <= n_params) return true;
  return type_error(fmt::format("{}() takes at most {} positional argument{} ({} given)", func, n_params,
                                n_params == 1 ? "" : "s", nargs));
}

bool check_required(std::string_view func, std::span<const std::string_view> names, std::size_t n_required,
                    std::span<PyObject*> slots) {
  // The signature puts required parameters first, so only the first n_required slots are checked,
  // and the position is reported counting from 1.
  for (std::size_t i = 0; i < n_required; ++i) {
    if (slots[i] == nullptr) {
      return type_error(fmt::format("{}() missing required argument '{}' (pos {})", func, names[i], i + 1));
    }
  }
  return true;
}

// The integer behind `o` (an int, or its __index__); a float is refused
// rather than truncated. Null with the error set.
Ref integer_of(PyObject* o) {
  // Checking for a float first replaces PyNumber_Index's own refusal with "expected an integer,
  // got float".
  if (PyFloat_Check(o)) {
    type_error("expected an integer, got " + type_name(o));
    return {};
  }
  return Ref::steal(PyNumber_Index(o));
}

bool out_of_range(PyObject* integer, bool is_signed, unsigned bits) {
  // If str() of the integer fails, that error stays set and false is returned without the
  // OverflowError.
  Ref text = Ref::steal(PyObject_Str(integer));
  if (!text) return false;
  PyErr_Format(PyExc_OverflowError, "%U is out of range for %s %u-bit integer", text.get(),
               is_signed ? "a signed" : "an unsigned", bits);
  return false;
}

}  // namespace

namespace detail {

bool bind_fastcall(std::string_view func, std::span<const std::string_view> names, std::size_t n_required,
                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots) {
  if (!check_positional(func, names.size(), nargs)) return false;
  // Under the fast-call convention the keyword values follow the positionals in `args`, so the
  // value of the k-th name in `kwnames` is args[nargs + k].
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    if (!place_keyword(func, names, PyTuple_GetItem(kwnames, k), args[nargs + k], slots)) return false;
  }
  return check_required(func, names, n_required, slots);
}

bool bind_tuple(std::string_view func, std::span<const std::string_view> names, std::size_t n_required,
                PyObject* args, PyObject* kwargs, std::span<PyObject*> slots) {
  // A null tuple counts as no positionals. A negative size means PyTuple_Size failed with its
  // error set.
  const Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
  if (nargs < 0) return false;
  if (!check_positional(func, names.size(), nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next hands out borrowed key and value, which the slots then keep borrowed.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(func, names, key, value, slots)) return false;
    }
  }
  return check_required(func, names, n_required, slots);
}

bool to_u64(PyObject* o, unsigned bits, std::uint64_t& out) {
  Ref integer = integer_of(o);
  if (!integer) return false;
  // A negative integer, or one above 2^64-1, sets OverflowError and yields all ones. The value
  // 2^64-1 also yields all ones but with no error, which is why PyErr_Occurred decides.
  const unsigned long long v = PyLong_AsUnsignedLongLong(integer.get());
  const bool overflow = v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr;
  // An error that is not OverflowError passes on unchanged.
  if (overflow && !PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  // For uint32, bits is 32, so v must be at most 4294967295 and 4294967296 is refused. The
  // library's error is cleared and replaced by one that names the value, the signedness and the
  // width.
  if (overflow || (bits < 64 && v > (std::uint64_t{1} << bits) - 1)) {
    PyErr_Clear();
    return out_of_range(integer.get(), false, bits);
  }
  out = v;
  return true;
}

bool to_i64(PyObject* o, unsigned bits, std::int64_t& out) {
  Ref integer = integer_of(o);
  if (!integer) return false;
  int overflow = 0;
  // A value past long long sets `overflow` and no error, so -1 with an error set and no overflow
  // is the only real failure.
  const long long v = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
  if (v == -1 && overflow == 0 && PyErr_Occurred() != nullptr) return false;
  // For int8, bits is 8, giving lo -128 and hi 127. At 64 bits the long long limits are used,
  // because 1LL << 63 would overflow.
  const long long hi = bits >= 64 ? std::numeric_limits<long long>::max() : (1LL << (bits - 1)) - 1;
  const long long lo = bits >= 64 ? std::numeric_limits<long long>::min() : -(1LL << (bits - 1));
  if (overflow != 0 || v > hi || v < lo) return out_of_range(integer.get(), true, bits);
  out = v;
  return true;
}

Py_ssize_t sequence_length(PyObject* o) {
  // A str is itself a sequence, so it is refused before the sequence test, with the fixed
  // kStrNotSequence text.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, kStrNotSequence);
    return -1;
  }
  if (!PySequence_Check(o)) {
    type_error("expected a sequence, got " + type_name(o));
    return -1;
  }
  return PySequence_Size(o);
}

}  // namespace detail

// PyType_GetName returns a new reference. If it fails, the error is cleared and "object" is used.
std::string type_name(PyObject* o) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  return std::string(utf8_view(name.get()));
}

// Only bytes and its subclasses pass, so bytearray and memoryview are refused. The span points at
// the object's internal storage.
bool get_bytes(Arg a, std::span<const std::uint8_t>& out) {
  if (!PyBytes_Check(a.obj)) {
    const std::string msg = "argument '" + std::string(a.name) + "': expected bytes, got " + type_name(a.obj);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  const char* data = PyBytes_AsString(a.obj);
  if (data == nullptr) return false;
  out = {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(PyBytes_Size(a.obj))};
  return true;
}

// OverflowError and ValueError keep their class, and any other Exception subclass becomes
// TypeError. MemoryError, and errors outside Exception such as KeyboardInterrupt, make it return
// false with the error untouched. Nested prefixes add up: a float at index 2 of argument xs reads
// "argument 'xs': item 2: expected an integer, got float".
bool annotate_error(std::string_view prefix) {
  PyObject* kind = nullptr;
  if (PyErr_ExceptionMatches(PyExc_OverflowError)) kind = PyExc_OverflowError;
  else if (PyErr_ExceptionMatches(PyExc_ValueError)) kind = PyExc_ValueError;
  else if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception)) return false;
  else kind = PyExc_TypeError;

  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  // The pending exception is fetched to read its text. It is then restored before
  // raise_from_current, so it is again the current error when that call runs.
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  std::string text(prefix);
  if (v != nullptr) {
    Ref s = Ref::steal(PyObject_Str(v));
    if (s) text += utf8_view(s.get());
    else PyErr_Clear();
  }
  PyErr_Restore(t, v, tb);
  raise_from_current(kind, text.c_str());
  return false;
}

bool convert(PyObject* o, float& out) {
  double d = 0.0;
  if (!convert(o, d)) return false;
  out = static_cast<float>(d);  // round to nearest; beyond the f32 range gives ±inf
  return true;
}

bool convert(PyObject* o, double& out) {
  // -1.0 is a legitimate result, so only a pending error marks a failure.
  const double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred() != nullptr) return false;
  out = d;
  return true;
}

// NumPy is looked up in sys.modules and never imported, so a call never loads it. The type is
// compared exactly, so a subclass of numpy.bool_ is refused.
bool is_numpy_bool(PyObject* o) {
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  PyObject* numpy = modules != nullptr ? PyDict_GetItemString(modules, "numpy") : nullptr;  // borrowed
  if (numpy == nullptr) return false;
  Ref np_bool = Ref::steal(PyObject_GetAttrString(numpy, "bool_"));
  if (!np_bool) {
    PyErr_Clear();
    return false;
  }
  return reinterpret_cast<PyObject*>(Py_TYPE(o)) == np_bool.get();
}

bool convert(PyObject* o, bool& out) {
  // Only the two singletons pass here; 1, 0 and other objects go on to the NumPy test and then to
  // the error.
  if (o == Py_True || o == Py_False) {
    out = o == Py_True;
    return true;
  }
  if (is_numpy_bool(o)) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  return type_error("expected True or False, got " + type_name(o));
}

// PyUnicode_AsUTF8AndSize fails on a str holding a lone surrogate, and that error is left set.
bool convert(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) return type_error("expected str, got " + type_name(o));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace norva::py
