// `_MultiClassTableModel`: the object, its persistence, queries, row serving,
// cells and contributions. The row methods follow one order:
//
//   lock held   convert the arguments -> the method's early checks -> x into
//               columns -> the categorical input (labels or codes)
//   released    [n_jobs 0 refused -> fork check -> pool]   (not cell_indices)
//               serve cache (filled once) -> bin the rows once against the
//               shared grids -> the core operation, class by class
//   lock held   the result as NumPy arrays, or the error raised

#include "python/src/multiclass_table_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/boost/loop/softmax.hpp"
#include "core/joint/export_bank.hpp"
#include "core/serialize/json_tables.hpp"
#include "core/serialize/json_text.hpp"
#include "core/serialize/json_write_rating.hpp"
#include "core/serialize/rating_export.hpp"
#include "core/serialize/tables_doc.hpp"
#include "core/util/checked.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/errors.hpp"
#include "python/src/label_columns.hpp"
#include "python/src/heap_type.hpp"
#include "python/src/marshal.hpp"
#include "python/src/multiclass_labels.hpp"
#include "python/src/pools.hpp"
#include "python/src/py_values.hpp"
#include "python/src/rating_basis.hpp"
#include "python/src/serving.hpp"
#include "python/src/table_bank.hpp"
#include "python/src/table_model.hpp"

