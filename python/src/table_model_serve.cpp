// The row-serving methods of `_TableModel`. Every one follows one sequence:
//
//   lock held   convert the arguments -> the method's early checks -> x's
//               rows copied -> the categorical input (labels or codes)
//   released    [n_jobs 0 refused -> fork check -> pool]   (not cell_indices)
//               serve cache (filled once) -> bin the rows -> core operation
//   lock held   the result as NumPy arrays, or the error raised
//
// x is copied in one block, in its own layout, while the lock is held, so a
// thread that writes x during the call cannot change the result. The scoring
// methods bin and score the copy block by block (serve_scores), the others
// split it into columns and bin those. Label columns hold each distinct
// label once (get_label_columns).
//
// Result arrays take over the core's flat vectors without a copy and are
// reshaped in place. `tables` (the rating export) keeps the lock throughout.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/joint/export_bank.hpp"
#include "core/serialize/json_write_rating.hpp"
#include "core/serialize/rating_export.hpp"
#include "core/table_model/serve_rows.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/errors.hpp"
#include "python/src/label_columns.hpp"
#include "python/src/marshal.hpp"
#include "python/src/pools.hpp"
#include "python/src/py_values.hpp"
#include "python/src/rating_basis.hpp"
#include "python/src/serving.hpp"
#include "python/src/table_model.hpp"

