// `_TableModel`: the object, its persistence, its attributes and the
// inspection methods that need no rows (all with the lock held). The
// row-serving methods live in table_model_serve.cpp.

#include "python/src/table_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/data/binned.hpp"
#include "core/serialize/axis_export.hpp"
#include "core/serialize/json_write_rating.hpp"
#include "core/serialize/tables_doc.hpp"
#include "python/src/args.hpp"
#include "python/src/errors.hpp"
#include "python/src/py_values.hpp"
#include "python/src/table_bank.hpp"
#include "python/src/table_model_graduation.hpp"
#include "python/src/heap_type.hpp"

namespace norva::py {
namespace {

// Each instance is the Python header followed by the handles, constructed in place in
// wrap_table_model and destroyed in table_model_dealloc.
struct TableModelObject {
  PyObject_HEAD
  TableModelHandles h;
};

// Every method reads the model through the shared handle. The model is const, so no method here
// changes it.
const table_model::TableModel& model(PyObject* self) { return *table_model_of(self).model; }

void table_model_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Destroying the handles drops this object's share of the model and of the serve cell; other
  // holders of the model keep it alive.
  reinterpret_cast<TableModelObject*>(self)->h.~TableModelHandles();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Persistence

inline constexpr char kFromBytesDoc[] = "from_bytes(bytes)\n--\n\n";
inline constexpr auto kFromBytes = signature<1>(kFromBytesDoc);
inline constexpr char kToBytesDoc[] = "to_bytes($self)\n--\n\n";
inline constexpr auto kToBytes = signature<0>(kToBytesDoc);

// The first parameter is unused because this is a static method with no instance.
PyObject* from_bytes(PyObject*, const Args<1>& a) {
  std::span<const std::uint8_t> input;
  // The span views the bytes of the argument, and decode_tables reads them before this function
  // returns.
  if (!get_bytes(a[0], input)) return nullptr;
  Result<table_model::TableModel> decoded = serialize::decode_tables(input);
  if (!decoded.ok()) return raise_nr(std::move(decoded).error());
  // The decoded model is moved into a new shared const model, which gets a fresh wrapper object.
  return wrap_table_model(std::make_shared<const table_model::TableModel>(std::move(*decoded)));
}

PyObject* to_bytes(PyObject* self, const Args<0>&) {
  // Encoding can fail; the core error is raised through raise_nr instead of returning partial
  // bytes.
  Result<std::vector<std::uint8_t>> bytes = serialize::encode_tables(model(self));
  if (!bytes.ok()) return raise_nr(std::move(bytes).error());
  return py_bytes(*bytes);
}

// ---------------------------------------------------------------------------
// Attributes

PyObject* get_n_features(PyObject* self, void*) { return PyLong_FromSize_t(model(self).grids.size()); }

PyObject* get_feature_names(PyObject* self, void*) { return py_str_list(model(self).schema.feature_names); }

PyObject* get_class_labels(PyObject* self, void*) {
  const auto& labels = model(self).schema.class_labels;
  // A model without class labels reports None, not an empty list.
  if (!labels) Py_RETURN_NONE;
  return py_str_list(*labels);
}

inline constexpr char kDeployedTableCountDoc[] = "deployed_table_count($self)\n--\n\n";
inline constexpr auto kDeployedTableCount = signature<0>(kDeployedTableCountDoc);
inline constexpr char kDeployedCensusDoc[] = "deployed_census($self)\n--\n\n";
inline constexpr auto kDeployedCensus = signature<0>(kDeployedCensusDoc);
inline constexpr char kDeployedSupportsDoc[] = "deployed_supports($self)\n--\n\n";
inline constexpr auto kDeployedSupports = signature<0>(kDeployedSupportsDoc);
inline constexpr char kSobolDoc[] = "sobol($self)\n--\n\n";
inline constexpr auto kSobol = signature<0>(kSobolDoc);
inline constexpr char kCategoricalLabelsDoc[] = "categorical_labels($self)\n--\n\n";
inline constexpr auto kCategoricalLabels = signature<0>(kCategoricalLabelsDoc);
inline constexpr char kRareLabelsDoc[] = "rare_labels($self)\n--\n\n";
inline constexpr auto kRareLabels = signature<0>(kRareLabelsDoc);
inline constexpr char kRawFeatureNamesDoc[] = "raw_feature_names($self)\n--\n\n";
inline constexpr auto kRawFeatureNames = signature<0>(kRawFeatureNamesDoc);

PyObject* deployed_table_count(PyObject* self, const Args<0>&) {
  const explain::TableBank& bank = model(self).bank;
  // Counted the same way as _TableBank.n_tables: plain tables plus factored ones.
  return PyLong_FromSize_t(bank.tables.size() + bank.factored.size());
}

// Overflow clamps to the uint64 maximum instead of wrapping. Example: 2^40 × 2^30 gives 2^64 − 1,
// so a huge cell count never reads as a small one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Clamps in the same way, so a saturated count stays at the maximum when more cells are added.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// {order: count} with the orders ascending.
PyObject* py_count_dict(const std::map<std::size_t, std::uint64_t>& counts) {
  // On any failure the partly filled dict is released by its Ref, and null is returned with the
  // error set.
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [order, count] : counts) {
    Ref key = Ref::steal(PyLong_FromSize_t(order));
    Ref value = Ref::steal(PyLong_FromUnsignedLongLong(count));
    // PyDict_SetItem does not steal the key or the value, so the Refs release this function's own
    // references after insertion.
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* deployed_census(PyObject* self, const Args<0>&) {
  // One model is viewed as a span of one, so the census reports banks = 1.
  return deployed_census_dict(std::span<const table_model::TableModel>(&model(self), 1));
}

PyObject* deployed_supports(PyObject* self, const Args<0>&) {
  std::set<std::vector<std::uint32_t>> supports;  // lexicographic, a proper prefix first
  // The ids are sorted, so tables over the same features in a different order count once; empty
  // supports are skipped.
  auto add = [&](const explain::FeatureSet& u) {
    std::vector<std::uint32_t> ids;
    for (const FeatureId id : u.ids()) ids.push_back(id.value);
    std::sort(ids.begin(), ids.end());
    if (!ids.empty()) supports.insert(std::move(ids));
  };
  const explain::TableBank& bank = model(self).bank;
  // Plain and factored tables share one set, so a plain and a factored table over {0, 2} yield a
  // single [0, 2].
  for (const explain::EffectTable& t : bank.tables) add(t.u);
  for (const explain::FactoredEffect& f : bank.factored) add(f.u);
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  // Set order is the output order. Example: supports {1}, {0, 1} and {0} come out as [0], [0, 1],
  // [1].
  for (const auto& ids : supports) {
    Ref item = Ref::steal(py_id_list(ids));
    // PyList_Append adds its own reference, and the Ref releases this one.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* sobol(PyObject* self, const Args<0>&) { return sobol_list(model(self).bank); }

PyObject* categorical_labels(PyObject* self, const Args<0>&) {
  return py_label_pairs(model(self).schema.cat_encoders.known_labels());
}

PyObject* rare_labels(PyObject* self, const Args<0>&) {
  return py_label_pairs(model(self).schema.cat_encoders.rare_members());
}

PyObject* raw_feature_names(PyObject* self, const Args<0>&) {
  // Each raw feature is named after its first provenance axis, as table_raw_feature_names below
  // works out.
  Result<std::vector<std::string>> names = table_raw_feature_names(model(self));
  if (!names.ok()) return raise_nr(std::move(names).error());
  return py_str_list(*names);
}

inline constexpr char kMergedAxesDoc[] = "merged_axes($self)\n--\n\n";
inline constexpr auto kMergedAxes = signature<0>(kMergedAxesDoc);

// The JSON is returned as str text, not parsed into Python objects.
PyObject* merged_axes(PyObject* self, const Args<0>&) {
  Result<std::string> text = table_merged_axes_json(model(self));
  if (!text.ok()) return raise_nr(std::move(text).error());
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

// METH_STATIC lets from_bytes be called on the class without an instance.
PyMethodDef static_def(PyMethodDef def) {
  def.ml_flags |= METH_STATIC;
  return def;
}

// The class's documented order; methods still to come take their places
// here as they are built.
PyMethodDef g_methods[] = {
    table_model_from_json_def(),
    static_def(method_def<kFromBytes, from_bytes>()),
    method_def<kDeployedTableCount, deployed_table_count>(),
    method_def<kDeployedCensus, deployed_census>(),
    method_def<kDeployedSupports, deployed_supports>(),
    table_model_graduation_tables_def(),
    table_model_apply_high_order_graduation_def(),
    table_model_apply_graduation_def(),
    table_model_predict_def(),
    table_model_predict_raw_def(),
    table_model_effect_contributions_def(),
    table_model_feature_contributions_def(),
    method_def<kSobol, sobol>(),
    table_model_predict_proba_def(),
    table_model_cell_indices_def(),
    table_model_table_cell_indices_def(),
    table_model_band_def(),
    table_model_enforce_monotone_def(),
    method_def<kCategoricalLabels, categorical_labels>(),
    method_def<kRareLabels, rare_labels>(),
    method_def<kRawFeatureNames, raw_feature_names>(),
    method_def<kMergedAxes, merged_axes>(),
    table_model_tables_def(),
    table_model_to_json_def(),
    method_def<kToBytes, to_bytes>(),
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so these attributes are read-only from Python.
PyGetSetDef g_getset[] = {
    {"n_features", get_n_features, nullptr, nullptr, nullptr},
    {"feature_names", get_feature_names, nullptr, nullptr, nullptr},
    {"class_labels", get_class_labels, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("Low-level Python tables-only served model: a pruned/purified fANOVA bank that IS "
                                  "the model,\nscored by the lossless LUT-sum (no trees). Produced by "
                                  "[`PyModel::prune_to_tables`].")},
    {Py_tp_dealloc, reinterpret_cast<void*>(table_model_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION stops Python code from calling _TableModel(); instances come from
// wrap_table_model.
PyType_Spec g_spec = {
    "_TableModel",
    static_cast<int>(sizeof(TableModelObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_slots,
};

ObjectCell g_type;

}  // namespace

// Counts are summed over all given models and keyed by table order. 'tables' counts plain and
// factored tables, while 'cells' sums the cells of plain tables only. std::map keeps the orders
// ascending for py_count_dict.
PyObject* deployed_census_dict(std::span<const table_model::TableModel> models) {
  std::map<std::size_t, std::uint64_t> tables, cells;
  for (const table_model::TableModel& m : models) {
    for (const explain::EffectTable& t : m.bank.tables) {
      const std::size_t k = t.u.order();
      tables[k] += 1;
      std::uint64_t n = 1;
      // A table's cell count is the product of its extents. Example: a 4 × 5 table of order 2 adds
      // 20 to cells[2]. Both the product and the running sum saturate instead of wrapping.
      for (const std::uint32_t extent : t.values.extents()) n = saturating_mul(n, extent);
      cells[k] = saturating_add(cells[k], n);
    }
    // Factored effects add to the table count but never to the cell count.
    for (const explain::FactoredEffect& f : m.bank.factored) tables[f.u.order()] += 1;
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  Ref banks = Ref::steal(PyLong_FromSize_t(models.size()));
  Ref by_tables = Ref::steal(py_count_dict(tables));
  Ref by_cells = Ref::steal(py_count_dict(cells));
  // Any failed conversion or insertion returns null, and the Refs release whatever was already
  // built.
  if (!banks || !by_tables || !by_cells || PyDict_SetItemString(dict.get(), "banks", banks.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "tables", by_tables.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "cells", by_cells.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

Result<std::vector<std::string>> table_raw_feature_names(const table_model::TableModel& m) {
  std::vector<std::string> names;
  // One name is produced per merged raw grid, in raw index order.
  for (std::size_t r = 0; r < m.bank.merged_grids.size(); ++r) {
    // FeatureId holds a 32-bit value, so an index beyond the uint32 range cannot be looked up.
    if (r > std::numeric_limits<std::uint32_t>::max()) return NrError::internal("raw feature index exceeded u32");
    // axes_for_raw lists the model axes that came from raw feature r, and the first one supplies
    // the name.
    const std::vector<std::size_t> axes = data::axes_for_raw(m.provenance, FeatureId{static_cast<std::uint32_t>(r)});
    // A raw feature with no axis, or whose first axis has no schema name, is reported as a shape
    // mismatch and ends the listing.
    if (axes.empty()) return NrError::shape_mismatch(fmt::format("raw feature {} has no axis in provenance", r));
    if (axes.front() >= m.schema.feature_names.size()) {
      return NrError::shape_mismatch(fmt::format("schema missing feature name for raw {}", r));
    }
    names.push_back(m.schema.feature_names[axes.front()]);
  }
  return names;
}

Result<std::string> table_merged_axes_json(const table_model::TableModel& m) {
  // NR_ASSIGN_OR_RETURN returns any error from merged_axis_exports before encoding starts.
  NR_ASSIGN_OR_RETURN(const std::vector<serialize::AxisExport> axes,
                      serialize::merged_axis_exports(m.bank, m.schema.feature_names, m.provenance,
                                                     m.schema.cat_encoders.encoders));
  return serialize::encode_axis_exports_json(axes);
}

PyObject* table_model_type() {
  // The type is built on the first call and the stored class object is reused afterwards.
  return g_type.get([] { return type_from_bare_spec(&g_spec); });
}

// The cast holds only when `self` is a _TableModel instance; callers must pass nothing else.
const TableModelHandles& table_model_of(PyObject* self) { return reinterpret_cast<TableModelObject*>(self)->h; }

PyObject* wrap_table_model(std::shared_ptr<const table_model::TableModel> m) {
  PyObject* type = table_model_type();
  if (type == nullptr) return nullptr;
  // Each wrapper gets its own fresh serve cell, even when another wrapper shares the same model.
  auto serve = std::make_shared<table_model::TableServeCell>();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  // If allocation fails, the new serve cell and `m` are released as this function returns, and
  // null passes the error on.
  if (self == nullptr) return nullptr;
  // Placement new moves both handles into the object's memory, which tp_alloc returned
  // unconstructed.
  new (&reinterpret_cast<TableModelObject*>(self)->h) TableModelHandles{std::move(m), std::move(serve)};
  return self;
}

}  // namespace norva::py
