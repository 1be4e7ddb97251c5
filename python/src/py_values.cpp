/*
 * Converts core values into Python objects with the interpreter lock held: strings, bytes, flat
 * lists built by one shared helper, and nested lists and tuples of feature ids. Each function
 * returns a new reference or null with the Python error set. Intermediate objects sit in Ref
 * holders, so an early return drops them.
 */
#include "python/src/py_values.hpp"

namespace norva::py {
namespace {

// A list of `items.size()` entries made by `make(item)` (new references).
template <class T, class Make>
PyObject* build_list(std::span<const T> items, Make make) {
  // The list is created at full length and filled by index. If an item fails, the Ref drops the
  // partly filled list along with the items already stored in it.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = make(items[i]);
    if (item == nullptr) return nullptr;
    // PyList_SetItem takes over the item's reference, also when it fails.
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

PyObject* py_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* py_bytes(std::span<const std::uint8_t> bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* py_str_list(std::span<const std::string> items) {
  return build_list(items, [](const std::string& s) { return py_str(s); });
}

PyObject* py_float_list(std::span<const double> items) {
  return build_list(items, [](double v) { return PyFloat_FromDouble(v); });
}

PyObject* py_id_list(std::span<const std::uint32_t> ids) {
  return build_list(ids, [](std::uint32_t id) { return PyLong_FromUnsignedLong(id); });
}

PyObject* py_label_pairs(const std::map<FeatureId, std::vector<std::string>>& labels) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [raw, names] : labels) {
    // Both values are built before one check covers either failure; the Ref drops whichever of
    // them succeeded.
    Ref id = Ref::steal(PyLong_FromUnsignedLong(raw.value));
    Ref items = Ref::steal(py_str_list(names));
    if (!id || !items) return nullptr;
    Ref pair = Ref::steal(PyTuple_Pack(2, id.get(), items.get()));
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* py_feature_ids(const explain::FeatureSet& u) {
  return build_list(u.ids(), [](FeatureId id) { return PyLong_FromUnsignedLong(id.value); });
}

PyObject* py_support_variance(const explain::FeatureSet& u, double variance) {
  Ref py_ids = Ref::steal(py_feature_ids(u));
  if (!py_ids) return nullptr;
  Ref py_variance = Ref::steal(PyFloat_FromDouble(variance));
  if (!py_variance) return nullptr;
  // PyTuple_Pack adds its own references to both items, so the Refs still drop theirs on return
  // and the tuple holds the remaining ones.
  return PyTuple_Pack(2, py_ids.get(), py_variance.get());
}

}  // namespace norva::py