namespace norva::py {
namespace {

using table_model::MultiClassTableModel;
using table_model::MultiClassTableServe;
using table_model::MultiClassTableServeCell;

// The model is immutable and may be shared. The serve cell is the mutable per-object cache, filled
// on the first serving call. Copying Handles into a call keeps both alive while the lock is
// released.
struct Handles {
  std::shared_ptr<const MultiClassTableModel> model;
  std::shared_ptr<MultiClassTableServeCell> serve;
};

// The object layout is the Python header, then a Handles. Handles is built by placement new in
// wrap_multiclass_table_model and destroyed by hand in the dealloc.
struct MultiClassTableModelObject {
  PyObject_HEAD
  Handles h;
};

// The cast is valid only for objects of this type; every caller in this file is a slot or method
// of `_MultiClassTableModel`.
const Handles& handles(PyObject* self) { return reinterpret_cast<MultiClassTableModelObject*>(self)->h; }
const MultiClassTableModel& model(PyObject* self) { return *handles(self).model; }

// Python allocated the memory raw, so the Handles destructor runs by hand before tp_free. The type
// is read first because self is gone after the free. The final DECREF drops the reference each
// heap-type instance holds on its type.
void multiclass_table_model_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<MultiClassTableModelObject*>(self)->h.~Handles();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// One pointer per class to that class's categorical encoders, in class order. The pointers borrow
// from m, so m must outlive the result.
ClassStores class_stores(const MultiClassTableModel& m) {
  ClassStores stores;
  for (const table_model::TableModel& c : m.classes) stores.push_back(&c.schema.cat_encoders);
  return stores;
}

// The built-in ValueError of a class index beyond the classes.
PyObject* class_index_error(std::uint64_t index, std::size_t n_classes) {
  // Returns null so a caller can `return` it directly. For example, index 3 with 3 classes reports
  // "class_index 3 out of range for 3 classes".
  PyErr_SetString(PyExc_ValueError,
                  fmt::format("class_index {} out of range for {} classes", index, n_classes).c_str());
  return nullptr;
}

// ---------------------------------------------------------------------------
// Properties

PyObject* get_n_classes(PyObject* self, void*) { return PyLong_FromSize_t(model(self).classes.size()); }

// Read from class 0's grids, since the classes share them; a model with no classes reports 0.
PyObject* get_n_features(PyObject* self, void*) {
  const auto& classes = model(self).classes;
  return PyLong_FromSize_t(classes.empty() ? 0 : classes.front().grids.size());
}

PyObject* get_class_labels(PyObject* self, void*) { return py_str_list(model(self).class_labels); }

// With no classes there is no schema to read, so an empty list is returned.
PyObject* get_feature_names(PyObject* self, void*) {
  const auto& classes = model(self).classes;
  if (classes.empty()) return PyList_New(0);
  return py_str_list(classes.front().schema.feature_names);
}

// Every entry has a null setter, so all four attributes are read-only. The all-null row ends the
// table.
PyGetSetDef g_getset[] = {
    {"n_features", get_n_features, nullptr, nullptr, nullptr},
    {"n_classes", get_n_classes, nullptr, nullptr, nullptr},
    {"class_labels", get_class_labels, nullptr, nullptr, nullptr},
    {"feature_names", get_feature_names, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Queries

inline constexpr char kCategoricalLabelsDoc[] =
    "categorical_labels($self)\n--\n\n"
    "`categorical_labels` merged over every class's encoders (each label once per feature).";
// signature<0>: no arguments beside self.
inline constexpr auto kCategoricalLabels = signature<0>(kCategoricalLabelsDoc);
inline constexpr char kRareLabelsDoc[] =
    "rare_labels($self)\n--\n\n"
    "`rare_labels` of the first class that pooled each feature (classes share the levels).";
inline constexpr auto kRareLabels = signature<0>(kRareLabelsDoc);
inline constexpr char kDeployedTableCountDoc[] =
    "deployed_table_count($self)\n--\n\n"
    "Tables across every class bank, dense and factored (see `_TableModel.deployed_table_count`).";
inline constexpr auto kDeployedTableCount = signature<0>(kDeployedTableCountDoc);
inline constexpr char kDeployedCensusDoc[] =
    "deployed_census($self)\n--\n\n"
    "Tables and cells by interaction order summed over every class bank, with `\"banks\"` the\n"
    "number of class banks (see `_TableModel.deployed_census`).";
inline constexpr auto kDeployedCensus = signature<0>(kDeployedCensusDoc);
inline constexpr char kRawFeatureNamesDoc[] =
    "raw_feature_names($self)\n--\n\n"
    "One display name per raw feature, in the raw-feature order `cell_indices` uses (the\n"
    "classes share their provenance and schema).";
inline constexpr auto kRawFeatureNames = signature<0>(kRawFeatureNamesDoc);
inline constexpr char kSobolDoc[] =
    "sobol($self)\n--\n\n"
    "`_TableModel.sobol` for every class logit, in `class_labels` order.";
inline constexpr auto kSobol = signature<0>(kSobolDoc);

// Labels merged across the class stores built from each class's encoders.
PyObject* categorical_labels(PyObject* self, const Args<0>&) {
  return py_label_pairs(merged_known_labels(class_stores(model(self))));
}

PyObject* rare_labels(PyObject* self, const Args<0>&) {
  return py_label_pairs(first_rare_members(class_stores(model(self))));
}

// Counts both dense and factored tables in every class bank; a uint64 holds the sum.
PyObject* deployed_table_count(PyObject* self, const Args<0>&) {
  std::uint64_t n = 0;
  for (const table_model::TableModel& c : model(self).classes) n += c.bank.tables.size() + c.bank.factored.size();
  return PyLong_FromUnsignedLongLong(n);
}

PyObject* deployed_census(PyObject* self, const Args<0>&) { return deployed_census_dict(model(self).classes); }

// Names come from class 0 alone.
PyObject* raw_feature_names(PyObject* self, const Args<0>&) {
  const auto& classes = model(self).classes;
  // With no classes this raises "class_index 0 out of range for 0 classes".
  if (classes.empty()) return class_index_error(0, 0);
  Result<std::vector<std::string>> names = table_raw_feature_names(classes.front());
  if (!names.ok()) return raise_nr(std::move(names).error());
  return py_str_list(*names);
}

// Builds one share list per class, in class order. On any failure the partial list is freed by its
// Ref and null is returned.
PyObject* sobol(PyObject* self, const Args<0>&) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const table_model::TableModel& c : model(self).classes) {
    Ref shares = Ref::steal(sobol_list(c.bank));
    if (!shares || PyList_Append(list.get(), shares.get()) < 0) return nullptr;
  }
  // release hands the single new reference to the caller.
  return list.release();
}

// ---------------------------------------------------------------------------
// Persistence

inline constexpr char kFromJsonDoc[] = "from_json(s)\n--\n\n";
// One argument and no self: from_json and from_bytes are registered as static methods in
// g_methods.
inline constexpr auto kFromJson = signature<1>(kFromJsonDoc);
inline constexpr char kToJsonDoc[] = "to_json($self)\n--\n\n";
inline constexpr auto kToJson = signature<0>(kToJsonDoc);
inline constexpr char kFromBytesDoc[] = "from_bytes(bytes)\n--\n\n";
inline constexpr auto kFromBytes = signature<1>(kFromBytesDoc);
inline constexpr char kToBytesDoc[] = "to_bytes($self)\n--\n\n";
inline constexpr auto kToBytes = signature<0>(kToBytesDoc);

// A loaded model starts with an empty serve cache.
PyObject* wrap_loaded(Result<MultiClassTableModel> decoded) {
  // A decode error is raised; otherwise the decoded model moves into a shared holder.
  if (!decoded.ok()) return raise_nr(std::move(decoded).error());
  // Wrapping creates a fresh serve cell, so a loaded model starts with nothing cached.
  return wrap_multiclass_table_model(std::make_shared<const MultiClassTableModel>(std::move(*decoded)));
}

PyObject* from_json(PyObject*, const Args<1>& a) {
  std::string text;
  if (!get(a[0], text)) return nullptr;
  return wrap_loaded(serialize::decode_multiclass_tables_json(text));
}

// The span views the bytes object's buffer. Decoding runs right here with the lock held, while
// that buffer is still alive.
PyObject* from_bytes(PyObject*, const Args<1>& a) {
  std::span<const std::uint8_t> input;
  if (!get_bytes(a[0], input)) return nullptr;
  return wrap_loaded(serialize::decode_multiclass_tables(input));
}

// Encoding errors are raised; otherwise the text becomes a Python str.
PyObject* to_json(PyObject* self, const Args<0>&) {
  Result<std::string> text = serialize::encode_multiclass_tables_json(model(self));
  if (!text.ok()) return raise_nr(std::move(text).error());
  return py_str(*text);
}

PyObject* to_bytes(PyObject* self, const Args<0>&) {
  Result<std::vector<std::uint8_t>> bytes = serialize::encode_multiclass_tables(model(self));
  if (!bytes.ok()) return raise_nr(std::move(bytes).error());
  return py_bytes(*bytes);
}

// ---------------------------------------------------------------------------
// Row serving

// The rows of one call, owned, with the handles of the object.
struct ServeInput {
  // A copy of the object's handles, so the released work holds its own references to the model and
  // the cache cell.
  Handles h;
  std::vector<std::vector<float>> columns;
  table_model::ServeCatsInput cats;
};

// The row arguments every serving method takes: x, cat_x and cat_codes.
struct RowArgs {
  ArrayView x;
  ServedLabelsArg cat_x;
  // Absent when the caller passes no codes.
  std::optional<std::vector<CodesArg>> cat_codes;
};

// Type-checks the three row arguments, in that order. False with the error set.
bool get_rows(Arg x, Arg cat_x, Arg cat_codes, RowArgs& out) {
  // The && chain stops at the first argument that fails to convert.
  return get_array(x, Dtype::F32, 2, out.x) && get_label_columns(cat_x, out.cat_x) &&
         get_cat_codes(cat_codes, out.cat_codes);
}

// Copies the converted row arguments into a call's owned input. False with
// the error set. Lock held.
bool serve_input(PyObject* self, RowArgs rows, ServeInput& out) {
  // x is moved into columns first, then the categorical input. The handles are copied only once
  // both have succeeded.
  if (!raw_columns_from_array(std::move(rows.x), out.columns)) return false;
  if (!serve_cats(std::move(rows.cat_x), std::move(rows.cat_codes), out.cats)) return false;
  out.h = handles(self);
  return true;
}

// The rows binned once against class 0 (every class shares its grids and
// provenance) with the cache's label maps. Lock released.
Result<data::BinnedMatrix> bin_rows(const ServeInput& in, const MultiClassTableServe& cache) {
  // Binned against class 0's grids, with the label maps kept in the serve cache.
  return table_model::serve_binned_tables_any(in.h.model->classes.front(), in.columns, in.cats, &cache.cat_maps);
}

// The released part of the guarded methods: `work(model, cache, rows)`.
template <class T, class Work>
Result<T> serve_guarded(ServeInput in, std::optional<std::uint64_t> n_jobs, Work work) {
  // A placeholder error that run_guarded's result always replaces.
  Result<T> r = NrError::internal("serving did not run");
  {
    GilRelease nogil;
    // run_guarded gets the caller's n_jobs; per this file's opening comment, it refuses 0, checks
    // for a fork and picks the pool.
    r = pools::run_guarded(n_jobs, [&]() -> Result<T> {
      // Returns the cache built from the model, filling the shared cell on first use; later calls
      // reuse it.
      NR_ASSIGN_OR_RETURN(const MultiClassTableServe* cache,
                          table_model::multiclass_table_serve(*in.h.model, *in.h.serve));
      // The rows are binned once; work then reads every class from that one matrix.
      NR_ASSIGN_OR_RETURN(const data::BinnedMatrix rows, bin_rows(in, *cache));
      return work(*in.h.model, *cache, rows);
    });
    in = ServeInput{};
  }
  return r;
}

// Four slots: x, cat_x, cat_codes and n_jobs, the same for predict_raw.
inline constexpr char kPredictProbaDoc[] = "predict_proba($self, x, cat_x=None, cat_codes=None, n_jobs=None)\n--\n\n";
inline constexpr auto kPredictProba = signature<4>(kPredictProbaDoc);
inline constexpr char kPredictRawDoc[] = "predict_raw($self, x, cat_x=None, cat_codes=None, n_jobs=None)\n--\n\n";
inline constexpr auto kPredictRaw = signature<4>(kPredictRawDoc);

// Per-class logits, using each class's cell maps from the cache.
Result<std::vector<float>> raw_scores(const MultiClassTableModel& m, const MultiClassTableServe& cache,
                                      const data::BinnedMatrix& rows) {
  return m.predict_raw_with(rows, std::span<const scoring::CellMaps>(cache.cell_maps));
}

// Softmax probabilities over the classes, using the same cached cell maps.
Result<std::vector<float>> probabilities(const MultiClassTableModel& m, const MultiClassTableServe& cache,
                                         const data::BinnedMatrix& rows) {
  return m.predict_proba_with(rows, std::span<const scoring::CellMaps>(cache.cell_maps));
}

// Score is raw_scores or probabilities, picked per method in g_methods. Everything else about the
// two methods is shared.
template <auto Score>
PyObject* score(PyObject* self, const Args<4>& a) {
  RowArgs rows;
  std::optional<std::uint64_t> n_jobs;
  if (!get_rows(a[0], a[1], a[2], rows) || !get(a[3], n_jobs)) return nullptr;
  ServeInput in;
  if (!serve_input(self, std::move(rows), in)) return nullptr;
  // k is read before `in` is moved away; multiclass_array2 uses it to shape the flat result by
  // class count.
  const std::size_t k = in.h.model->classes.size();
  Result<std::vector<float>> r =
      serve_guarded<std::vector<float>>(std::move(in), n_jobs,
                                        [](const MultiClassTableModel& m, const MultiClassTableServe& cache,
                                           const data::BinnedMatrix& rows) -> Result<std::vector<float>> {
                                          // A model with no classes is reported as an internal
                                          // error.
                                          if (m.classes.empty()) {
                                            return NrError::internal("multiclass tables model has no classes");
                                          }
                                          return Score(m, cache, rows);
                                        });
  if (!r.ok()) return raise_nr(std::move(r).error());
  return multiclass_array2(std::move(*r), k);
}

// ---------------------------------------------------------------------------
// cell_indices, merged_axes

inline constexpr char kCellIndicesDoc[] =
    "cell_indices($self, x, cat_x=None, cat_codes=None, class_index=0)\n--\n\n"
    "`_TableModel.cell_indices` on class `class_index`'s bank: each class bank has its own\n"
    "merged grid, so a class's cells index that class's tables and `merged_axes`.";
inline constexpr auto kCellIndices = signature<4>(kCellIndicesDoc);

// Unlike the other row methods, it takes no n_jobs and runs on the global pool, and it reads one
// chosen class.
PyObject* cell_indices(PyObject* self, const Args<4>& a) {
  RowArgs rows;
  std::uint64_t class_index = 0;
  if (!get_rows(a[0], a[1], a[2], rows) || !get(a[3], class_index)) return nullptr;
  const MultiClassTableModel& m = model(self);
  // The class index is checked before x is converted. For example, class_index 2 on a two-class
  // model raises at once.
  if (class_index >= m.classes.size()) return class_index_error(class_index, m.classes.size());
  // Zero rows skip the cache and binning, returning an empty (0, n_raw) array whose width is that
  // class's merged-grid count.
  if (rows.x.shape(0) == 0) {
    const std::size_t n_raw = m.classes[class_index].bank.merged_grids.size();
    return reshaped(to_numpy(std::vector<std::uint32_t>{}), 0, n_raw, "cell-index array");
  }
  ServeInput in;
  if (!serve_input(self, std::move(rows), in)) return nullptr;
  using Rows = std::vector<std::vector<std::uint32_t>>;
  Result<Rows> r = NrError::internal("serving did not run");
  {
    GilRelease nogil;
    r = pools::run_in_global_pool([&]() -> Result<Rows> {
      NR_ASSIGN_OR_RETURN(const MultiClassTableServe* cache,
                          table_model::multiclass_table_serve(*in.h.model, *in.h.serve));
      // The rows are binned against the chosen class rather than class 0, because each class's
      // cells index its own merged grid.
      const table_model::TableModel& c = in.h.model->classes[class_index];
      NR_ASSIGN_OR_RETURN(const data::BinnedMatrix rows,
                          table_model::serve_binned_tables_any(c, in.columns, in.cats, &cache->cat_maps));
      return c.row_cells(rows);
    });
    in = ServeInput{};
  }
  if (!r.ok()) return raise_nr(std::move(r).error());
  // Converts the per-row cell lists into the NumPy cell-index array.
  return cell_index_array(*r);
}

// ---------------------------------------------------------------------------
// effect_contributions

inline constexpr char kEffectContributionsDoc[] =
    "effect_contributions($self, x, cat_x=None, cat_codes=None, n_jobs=None)\n--\n\n"
    "`_TableModel.effect_contributions` for every class logit: one `(f0, values,\n"
    "feature_sets)` per class, in `class_labels` order.";
inline constexpr auto kEffectContributions = signature<4>(kEffectContributionsDoc);

// Every class's n_rows x n_effects values, row-major, with the row count.
struct ClassContributions {
  // One flat vector per class, in class order.
  std::vector<std::vector<double>> values;
  // Taken from the binned matrix, so every class's vector is reshaped with the same row count.
  std::size_t n_rows = 0;
};

PyObject* effect_contributions(PyObject* self, const Args<4>& a) {
  RowArgs rows;
  std::optional<std::uint64_t> n_jobs;
  if (!get_rows(a[0], a[1], a[2], rows) || !get(a[3], n_jobs)) return nullptr;
  ServeInput in;
  if (!serve_input(self, std::move(rows), in)) return nullptr;
  Result<ClassContributions> r = serve_guarded<ClassContributions>(
      std::move(in), n_jobs,
      [](const MultiClassTableModel& m, const MultiClassTableServe&,
         const data::BinnedMatrix& rows) -> Result<ClassContributions> {
        if (m.classes.empty()) return NrError::internal("multiclass tables model has no classes");
        ClassContributions out;
        // Every class reads the same binned rows, so one row count covers all of them.
        out.n_rows = rows.n_rows;
        for (const table_model::TableModel& c : m.classes) {
          NR_ASSIGN_OR_RETURN(std::vector<double> values, c.effect_contributions(rows));
          out.values.push_back(std::move(values));
        }
        return out;
      });
  if (!r.ok()) return raise_nr(std::move(r).error());
  // The results are zipped with the model's classes after the lock is retaken.
  const MultiClassTableModel& m = model(self);
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  // Bounded by both sizes, so a short result never indexes past its end.
  for (std::size_t k = 0; k < m.classes.size() && k < r->values.size(); ++k) {
    const table_model::TableModel& c = m.classes[k];
    // The number of feature sets sets the column count. For example, 10 rows and 4 effects give 40
    // values, reshaped to 10 x 4.
    const std::vector<std::vector<std::uint32_t>> sets = c.effect_feature_sets();
    Ref values =
        Ref::steal(reshaped(to_numpy(std::move(r->values[k])), r->n_rows, sets.size(), "contribution array"));
    // The intercept comes from the class's stored bank.
    Ref f0 = Ref::steal(PyFloat_FromDouble(c.bank.f0));
    Ref py_sets = Ref::steal(PyList_New(0));
    // On any null, the Refs built so far drop their references and the Python error stands.
    if (!values || !f0 || !py_sets) return nullptr;
    for (const auto& ids : sets) {
      Ref item = Ref::steal(py_id_list(ids));
      if (!item || PyList_Append(py_sets.get(), item.get()) < 0) return nullptr;
    }
    Ref triple = Ref::steal(PyTuple_Pack(3, f0.get(), values.get(), py_sets.get()));
    if (!triple || PyList_Append(list.get(), triple.get()) < 0) return nullptr;
  }
  return list.release();
}

// ---------------------------------------------------------------------------
// feature_contributions

inline constexpr char kFeatureContributionsDoc[] =
    "feature_contributions($self, x, cat_x=None, cat_codes=None, n_jobs=None, ref_measure=None, laplace=1.0, "
    "measure_floor=0.001, weight=None, exposure=None)\n--\n\n"
    "`_TableModel.feature_contributions` for every class logit: one `(f0, values)` per class,\n"
    "in `class_labels` order, each read from the bank `tables` exports for that class with the\n"
    "same measure arguments.";
// Nine slots: the three row arguments, n_jobs, then ref_measure, laplace, measure_floor, weight
// and exposure.
inline constexpr auto kFeatureContributions = signature<9>(kFeatureContributionsDoc);

// Every class's n_rows x n_raw values, row-major, with the chosen banks' intercepts.
struct ClassFeatureContributions {
  ClassContributions values;
  // One intercept per class, from whichever bank was used for that class.
  std::vector<double> f0;
};

PyObject* feature_contributions(PyObject* self, const Args<9>& a) {
  RowArgs rows;
  std::optional<std::uint64_t> n_jobs;
  MeasureArgs margs;
  if (!get_rows(a[0], a[1], a[2], rows) || !get(a[3], n_jobs) ||
      !get_measure_args(a[4], a[5], a[6], a[7], a[8], margs)) {
    return nullptr;
  }
  ServeInput in;
  BankMeasure bm;
  // The measure arguments become bm while the lock is held. The released lambda then reads bm by
  // reference.
  if (!serve_input(self, std::move(rows), in) || !bank_measure(std::move(margs), bm)) return nullptr;
  Result<ClassFeatureContributions> r = serve_guarded<ClassFeatureContributions>(
      std::move(in), n_jobs,
      [&](const MultiClassTableModel& m, const MultiClassTableServe&,
          const data::BinnedMatrix& rows) -> Result<ClassFeatureContributions> {
        if (m.classes.empty()) return NrError::internal("multiclass tables model has no classes");
        ClassFeatureContributions out;
        out.values.n_rows = rows.n_rows;
        for (const table_model::TableModel& c : m.classes) {
          NR_ASSIGN_OR_RETURN(const std::optional<explain::TableBank> owned,
                              joint::export_bank(c, &rows, mass_view(bm.mass), bm.measure, bm.measure_floor));
          const explain::TableBank& bank = owned ? *owned : c.bank;
          NR_ASSIGN_OR_RETURN(std::vector<double> values, c.feature_contributions_in(bank, rows));
          out.values.values.push_back(std::move(values));
          // Taken from the chosen bank, so it can differ from the stored bank's f0 when a rebuilt
          // bank is used.
          out.f0.push_back(bank.f0);
        }
        return out;
      });
  if (!r.ok()) return raise_nr(std::move(r).error());
  const MultiClassTableModel& m = model(self);
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::size_t k = 0; k < m.classes.size() && k < r->values.values.size(); ++k) {
    // Each class's width is its own merged-grid count. For example, 5 rows and 3 raw features
    // reshape 15 values to 5 x 3.
    const std::size_t n_raw = m.classes[k].bank.merged_grids.size();
    Ref values = Ref::steal(
        reshaped(to_numpy(std::move(r->values.values[k])), r->values.n_rows, n_raw, "contribution array"));
    Ref f0 = Ref::steal(PyFloat_FromDouble(r->f0[k]));
    if (!values || !f0) return nullptr;
    Ref pair = Ref::steal(PyTuple_Pack(2, f0.get(), values.get()));
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

// ---------------------------------------------------------------------------
// tables, merged_axes

inline constexpr char kTablesDoc[] =
    "tables($self, x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, basis_json=None, cat_x=None, "
    "overflow=None, weight=None, exposure=None)\n--\n\n"
    "Per-class rating tables as a JSON object keyed by class label (each the stored pruned bank's\n"
    "export).";
inline constexpr auto kTables = signature<9>(kTablesDoc);
inline constexpr char kMergedAxesDoc[] =
    "merged_axes($self, class_index=0)\n--\n\n"
    "`_TableModel.merged_axes` of class `class_index`'s bank.";
inline constexpr auto kMergedAxes = signature<1>(kMergedAxesDoc);

// Every class's export of the bank export_bank picks, keyed by label. The
// whole call keeps the lock, as the export is quick next to serving.
PyObject* tables(PyObject* self, const Args<9>& a) {
  // x is optional; without it, no rows are binned for the export.
  std::optional<ArrayView> x;
  std::optional<std::string> basis_json, overflow;
  MeasureArgs margs;
  LabelColumnsArg cat_x;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get(a[1], margs.ref_measure) || !get(a[2], margs.laplace) ||
      !get(a[3], margs.measure_floor) || !get(a[4], basis_json) || !get(a[5], cat_x) || !get(a[6], overflow) ||
      !get_array(a[7], Dtype::F32, 1, margs.weight) || !get_array(a[8], Dtype::F32, 1, margs.exposure)) {
    return nullptr;
  }
  std::optional<serialize::RatingBasis> basis;
  BankMeasure bm;
  // Both the basis JSON and the measure arguments are parsed before any binning.
  if (!parse_rating_basis(basis_json, basis) || !bank_measure(std::move(margs), bm)) return nullptr;
  const MultiClassTableModel& m = model(self);
  std::optional<data::BinnedMatrix> rows;
  // Rows are binned only when x is given and the model has classes. Binning uses class 0's grids,
  // with no cached label maps.
  if (!m.classes.empty() && x) {
    std::vector<std::vector<float>> columns;
    if (!raw_columns_from_array(std::move(*x), columns)) return nullptr;
    Result<data::BinnedMatrix> binned =
        table_model::serve_binned_for_tables(m.classes.front(), columns, cat_x ? &*cat_x : nullptr, nullptr);
    if (!binned.ok()) return raise_nr(std::move(binned).error());
    rows = std::move(*binned);
  }
  Result<std::string> text = [&]() -> Result<std::string> {
    // The document is keyed by label: two equal labels would lose a class.
    NR_TRY(engine::boost::distinct_class_labels(m.class_labels));
    // Only as many exports as there are both classes and labels; 3 classes with 2 labels give 2
    // exports.
    const std::size_t n = std::min(m.classes.size(), m.class_labels.size());
    std::vector<serialize::RatingExport> exports;
    // A failed reservation comes back as an error instead of throwing.
    NR_TRY(util::try_reserve(exports, n, "rating exports"));
    for (std::size_t k = 0; k < n; ++k) {
      const table_model::TableModel& c = m.classes[k];
      // Each class is exported either from a bank rebuilt on the binned rows or from its stored
      // bank, as export_bank decides.
      NR_ASSIGN_OR_RETURN(const std::optional<explain::TableBank> owned,
                          joint::export_bank(c, rows ? &*rows : nullptr, mass_view(bm.mass), bm.measure,
                                             bm.measure_floor));
      // Each class's link, mode, schema and provenance travel with its bank, plus the optional
      // rating basis.
      NR_ASSIGN_OR_RETURN(serialize::RatingExport e,
                          serialize::to_rating_export(owned ? *owned : c.bank, c.link, c.mode, c.schema, c.provenance,
                                                      basis));
      exports.push_back(std::move(e));
    }
    Result<std::string> text = serialize::encode_labelled_rating_exports_json(m.class_labels, exports);
    // An encoding error is raised as internal, with its message prefixed.
    if (!text.ok()) return NrError::internal("multiclass tables JSON: " + text.error().message());
    return text;
  }();
  if (!text.ok()) return raise_nr(std::move(text).error());
  return py_str(*text);
}

PyObject* merged_axes(PyObject* self, const Args<1>& a) {
  std::uint64_t class_index = 0;
  if (!get(a[0], class_index)) return nullptr;
  const MultiClassTableModel& m = model(self);
  // The index is checked before the class is read; an index past the end raises ValueError.
  if (class_index >= m.classes.size()) return class_index_error(class_index, m.classes.size());
  Result<std::string> text = table_merged_axes_json(m.classes[class_index]);
  if (!text.ok()) return raise_nr(std::move(text).error());
  return py_str(*text);
}

// ---------------------------------------------------------------------------

// The class's documented order (properties in g_getset); `graduation_tables`,
// `apply_graduation` take their places as they are built.
PyMethodDef g_methods[] = {
    method_def<kCategoricalLabels, categorical_labels>(),
    method_def<kRareLabels, rare_labels>(),
    static_method_def(method_def<kFromJson, from_json>()),
    static_method_def(method_def<kFromBytes, from_bytes>()),
    method_def<kDeployedTableCount, deployed_table_count>(),
    method_def<kDeployedCensus, deployed_census>(),
    multiclass_table_model_graduation_tables_def(),
    multiclass_table_model_apply_graduation_def(),
    method_def<kPredictProba, score<probabilities>>(),
    method_def<kPredictRaw, score<raw_scores>>(),
    method_def<kEffectContributions, effect_contributions>(),
    method_def<kFeatureContributions, feature_contributions>(),
    method_def<kSobol, sobol>(),
    method_def<kTables, tables>(),
    method_def<kCellIndices, cell_indices>(),
    method_def<kRawFeatureNames, raw_feature_names>(),
    method_def<kMergedAxes, merged_axes>(),
    method_def<kToJson, to_json>(),
    method_def<kToBytes, to_bytes>(),
    {nullptr, nullptr, 0, nullptr},
};

// The slots give no constructor; together with the flag in g_spec, Python code cannot create
// instances.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("Low-level Python tables-only K-class model: K per-class pruned banks combined by "
                                  "softmax. Produced\nby [`PyMultiClassModel::prune_to_tables`].")},
    {Py_tp_dealloc, reinterpret_cast<void*>(multiclass_table_model_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// The basic size is the whole object, Handles included; the item size is 0.
PyType_Spec g_spec = {
    "_MultiClassTableModel",
    static_cast<int>(sizeof(MultiClassTableModelObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_slots,
};

// Holds the type object once it has been created.
ObjectCell g_type;

}  // namespace

PyObject* multiclass_table_model_type() {
  // The type is built from g_spec on the first call; later calls return the same borrowed object.
  return g_type.get([] { return type_from_bare_spec(&g_spec); });
}

// Returns a shared copy of the model handle; the serve cache stays with the object.
std::shared_ptr<const MultiClassTableModel> multiclass_table_model_of(PyObject* self) { return handles(self).model; }

PyObject* wrap_multiclass_table_model(std::shared_ptr<const MultiClassTableModel> m) {
  PyObject* type = multiclass_table_model_type();
  if (type == nullptr) return nullptr;
  // Each new object gets its own empty serve cell, even when it shares a model with another
  // object.
  auto serve = std::make_shared<MultiClassTableServeCell>();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  // If allocation fails, m and serve are released by their destructors and null is returned.
  if (self == nullptr) return nullptr;
  // The memory from tp_alloc is raw, so Handles is built in place; the dealloc runs the matching
  // destructor.
  new (&reinterpret_cast<MultiClassTableModelObject*>(self)->h) Handles{std::move(m), std::move(serve)};
  return self;
}

}  // namespace norva::py