namespace norva::py {
namespace {

using table_model::ServeCatsInput;
using table_model::TableModel;
using table_model::TableServe;

// The rows of one call, owned, with the handles of the object.
struct ServeInput {
  TableModelHandles h;
  RawRows rows;
  ServeCatsInput cats;
};

// The row arguments every serving method takes: x, cat_x and cat_codes.
struct RowArgs {
  ArrayView x;
  ServedLabelsArg cat_x;
  std::optional<std::vector<CodesArg>> cat_codes;
};

// Type-checks the three row arguments, in that order. False with the error set.
bool get_rows(Arg x, Arg cat_x, Arg cat_codes, RowArgs& out) {
  return get_array(x, Dtype::F32, 2, out.x) && get_label_columns(cat_x, out.cat_x) &&
         get_cat_codes(cat_codes, out.cat_codes);
}

// Copies the row arguments into a call's input. False with the error set.
// Lock held.
bool serve_input(PyObject* self, RowArgs& rows, ServeInput& out) {
  if (!raw_rows_from_array(rows.x, out.rows)) return false;
  if (!serve_cats(std::move(rows.cat_x), std::move(rows.cat_codes), out.cats)) return false;
  out.h = table_model_of(self);
  return true;
}

// Where the work of a call runs: the guarded pool choice (n_jobs, fork
// check) or, without it, the calling thread inside the global pool.
enum class Guard : std::uint8_t { Guarded, Unguarded };

// The released part of the sequence: `work(model, cache, matrix)` gives the
// result. The owned inputs are dropped before the lock is taken back.
template <class T, class Work>
Result<T> serve_released(ServeInput in, Guard guard, std::optional<std::uint64_t> n_jobs, Work work) {
  Result<T> r = NrError::internal("serving did not run");
  {
    GilRelease nogil;
    auto job = [&]() -> Result<T> {
      NR_ASSIGN_OR_RETURN(const TableServe* cache, table_model::table_serve(*in.h.model, *in.h.serve));
      NR_ASSIGN_OR_RETURN(const std::vector<std::vector<float>> columns, table_model::raw_columns(in.rows.view));
      NR_ASSIGN_OR_RETURN(const data::BinnedMatrix matrix,
                          table_model::serve_binned_tables_any(*in.h.model, columns, in.cats, &cache->cat_maps));
      return work(*in.h.model, *cache, matrix);
    };
    r = guard == Guard::Guarded ? pools::run_guarded(n_jobs, job) : pools::run_in_global_pool(job);
    in = ServeInput{};
  }
  return r;
}

// ---------------------------------------------------------------------------
// predict, predict_raw

inline constexpr char kPredictDoc[] = "predict($self, x, out=None, cat_x=None, cat_codes=None, n_jobs=None)\n--\n\n";
inline constexpr auto kPredict = signature<5>(kPredictDoc);
inline constexpr char kPredictRawDoc[] =
    "predict_raw($self, x, out=None, cat_x=None, cat_codes=None, n_jobs=None)\n--\n\n";
inline constexpr auto kPredictRaw = signature<5>(kPredictRawDoc);

// The scores of one call on its scale, with the lock released: the serve
// cache, then the rows binned and scored (serve_scores).
Result<std::vector<float>> scores_released(ServeInput in, std::optional<std::uint64_t> n_jobs,
                                           table_model::ServeScale scale) {
  Result<std::vector<float>> r = NrError::internal("serving did not run");
  {
    GilRelease nogil;
    r = pools::run_guarded(n_jobs, [&]() -> Result<std::vector<float>> {
      NR_ASSIGN_OR_RETURN(const TableServe* cache, table_model::table_serve(*in.h.model, *in.h.serve));
      return table_model::serve_scores(*in.h.model, in.rows.view, in.cats, *cache, scale);
    });
    in = ServeInput{};
  }
  return r;
}

template <table_model::ServeScale Scale>
PyObject* score_into(PyObject* self, const Args<5>& a) {
  RowArgs rows;
  std::optional<ArrayView> out;
  std::optional<std::uint64_t> n_jobs;
  if (!get_array(a[0], Dtype::F32, 2, rows.x) || !get_array(a[1], Dtype::F32, 1, out) ||
      !get_label_columns(a[2], rows.cat_x) || !get_cat_codes(a[3], rows.cat_codes) || !get(a[4], n_jobs)) {
    return nullptr;
  }
  ServeInput in;
  if (!serve_input(self, rows, in)) return nullptr;
  Result<std::vector<float>> r = scores_released(std::move(in), n_jobs, Scale);
  if (!r.ok()) return raise_nr(std::move(r).error());
  return write_or_return_array1(std::move(*r), std::move(out));
}

// ---------------------------------------------------------------------------
// predict_proba

inline constexpr char kPredictProbaDoc[] = "predict_proba($self, x, cat_x=None, cat_codes=None, n_jobs=None)\n--\n\n";
inline constexpr auto kPredictProba = signature<4>(kPredictProbaDoc);

PyObject* predict_proba(PyObject* self, const Args<4>& a) {
  RowArgs rows;
  std::optional<std::uint64_t> n_jobs;
  if (!get_rows(a[0], a[1], a[2], rows) || !get(a[3], n_jobs)) return nullptr;
  if (table_model_of(self).model->link != loss::Link::Logit) {
    PyErr_SetString(PyExc_TypeError, "predict_proba is only available for logit-link models");
    return nullptr;
  }
  ServeInput in;
  if (!serve_input(self, rows, in)) return nullptr;
  Result<std::vector<float>> r = scores_released(std::move(in), n_jobs, table_model::ServeScale::Response);
  if (!r.ok()) return raise_nr(std::move(r).error());
  const std::vector<float>& p = *r;
  std::vector<float> pairs;
  try {
    pairs.resize(2 * p.size());
  } catch (const std::bad_alloc& e) {
    return PendingError(ExcClass::InternalError, std::string("could not allocate probability array: ") + e.what())
        .raise();
  }
  for (std::size_t i = 0; i < p.size(); ++i) {
    pairs[2 * i] = 1.0f - p[i];
    pairs[2 * i + 1] = p[i];
  }
  return reshaped(to_numpy(std::move(pairs)), p.size(), 2, "probability array");
}

// ---------------------------------------------------------------------------
// cell_indices, table_cell_indices

inline constexpr char kCellIndicesDoc[] = "cell_indices($self, x, cat_x=None, cat_codes=None)\n--\n\n";
inline constexpr auto kCellIndices = signature<3>(kCellIndicesDoc);
inline constexpr char kTableCellIndicesDoc[] =
    "table_cell_indices($self, x, cat_x=None, cat_codes=None, n_jobs=None)\n--\n\n";
inline constexpr auto kTableCellIndices = signature<4>(kTableCellIndicesDoc);

PyObject* cell_indices(PyObject* self, const Args<3>& a) {
  RowArgs rows;
  if (!get_rows(a[0], a[1], a[2], rows)) return nullptr;
  if (rows.x.shape(0) == 0) {
    const std::size_t n_raw = table_model_of(self).model->bank.merged_grids.size();
    return reshaped(to_numpy(std::vector<std::uint32_t>{}), 0, n_raw, "cell-index array");
  }
  ServeInput in;
  if (!serve_input(self, rows, in)) return nullptr;
  using Rows = std::vector<std::vector<std::uint32_t>>;
  Result<Rows> r = serve_released<Rows>(
      std::move(in), Guard::Unguarded, std::nullopt,
      [](const TableModel& m, const TableServe&, const data::BinnedMatrix& rows) { return m.row_cells(rows); });
  if (!r.ok()) return raise_nr(std::move(r).error());
  return cell_index_array(*r);
}

// Per dense table its coordinates, with the row count.
struct TableCells {
  std::vector<std::vector<std::uint32_t>> cells;
  std::size_t n_rows = 0;
};

PyObject* table_cell_indices(PyObject* self, const Args<4>& a) {
  RowArgs rows;
  std::optional<std::uint64_t> n_jobs;
  if (!get_rows(a[0], a[1], a[2], rows) || !get(a[3], n_jobs)) return nullptr;
  ServeInput in;
  if (!serve_input(self, rows, in)) return nullptr;
  Result<TableCells> r = serve_released<TableCells>(
      std::move(in), Guard::Guarded, n_jobs,
      [](const TableModel& m, const TableServe&, const data::BinnedMatrix& rows) -> Result<TableCells> {
        NR_ASSIGN_OR_RETURN(auto cells, m.table_cells(rows));
        return TableCells{std::move(cells), rows.n_rows};
      });
  if (!r.ok()) return raise_nr(std::move(r).error());
  const explain::TableBank& bank = table_model_of(self).model->bank;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::size_t t = 0; t < bank.tables.size() && t < r->cells.size(); ++t) {
    const explain::FeatureSet& u = bank.tables[t].u;
    Ref ids = Ref::steal(py_feature_ids(u));
    if (!ids) return nullptr;
    Ref coords = Ref::steal(reshaped(to_numpy(std::move(r->cells[t])), r->n_rows, u.order(), "cell-index array"));
    if (!coords) return nullptr;
    Ref pair = Ref::steal(PyTuple_Pack(2, ids.get(), coords.get()));
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

// ---------------------------------------------------------------------------
// effect_contributions

inline constexpr char kEffectContributionsDoc[] =
    "effect_contributions($self, x, cat_x=None, cat_codes=None, n_jobs=None)\n--\n\n";
inline constexpr auto kEffectContributions = signature<4>(kEffectContributionsDoc);

struct Contributions {
  std::vector<double> values;
  std::size_t n_rows = 0;
};

PyObject* effect_contributions(PyObject* self, const Args<4>& a) {
  RowArgs rows;
  std::optional<std::uint64_t> n_jobs;
  if (!get_rows(a[0], a[1], a[2], rows) || !get(a[3], n_jobs)) return nullptr;
  ServeInput in;
  if (!serve_input(self, rows, in)) return nullptr;
  Result<Contributions> r = serve_released<Contributions>(
      std::move(in), Guard::Guarded, n_jobs,
      [](const TableModel& m, const TableServe&, const data::BinnedMatrix& rows) -> Result<Contributions> {
        NR_ASSIGN_OR_RETURN(std::vector<double> values, m.effect_contributions(rows));
        return Contributions{std::move(values), rows.n_rows};
      });
  if (!r.ok()) return raise_nr(std::move(r).error());
  const TableModel& m = *table_model_of(self).model;
  const std::vector<std::vector<std::uint32_t>> sets = m.effect_feature_sets();
  Ref values = Ref::steal(reshaped(to_numpy(std::move(r->values)), r->n_rows, sets.size(), "contribution array"));
  if (!values) return nullptr;
  Ref f0 = Ref::steal(PyFloat_FromDouble(m.bank.f0));
  Ref list = Ref::steal(PyList_New(0));
  if (!f0 || !list) return nullptr;
  for (const auto& ids : sets) {
    Ref set = Ref::steal(py_id_list(ids));
    if (!set || PyList_Append(list.get(), set.get()) < 0) return nullptr;
  }
  return PyTuple_Pack(3, f0.get(), values.get(), list.get());
}


// ---------------------------------------------------------------------------
// feature_contributions

inline constexpr char kFeatureContributionsDoc[] =
    "feature_contributions($self, x, cat_x=None, cat_codes=None, n_jobs=None, ref_measure=None, laplace=1.0, "
    "measure_floor=0.001, weight=None, exposure=None)\n--\n\n";
inline constexpr auto kFeatureContributions = signature<9>(kFeatureContributionsDoc);

struct FeatureContributions {
  Contributions values;
  double f0 = 0.0;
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
  if (!serve_input(self, rows, in) || !bank_measure(std::move(margs), bm)) return nullptr;
  Result<FeatureContributions> r = serve_released<FeatureContributions>(
      std::move(in), Guard::Guarded, n_jobs,
      [&](const TableModel& m, const TableServe&, const data::BinnedMatrix& rows) -> Result<FeatureContributions> {
        NR_ASSIGN_OR_RETURN(const std::optional<explain::TableBank> owned,
                            joint::export_bank(m, &rows, mass_view(bm.mass), bm.measure, bm.measure_floor));
        const explain::TableBank& bank = owned ? *owned : m.bank;
        NR_ASSIGN_OR_RETURN(std::vector<double> values, m.feature_contributions_in(bank, rows));
        return FeatureContributions{{std::move(values), rows.n_rows}, bank.f0};
      });
  if (!r.ok()) return raise_nr(std::move(r).error());
  const std::size_t n_raw = table_model_of(self).model->bank.merged_grids.size();
  Ref values = Ref::steal(reshaped(to_numpy(std::move(r->values.values)), r->values.n_rows, n_raw,
                                   "contribution array"));
  Ref f0 = Ref::steal(PyFloat_FromDouble(r->f0));
  if (!values || !f0) return nullptr;
  return PyTuple_Pack(2, f0.get(), values.get());
}

// ---------------------------------------------------------------------------
// tables

inline constexpr char kTablesDoc[] =
    "tables($self, x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, basis_json=None, cat_x=None, "
    "overflow=None, weight=None, exposure=None, cat_codes=None)\n--\n\n";
inline constexpr auto kTables = signature<10>(kTablesDoc);

// The rating export of the bank that export_bank picks, as pretty JSON. The
// whole call keeps the lock, as the export is quick next to serving.
PyObject* tables(PyObject* self, const Args<10>& a) {
  std::optional<ArrayView> x;
  std::optional<std::string> basis_json, overflow;
  MeasureArgs margs;
  ServedLabelsArg cat_x;
  std::optional<std::vector<CodesArg>> cat_codes;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get(a[1], margs.ref_measure) || !get(a[2], margs.laplace) ||
      !get(a[3], margs.measure_floor) || !get(a[4], basis_json) || !get_label_columns(a[5], cat_x) ||
      !get(a[6], overflow) ||
      !get_array(a[7], Dtype::F32, 1, margs.weight) || !get_array(a[8], Dtype::F32, 1, margs.exposure) ||
      !get_cat_codes(a[9], cat_codes)) {
    return nullptr;
  }
  std::optional<serialize::RatingBasis> basis;
  BankMeasure bm;
  if (!parse_rating_basis(basis_json, basis) || !bank_measure(std::move(margs), bm)) return nullptr;
  const TableModelHandles& h = table_model_of(self);
  const TableModel& m = *h.model;
  std::optional<data::BinnedMatrix> rows;
  if (x) {
    ServeCatsInput cats;
    std::vector<std::vector<float>> columns;
    if (!serve_cats(std::move(cat_x), std::move(cat_codes), cats)) return nullptr;
    if (!raw_columns_from_array(std::move(*x), columns)) return nullptr;
    Result<data::BinnedMatrix> binned = [&]() -> Result<data::BinnedMatrix> {
      NR_ASSIGN_OR_RETURN(const TableServe* cache, table_model::table_serve(m, *h.serve));
      return table_model::serve_binned_tables_any(m, columns, cats, &cache->cat_maps);
    }();
    if (!binned.ok()) return raise_nr(std::move(binned).error());
    rows = std::move(*binned);
  }
  Result<std::string> text = [&]() -> Result<std::string> {
    NR_ASSIGN_OR_RETURN(const std::optional<explain::TableBank> owned,
                        joint::export_bank(m, rows ? &*rows : nullptr, mass_view(bm.mass), bm.measure,
                                           bm.measure_floor));
    NR_ASSIGN_OR_RETURN(const serialize::RatingExport e,
                        serialize::to_rating_export(owned ? *owned : m.bank, m.link, m.mode, m.schema, m.provenance,
                                                    basis));
    return serialize::encode_rating_export_json(e);
  }();
  if (!text.ok()) return raise_nr(std::move(text).error());
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

}  // namespace

PyMethodDef table_model_predict_def() {
  return method_def<kPredict, score_into<table_model::ServeScale::Response>>();
}
PyMethodDef table_model_predict_raw_def() {
  return method_def<kPredictRaw, score_into<table_model::ServeScale::Raw>>();
}
PyMethodDef table_model_effect_contributions_def() {
  return method_def<kEffectContributions, effect_contributions>();
}
PyMethodDef table_model_feature_contributions_def() {
  return method_def<kFeatureContributions, feature_contributions>();
}
PyMethodDef table_model_tables_def() { return method_def<kTables, tables>(); }
PyMethodDef table_model_predict_proba_def() { return method_def<kPredictProba, predict_proba>(); }
PyMethodDef table_model_cell_indices_def() { return method_def<kCellIndices, cell_indices>(); }
PyMethodDef table_model_table_cell_indices_def() { return method_def<kTableCellIndices, table_cell_indices>(); }

}  // namespace norva::py
