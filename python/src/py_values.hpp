#pragma once
// Plain Python values built from core values: strings, bytes, lists of strings and
// of floats. Each returns a new reference, or null with the Python error set.
// Lock held.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/ids.hpp"
#include "core/explain/feature_set.hpp"

#include "python/src/py_ref.hpp"

namespace norva::py {

/// A str from UTF-8 text.
PyObject* py_str(std::string_view text);

/// A bytes object holding a copy of `bytes`.
PyObject* py_bytes(std::span<const std::uint8_t> bytes);

/// A new list of str, in order.
PyObject* py_str_list(std::span<const std::string> items);

/// A new list of float, in order.
PyObject* py_float_list(std::span<const double> items);

/// A new list of int, in order.
PyObject* py_id_list(std::span<const std::uint32_t> ids);

/// [(raw id, [label, ...]), ...] in ascending raw id.
PyObject* py_label_pairs(const std::map<FeatureId, std::vector<std::string>>& labels);

/// [raw id, ...] of a support, in the set's order.
PyObject* py_feature_ids(const explain::FeatureSet& u);

/// The pair ([raw id, ...], variance) of one support, ids in the set's order.
PyObject* py_support_variance(const explain::FeatureSet& u, double variance);

/// [([raw id, ...], variance), ...] over (support, variance) pairs, in order.
template <class Pairs>
PyObject* py_support_variances(const Pairs& pairs) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [u, variance] : pairs) {
    Ref pair = Ref::steal(py_support_variance(u, variance));
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace norva::py
