/*
 * Turns the Python value of `max_delta_step_gated` into an `engine::GatedStepPolicy`.
 * `parse_gated_step_policy` tests the accepted shapes in a fixed order: None, bool, str, dict,
 * then any other sequence. Explicit numbers pass through `explicit_pair`, which validates them
 * before storing. Each failure returns false with a Python error set: TypeError for an unusable
 * shape, ValueError for bad content or a wrong count.
 */
#include "python/src/options.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/engine/mod/config_options.hpp"
#include "core/loss/gated_delta_step.hpp"
#include "core/util/text.hpp"
#include "python/src/args.hpp"
#include "python/src/errors.hpp"

namespace norva::py {
namespace {

constexpr const char* kGatedTypeError =
    "max_delta_step_gated must be None, a bool, 'auto'/'off', a (collapse_threshold, capped_step) pair, or a dict "
    "with those keys";

bool raise_text(PyObject* type, const std::string& text) {
  // Decoding with "replace" keeps bad UTF-8 in the text from blocking the exception. The function
  // always returns false so callers can return its result directly.
  Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(type, message.get());
  return false;
}

// Replaces whatever went wrong (or nothing) by the general TypeError.
bool gated_type_error() {
  // Any specific conversion error is discarded in favour of the general message.
  PyErr_Clear();
  return raise_text(PyExc_TypeError, kGatedTypeError);
}

bool explicit_pair(float collapse_threshold, float capped_step, engine::GatedStepPolicy& out) {
  const loss::GatedDeltaStep step{collapse_threshold, capped_step};
  // `out` is written only after validation passes, so it is left unchanged on failure.
  if (Status st = loss::GatedDeltaStep::validate(step); !st.ok()) {
    raise_nr(std::move(st).error());
    return false;
  }
  out = {engine::GatedStepPolicy::Kind::Explicit, step};
  return true;
}

// dict[key] through the float conversion; a missing key is a ValueError,
// a failed conversion keeps its own error.
bool dict_float(PyObject* dict, const char* key, float& out) {
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) return false;
  // A null result with no error set means the key is absent; with an error set, the lookup itself
  // failed.
  PyObject* value = PyDict_GetItemWithError(dict, name.get());  // borrowed
  if (value == nullptr) {
    if (PyErr_Occurred() != nullptr) return false;
    return raise_text(PyExc_ValueError,
                      fmt::format("max_delta_step_gated dict is missing required key {}", util::debug_quoted(key)));
  }
  return convert(value, out);
}

}  // namespace

bool parse_gated_step_policy(PyObject* obj, engine::GatedStepPolicy& out) {
  using Kind = engine::GatedStepPolicy::Kind;
  // An omitted argument (null) and None both give Auto.
  if (obj == nullptr || obj == Py_None) {
    out = {Kind::Auto, {}};
    return true;
  }
  // Bools are caught before the number and sequence paths; numpy bools need their own test because
  // they are not Python bools. True gives Auto and False gives Off.
  if (obj == Py_True || obj == Py_False || is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = {truth == 1 ? Kind::Auto : Kind::Off, {}};
    return true;
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return gated_type_error();  // e.g. lone surrogates
    // The message below quotes the normalised form, not the text as passed.
    const std::string mode = util::normalise_option(std::string_view(data, static_cast<std::size_t>(size)));
    if (const auto kind = engine::gated_step_mode(mode)) {
      out = {*kind, {}};
      return true;
    }
    return raise_text(PyExc_ValueError,
                      fmt::format("max_delta_step_gated: unknown mode {} (expected 'auto' or 'off', a "
                                  "(collapse_threshold, capped_step) pair, a dict, True/False, or None)",
                                  util::debug_quoted(mode)));
  }
  if (PyDict_Check(obj)) {
    float collapse_threshold = 0.0f, capped_step = 0.0f;
    // `collapse_threshold` is read first, so when both keys are missing the error names it. Extra
    // keys are ignored.
    if (!dict_float(obj, "collapse_threshold", collapse_threshold) || !dict_float(obj, "capped_step", capped_step)) {
      return false;
    }
    return explicit_pair(collapse_threshold, capped_step, out);
  }
  if (!PySequence_Check(obj)) return gated_type_error();
  // Every element must convert, whatever the count; only the first two are kept.
  Ref iter = Ref::steal(PyObject_GetIter(obj));
  if (!iter) return gated_type_error();
  float pair[2] = {0.0f, 0.0f};
  std::size_t count = 0;
  // A null from `PyIter_Next` ends the loop both on exhaustion and on error; the check after the
  // loop tells the two apart.
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    float value = 0.0f;
    // A bad element beyond the second still fails, e.g. (0.5, 1.0, 'x') gives TypeError rather
    // than the count ValueError.
    if (!convert(item.get(), value)) return gated_type_error();
    if (count < 2) pair[count] = value;
    ++count;
  }
  if (PyErr_Occurred() != nullptr) return gated_type_error();
  // E.g. (0.5, 1.0, 2.0) converts fully, giving count 3 and the error "got 3 element(s)".
  if (count != 2) {
    return raise_text(
        PyExc_ValueError,
        fmt::format("max_delta_step_gated sequence must be (collapse_threshold, capped_step), got {} element(s)",
                    count));
  }
  return explicit_pair(pair[0], pair[1], out);
}

}  // namespace norva::py
