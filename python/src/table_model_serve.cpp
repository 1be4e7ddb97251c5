// The row-serving methods of `_TableModel`. Every one follows one sequence:
//
//   lock held   convert the arguments -> the method's early checks -> x
//               checked -> the categorical input (labels or codes)
//               -> [n_jobs 0 refused -> fork check -> pool]  (not cell_indices)
//               -> x's rows copied, or for scoring their cells found
//   released    serve cache (filled once) -> bin the rows -> core operation
//   lock held   the result as NumPy arrays, or the error raised
//
// x is read only while the lock is held, so a thread that writes x during
// the call cannot change the result. It is copied in one block in its own
// layout or, by the scoring methods once the serve cache is filled, turned
// straight into the merged cells of its values (cells ahead, no copy); either
// runs on the calling thread helped by idle workers of the call's pool. The
// scoring methods then score the cells or the copy block by block
// (serve_scores), the others split the copy into columns and bin those.
// Label columns hold each distinct label once (get_label_columns).
//
// Result arrays take over the core's flat vectors without a copy and are
// reshaped in place. `tables` (the rating export) keeps the lock throughout.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/joint/export_bank.hpp"
#include "core/serialize/json_write_rating.hpp"
#include "core/serialize/rating_export.hpp"
#include "core/table_model/serve_rows.hpp"
#include "core/table_model/serve_scores.hpp"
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

// Whether a call makes the n_jobs and fork checks and runs on the pool they
// choose, or runs on the calling thread inside the global pool.
enum class Guard : std::uint8_t { Guarded, Unguarded };

// What a call takes with the lock held: the object's handles, x's rows
// (copied, or for scoring possibly their cells found ahead), the categorical
// input and, for a guarded call, its pool.
struct ServeCall {
  TableModelHandles h;
  data::bin::RawRowsView x;  // x in place, until take_rows reads it (lock held)
  RawRows rows;
  std::optional<table_model::CellsAhead> ahead;
  ServeCatsInput cats;
  std::optional<pools::GuardedPool> pool;
};

// The start of the locked part after the method's own checks: x checked and
// the categorical input converted (then the method's further arguments,
// then take_rows). False with the error set.
bool take_call(PyObject* self, RowArgs& rows, ServeCall& out) {
  if (!raw_rows_view(rows.x, out.x)) return false;
  if (!serve_cats(std::move(rows.cat_x), std::move(rows.cat_codes), out.cats)) return false;
  out.h = table_model_of(self);
  return true;
}

// Scoring reads x only through the cells of its values: once the serve cache
// is filled and the rows fit it, those are found now in place of a copy.
enum class Rows : std::uint8_t { Copied, CellsOrCopied };

// The end of the locked part: for a guarded call the n_jobs and fork checks
// and its pool; then x's rows copied, or their cells found, helped by the
// pool's idle workers. False with the error set.
bool take_rows(const ArrayView& x, Guard guard, std::optional<std::uint64_t> n_jobs, Rows want, ServeCall& call) {
  if (guard == Guard::Guarded) {
    Result<pools::GuardedPool> pool = pools::guarded_pool(n_jobs);
    if (!pool.ok()) {
      raise_nr(std::move(pool).error());
      return false;
    }
    call.pool.emplace(std::move(*pool));
  }
  // Items run on this thread, and on idle workers of the call's pool.
  auto for_each = [&](std::size_t n, const std::function<void(std::size_t)>& f) {
    if (call.pool) return pools::for_each_helped(*call.pool, n, f);
    for (std::size_t i = 0; i < n; ++i) f(i);
  };
  const table_model::TableServe* cache = call.h.serve->peek();
  const data::bin::RawRowsView in_place = std::exchange(call.x, data::bin::RawRowsView{});
  if (want == Rows::CellsOrCopied && cache != nullptr && in_place.data != nullptr) {
    call.ahead = table_model::cells_ahead_room(*call.h.model, *cache, in_place.n_rows, in_place.n_cols, call.cats);
    if (call.ahead) {
      for_each(table_model::cells_ahead_items(*call.ahead),
               [&](std::size_t item) { table_model::find_cells_ahead(*cache, in_place, item, *call.ahead); });
      return true;
    }
  }
  constexpr std::size_t kSlice = std::size_t{1} << 20;
  return copy_raw_rows(x, call.rows, [&](void* dst, const void* src, std::size_t n) {
    for_each((n + kSlice - 1) / kSlice, [&](std::size_t i) {
      const std::size_t begin = i * kSlice;
      std::memcpy(static_cast<std::byte*>(dst) + begin, static_cast<const std::byte*>(src) + begin,
                  std::min(kSlice, n - begin));
    });
  });
}

