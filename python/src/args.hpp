#pragma once
// Argument binding and conversion for every function and method of the module.
//
// A function's parameters are read at compile time from the text-signature
// line that starts its docstring, so the docstring, the accepted keywords and
// the required count cannot drift apart:
//
//   inline constexpr char kFitDoc[] = "fit($self, x, y, weight=None)\n--\n\n";
//   inline constexpr auto kFit = signature<3>(kFitDoc);   // x, y required
//
// Every parameter is positional-or-keyword. Binding fails with TypeError on
// surplus positionals, unknown or repeated keywords and missing required
// arguments. Conversions name the argument in their errors
// ("argument 'seed': ...") and raise only TypeError, ValueError or
// OverflowError (MemoryError and non-Exception errors pass unchanged).

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "python/src/errors.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

/// The parameters of one function, read from its docstring.
template <std::size_t N>
struct Signature {
  std::string_view func;
  std::array<char, 48> func_cstr{};  // `func`, null-terminated (method tables need it)
  std::array<std::string_view, N> names{};
  std::size_t n_required = 0;
  const char* doc = nullptr;
};

/// Parses "name($self, a, b=1, c=None)\n--\n\n..." into its N parameters
/// (a "$" parameter is skipped). A malformed line or a wrong N fails to compile.
template <std::size_t N, std::size_t L>
consteval Signature<N> signature(const char (&doc)[L]) {
  Signature<N> sig;
  sig.doc = doc;
  const std::string_view text(doc, L - 1);
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos || open == 0) throw "text signature needs name(...)";
  sig.func = text.substr(0, open);
  if (open >= sig.func_cstr.size()) throw "function name too long";
  for (std::size_t k = 0; k < open; ++k) sig.func_cstr[k] = text[k];
  std::size_t i = open + 1;
  std::size_t count = 0;
  bool seen_default = false;
  bool done = text[i] == ')';
  if (done) ++i;
  while (!done) {
    while (text[i] == ' ') ++i;
    const std::size_t start = i;
    std::size_t name_end = std::string_view::npos;
    int depth = 0;
    char quote = 0;
    for (;; ++i) {
      if (i >= text.size()) throw "unterminated text signature";
      const char c = text[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '\'' || c == '"') quote = c;
      else if (c == '(' || c == '[' || c == '{') ++depth;
      else if (depth > 0 && (c == ')' || c == ']' || c == '}')) --depth;
      else if (c == '=' && depth == 0 && name_end == std::string_view::npos) name_end = i;
      else if (depth == 0 && (c == ',' || c == ')')) break;
    }
    const bool has_default = name_end != std::string_view::npos;
    const std::string_view name = text.substr(start, (has_default ? name_end : i) - start);
    if (name.empty()) throw "empty parameter name";
    if (name[0] != '$') {
      if (has_default) seen_default = true;
      else if (seen_default) throw "required parameter after a defaulted one";
      if (count >= N) throw "more parameters than declared";
      sig.names[count] = name;
      if (!has_default) sig.n_required = count + 1;
      ++count;
    }
    done = text[i] == ')';
    ++i;
  }
  if (count != N) throw "fewer parameters than declared";
  if (text.substr(i, 5) != "\n--\n\n") throw "text signature must be followed by a line --";
  return sig;
}

/// One bound argument: the object as passed (borrowed, null when not given)
/// and the parameter's name for error messages.
struct Arg {
  PyObject* obj = nullptr;
  std::string_view name;

  bool given() const { return obj != nullptr; }
  /// Given and not None.
  bool present() const { return obj != nullptr && obj != Py_None; }
};

/// The bound arguments of one call, indexed in signature order.
template <std::size_t N>
class Args {
 public:
  explicit Args(const Signature<N>& sig) : sig_(&sig) {}
  Arg operator[](std::size_t i) const { return Arg{slots_[i], sig_->names[i]}; }
  std::span<PyObject*> slots() { return slots_; }

 private:
  const Signature<N>* sig_;
  std::array<PyObject*, N> slots_{};
};

namespace detail {
bool bind_fastcall(std::string_view func, std::span<const std::string_view> names, std::size_t n_required,
                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots);
bool bind_tuple(std::string_view func, std::span<const std::string_view> names, std::size_t n_required,
                PyObject* args, PyObject* kwargs, std::span<PyObject*> slots);
}  // namespace detail

/// Binds a fast call (positional array plus keyword-name tuple).
template <std::size_t N>
bool bind(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args<N>& out) {
  return detail::bind_fastcall(sig.func, sig.names, sig.n_required, args, nargs, kwnames, out.slots());
}