// `job(call)` with the lock released, on the call's pool (or the calling
// thread inside the global pool); the call is dropped before the lock is
// taken back.
template <class T, class Job>
Result<T> run_released(ServeCall call, Job job) {
  Result<T> r = NrError::internal("serving did not run");
  {
    GilRelease nogil;
    auto bound = [&]() -> Result<T> { return job(call); };
    r = call.pool ? call.pool->run(bound) : pools::run_in_global_pool(bound);
    call = ServeCall{};
  }
  return r;
}

// The serve cache, the copied rows split into columns and binned, then
// `work(model, cache, matrix)`, with the lock released.
template <class T, class Work>
Result<T> serve_released(ServeCall call, Work work) {
  return run_released<T>(std::move(call), [&](const ServeCall& c) -> Result<T> {
    NR_ASSIGN_OR_RETURN(const TableServe* cache, table_model::table_serve(*c.h.model, *c.h.serve));
    NR_ASSIGN_OR_RETURN(const std::vector<std::vector<float>> columns, table_model::raw_columns(c.rows.view));
    NR_ASSIGN_OR_RETURN(const data::BinnedMatrix matrix,
                        table_model::serve_binned_tables_any(*c.h.model, columns, c.cats, &cache->cat_maps));
    return work(*c.h.model, *cache, matrix);
  });
}

// ---------------------------------------------------------------------------
// predict, predict_raw

inline constexpr char kPredictDoc[] = "predict($self, x, out=None, cat_x=None, cat_codes=None, n_jobs=None)\n--\n\n";
inline constexpr auto kPredict = signature<5>(kPredictDoc);
inline constexpr char kPredictRawDoc[] =
    "predict_raw($self, x, out=None, cat_x=None, cat_codes=None, n_jobs=None)\n--\n\n";
inline constexpr auto kPredictRaw = signature<5>(kPredictRawDoc);

// The scores of one call on its scale, with the lock released: the serve
// cache, then the rows (or their cells) scored by serve_scores.
Result<std::vector<float>> scores_released(ServeCall call, table_model::ServeScale scale) {
  return run_released<std::vector<float>>(std::move(call), [&](const ServeCall& c) -> Result<std::vector<float>> {
    NR_ASSIGN_OR_RETURN(const TableServe* cache, table_model::table_serve(*c.h.model, *c.h.serve));
    if (c.ahead) return table_model::serve_scores(*c.h.model, *c.ahead, c.cats, *cache, scale);
    return table_model::serve_scores(*c.h.model, c.rows.view, c.cats, *cache, scale);
  });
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
  ServeCall call;
  if (!take_call(self, rows, call) || !take_rows(rows.x, Guard::Guarded, n_jobs, Rows::CellsOrCopied, call)) {
    return nullptr;
  }
  Result<std::vector<float>> r = scores_released(std::move(call), Scale);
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
  ServeCall call;
  if (!take_call(self, rows, call) || !take_rows(rows.x, Guard::Guarded, n_jobs, Rows::CellsOrCopied, call)) {
    return nullptr;
  }
  Result<std::vector<float>> r = scores_released(std::move(call), table_model::ServeScale::Response);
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
  ServeCall call;
  if (!take_call(self, rows, call) || !take_rows(rows.x, Guard::Unguarded, std::nullopt, Rows::Copied, call)) {
    return nullptr;
  }
  using Cells = std::vector<std::vector<std::uint32_t>>;
  Result<Cells> r = serve_released<Cells>(
      std::move(call), [](const TableModel& m, const TableServe&, const data::BinnedMatrix& rows) { return m.row_cells(rows); });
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
  ServeCall call;
  if (!take_call(self, rows, call) || !take_rows(rows.x, Guard::Guarded, n_jobs, Rows::Copied, call)) {
    return nullptr;
  }
  Result<TableCells> r = serve_released<TableCells>(
      std::move(call),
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
  ServeCall call;
  if (!take_call(self, rows, call) || !take_rows(rows.x, Guard::Guarded, n_jobs, Rows::Copied, call)) {
    return nullptr;
  }
  Result<Contributions> r = serve_released<Contributions>(
      std::move(call),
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
  ServeCall call;
  BankMeasure bm;
  if (!take_call(self, rows, call) || !bank_measure(std::move(margs), bm) ||
      !take_rows(rows.x, Guard::Guarded, n_jobs, Rows::Copied, call)) {
    return nullptr;
  }
  Result<FeatureContributions> r = serve_released<FeatureContributions>(
      std::move(call),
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