/// Binds a classic call (argument tuple plus optional keyword dict), as
/// `__new__` receives it.
template <std::size_t N>
bool bind(const Signature<N>& sig, PyObject* args, PyObject* kwargs, Args<N>& out) {
  return detail::bind_tuple(sig.func, sig.names, sig.n_required, args, kwargs, out.slots());
}

/// The fast-call entry point of `Body(self, const Args<N>&)`, which returns a
/// new reference or null with the error set.
template <const auto& Sig, auto Body>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard_call([&]() -> PyObject* {
    Args<std::tuple_size_v<decltype(Sig.names)>> a(Sig);
    if (!bind(Sig, args, nargs, kwnames, a)) return nullptr;
    return Body(self, a);
  });
}

/// The method-table entry of `fastcall<Sig, Body>`, named after the signature.
template <const auto& Sig, auto Body>
PyMethodDef method_def() {
  return fastcall_def(Sig.func_cstr.data(), &fastcall<Sig, Body>, Sig.doc);
}

/// `def` as a static method (called on the class).
inline PyMethodDef static_method_def(PyMethodDef def) {
  def.ml_flags |= METH_STATIC;
  return def;
}

// ---------------------------------------------------------------------------
// Conversions. `get(arg, out)` leaves `out` (holding the default) unchanged
// when the argument was not given, and returns false with the Python error
// set when the value cannot be converted.

/// The type name of an object, for messages ("float", "NoneType").
std::string type_name(PyObject* o);

/// The content of a `bytes` argument (or of a subclass: its content cannot
/// change under a reader), borrowed for as long as the argument lives;
/// TypeError "argument '{name}': expected bytes, got {type}" otherwise.
bool get_bytes(Arg a, std::span<const std::uint8_t>& out);

/// Prefixes the current error's text with `prefix`, as TypeError, ValueError
/// or OverflowError by its class (other Exception classes become TypeError;
/// MemoryError and non-Exception errors are left alone). Returns false.
bool annotate_error(std::string_view prefix);

namespace detail {
bool to_u64(PyObject* o, unsigned bits, std::uint64_t& out);
bool to_i64(PyObject* o, unsigned bits, std::int64_t& out);
}  // namespace detail

// Item conversions, without the argument's name in their errors.

/// An int or an object with `__index__`; TypeError for floats and other
/// types, OverflowError outside the type's range.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
bool convert(PyObject* o, T& out) {
  constexpr unsigned bits = std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0);
  if constexpr (std::is_unsigned_v<T>) {
    std::uint64_t v = 0;
    if (!detail::to_u64(o, bits, v)) return false;
    out = static_cast<T>(v);
  } else {
    std::int64_t v = 0;
    if (!detail::to_i64(o, bits, v)) return false;
    out = static_cast<T>(v);
  }
  return true;
}
/// Anything with a float conversion, rounded to single precision.
bool convert(PyObject* o, float& out);
/// Anything with a float conversion.
bool convert(PyObject* o, double& out);
/// True or False, or NumPy's bool scalar; nothing else.
bool convert(PyObject* o, bool& out);
/// Whether `o` is NumPy's bool scalar (false while NumPy is not loaded).
bool is_numpy_bool(PyObject* o);
/// A str, as UTF-8.
bool convert(PyObject* o, std::string& out);

/// A sequence of convertible items; a str is refused.
template <class T>
bool convert(PyObject* o, std::vector<T>& out);

/// The text of the refusal of a str where a sequence is expected.
inline constexpr const char* kStrNotSequence = "Can't extract `str` to `Vec`";

namespace detail {
/// The length of a sequence argument (a str refused), or -1 with the error set.
Py_ssize_t sequence_length(PyObject* o);
}  // namespace detail

template <class T>
bool convert(PyObject* o, std::vector<T>& out) {
  const Py_ssize_t n = detail::sequence_length(o);
  if (n < 0) return false;
  std::vector<T> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    T value{};
    if (!item || !convert(item.get(), value)) return annotate_error("item " + std::to_string(i) + ": ");
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return true;
}

/// Converts a given argument; an absent one keeps the default in `out`.
template <class T>
bool get(Arg a, T& out) {
  if (!a.given()) return true;
  if (convert(a.obj, out)) return true;
  return annotate_error("argument '" + std::string(a.name) + "': ");
}

/// Absent or None gives nothing; anything else must convert.
template <class T>
bool get(Arg a, std::optional<T>& out) {
  if (!a.present()) {
    out.reset();
    return true;
  }
  T value{};
  if (!get(a, value)) return false;
  out = std::move(value);
  return true;
}

}  // namespace norva::py
