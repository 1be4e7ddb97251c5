// _norva_testing: thin entry points into the binding layer (argument
// conversion, error mapping, array marshalling, pools and the fork guard,
// option parsers, categorical channel expansion) for the Python tests. It
// raises the very exception classes of norva._norva.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/cat_channels.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/options.hpp"
#include "python/src/pools.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {
namespace {

// ---------------------------------------------------------------------------
// C++ values as Python objects (new references, null on failure).

PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(std::uint16_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(std::uint8_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(std::int8_t v) { return PyLong_FromLongLong(v); }
PyObject* to_py(float v) { return PyFloat_FromDouble(v); }
PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* to_py(const std::string& v) {
  return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}
template <class T>
PyObject* to_py(const std::vector<T>& v) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& item : v) {
    Ref o = Ref::steal(to_py(static_cast<const T&>(item)));
    if (!o || PyList_Append(list.get(), o.get()) < 0) return nullptr;
  }
  return list.release();
}
template <class T>
PyObject* to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : Py_NewRef(Py_None);
}

// Builds a tuple from new references; null when any of them is null.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  std::vector<Ref> refs;
  for (PyObject* p : items) refs.push_back(Ref::steal(p));
  for (const Ref& r : refs) {
    if (!r) return nullptr;
  }
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(refs.size())));
  if (!t) return nullptr;
  for (std::size_t i = 0; i < refs.size(); ++i) PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), refs[i].release());
  return t.release();
}

// ---------------------------------------------------------------------------
// Errors

inline constexpr char kRaiseErrorDoc[] =
    "raise_error(kind, text='', invariant=0, cells=0, budget=0, on_thread=False)\n--\n\n"
    "Raises the Python error of a core error; on_thread maps it on a thread that does not hold the lock.";
inline constexpr auto kRaiseError = signature<6>(kRaiseErrorDoc);

std::optional<NrError> make_error(std::string_view kind, std::string text, std::uint8_t inv, std::uint64_t cells,
                                  std::uint64_t budget) {
  if (kind == "invalid_input") return NrError::invalid_input(std::move(text));
  if (kind == "dtype_mismatch") return NrError::dtype_mismatch(std::move(text));
  if (kind == "shape_mismatch") return NrError::shape_mismatch(std::move(text));
  if (kind == "invalid_config") return NrError::invalid_config(std::move(text));
  if (kind == "invariant" && inv <= static_cast<std::uint8_t>(Invariant::ThreeWayEqual)) {
    return NrError::invariant(static_cast<Invariant>(inv));
  }
  if (kind == "exactness") return NrError::exactness(std::move(text));
  if (kind == "table_budget") return NrError::table_budget(std::move(text), cells, budget);
  if (kind == "serialization") return NrError::serialization(std::move(text));
  if (kind == "internal") return NrError::internal(std::move(text));
  return std::nullopt;
}

PyObject* raise_error(PyObject*, const Args<6>& a) {
  std::string kind, text;
  std::uint8_t inv = 0;
  std::uint64_t cells = 0, budget = 0;
  bool on_thread = false;
  if (!get(a[0], kind) || !get(a[1], text) || !get(a[2], inv) || !get(a[3], cells) || !get(a[4], budget) ||
      !get(a[5], on_thread)) {
    return nullptr;
  }
  std::optional<NrError> err = make_error(kind, std::move(text), inv, cells, budget);
  if (!err) {
    PyErr_Format(PyExc_ValueError, "unknown error kind %s", kind.c_str());
    return nullptr;
  }
  if (!on_thread) return py_err(std::move(*err)).raise();
  std::optional<PendingError> pending;
  {
    GilRelease nogil;
    std::thread worker([&] { pending.emplace(py_err(std::move(*err))); });
    worker.join();
  }
  return std::move(*pending).raise();
}

// ---------------------------------------------------------------------------
// Argument conversion

inline constexpr char kOptionsDoc[] =
    "options(n_trees=1000, learning_rate=0.05, max_bin=254, n_bags=0, seed=0, monotone=None, reanchor=False, "
    "objective=None, cat_channels=None, cat_smooth=None, es_holdout=None, cat_x=None, sel_rows=None)\n--\n\n"
    "Converts the arguments and returns them as a dict of their converted values.";
inline constexpr auto kOptions = signature<13>(kOptionsDoc);

PyObject* options(PyObject*, const Args<13>& a) {
  std::uint32_t n_trees = 1000;
  float learning_rate = 0.05f;
  std::uint8_t max_bin = 254;
  std::uint16_t n_bags = 0;
  std::uint64_t seed = 0;
  std::optional<std::vector<std::int8_t>> monotone;
  bool reanchor = false;
  std::optional<std::string> objective;
  std::optional<std::vector<std::string>> cat_channels;
  std::optional<float> cat_smooth;
  std::optional<std::vector<bool>> es_holdout;
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  std::optional<std::vector<std::uint64_t>> sel_rows;
  if (!get(a[0], n_trees) || !get(a[1], learning_rate) || !get(a[2], max_bin) || !get(a[3], n_bags) ||
      !get(a[4], seed) || !get(a[5], monotone) || !get(a[6], reanchor) || !get(a[7], objective) ||
      !get(a[8], cat_channels) || !get(a[9], cat_smooth) || !get(a[10], es_holdout) || !get(a[11], cat_x) ||
      !get(a[12], sel_rows)) {
    return nullptr;
  }
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  auto put = [&](std::size_t i, PyObject* value) {
    Ref v = Ref::steal(value);
    return v && PyDict_SetItemString(out.get(), std::string(kOptions.names[i]).c_str(), v.get()) == 0;
  };
  const bool ok = put(0, to_py(n_trees)) && put(1, to_py(learning_rate)) && put(2, to_py(max_bin)) &&
                  put(3, to_py(n_bags)) && put(4, to_py(seed)) && put(5, to_py(monotone)) &&
                  put(6, to_py(reanchor)) && put(7, to_py(objective)) && put(8, to_py(cat_channels)) &&
                  put(9, to_py(cat_smooth)) && put(10, to_py(es_holdout)) && put(11, to_py(cat_x)) && put(12, to_py(sel_rows));
  return ok ? out.release() : nullptr;
}

// The same conversions bound from an argument tuple and keyword dict, as a
// type's __new__ receives them.
PyObject* options_classic(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard_call([&]() -> PyObject* {
    Args<13> a(kOptions);
    if (!bind(kOptions, args, kwargs, a)) return nullptr;
    return options(self, a);
  });
}

// ---------------------------------------------------------------------------
// Array marshalling

inline constexpr char kCopyFitInputsDoc[] =
    "copy_fit_inputs(x, y, weight=None, exposure=None, bag_groups=None)\n--\n\n"
    "Copies fit inputs as a fit does: (columns of x, y, weight, exposure, bag_groups).";
inline constexpr auto kCopyFitInputs = signature<5>(kCopyFitInputsDoc);

PyObject* array_or_none(const std::optional<std::vector<float>>& v) {
  return v ? to_numpy(*v) : Py_NewRef(Py_None);
}

PyObject* copy_fit_inputs(PyObject*, const Args<5>& a) {
  ArrayView x, y;
  std::optional<ArrayView> weight, exposure, bag_groups;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F32, 1, y) ||
      !get_array(a[2], Dtype::F32, 1, weight) || !get_array(a[3], Dtype::F32, 1, exposure) ||
      !get_array(a[4], Dtype::U32, 1, bag_groups)) {
    return nullptr;
  }
  std::optional<std::vector<std::uint32_t>> groups;
  if (bag_groups && !array1_to_vec_u32(std::move(*bag_groups), "bag_groups", groups.emplace())) return nullptr;
  std::vector<std::vector<float>> columns;
  if (!raw_columns_from_array(std::move(x), columns)) return nullptr;
  std::vector<float> y_vec;
  if (!array1_to_vec(std::move(y), "y", y_vec)) return nullptr;
  std::optional<std::vector<float>> w_vec, e_vec;
  if (weight && !array1_to_vec(std::move(*weight), "weight", w_vec.emplace())) return nullptr;
  if (exposure && !array1_to_vec(std::move(*exposure), "exposure", e_vec.emplace())) return nullptr;

  Ref cols = Ref::steal(PyList_New(0));
  if (!cols) return nullptr;
  for (auto& c : columns) {
    Ref arr = Ref::steal(to_numpy(std::move(c)));
    if (!arr || PyList_Append(cols.get(), arr.get()) < 0) return nullptr;
  }
  return tuple_of({cols.release(), to_numpy(std::move(y_vec)), array_or_none(w_vec), array_or_none(e_vec),
                   groups ? to_numpy(std::move(*groups)) : Py_NewRef(Py_None)});
}

inline constexpr char kBorrowSlicesDoc[] =
    "borrow_slices(cells=None, rate=None, codes=None)\n--\n\n"
    "Reads cells as a row-major uint32 slice, rate as a float64 slice and codes as any int64 array; "
    "returns copies of the three.";
inline constexpr auto kBorrowSlices = signature<3>(kBorrowSlicesDoc);

PyObject* borrow_slices(PyObject*, const Args<3>& a) {
  std::optional<ArrayView> cells, rate, codes;
  if (!get_array(a[0], Dtype::U32, -1, cells) || !get_array(a[1], Dtype::F64, -1, rate) ||
      !get_array(a[2], Dtype::I64, -1, codes)) {
    return nullptr;
  }
  std::span<const std::uint32_t> cell_slice;
  std::span<const double> rate_slice;
  if (cells && !c_order_slice(*cells, "cells", cell_slice)) return nullptr;
  if (rate && !f64_slice(*rate, "rate", rate_slice)) return nullptr;
  std::vector<std::uint64_t> code_bits;
  if (codes) {
    if (codes->size() > 0 && !codes->contiguous()) {
      PyErr_SetString(PyExc_ValueError, "codes must be contiguous");
      return nullptr;
    }
    code_bits.resize(codes->size());
    if (!code_bits.empty()) std::memcpy(code_bits.data(), codes->data(), code_bits.size() * sizeof(std::uint64_t));
  }
  return tuple_of({cells ? to_numpy(std::vector<std::uint32_t>(cell_slice.begin(), cell_slice.end()))
                         : Py_NewRef(Py_None),
                   rate ? to_numpy(std::vector<double>(rate_slice.begin(), rate_slice.end())) : Py_NewRef(Py_None),
                   codes ? to_numpy(std::move(code_bits)) : Py_NewRef(Py_None)});
}

inline constexpr char kClassCodesDoc[] = "class_codes(y, n_classes)\n--\n\nClass codes of float32 class numbers.";
inline constexpr auto kClassCodes = signature<2>(kClassCodesDoc);

PyObject* class_codes(PyObject*, const Args<2>& a) {
  ArrayView y;
  std::uint32_t n_classes = 0;
  if (!get_array(a[0], Dtype::F32, 1, y) || !get(a[1], n_classes)) return nullptr;
  std::vector<std::uint32_t> codes;
  if (!class_labels_from_array(y, n_classes, codes)) return nullptr;
  return to_numpy(std::move(codes));
}

inline constexpr char kPredictIntoDoc[] =
    "predict_into(values, out=None)\n--\n\nReturns values as a new array, or written into out.";
inline constexpr auto kPredictInto = signature<2>(kPredictIntoDoc);

PyObject* predict_into(PyObject*, const Args<2>& a) {
  ArrayView values;
  std::optional<ArrayView> out;
  if (!get_array(a[0], Dtype::F32, 1, values) || !get_array(a[1], Dtype::F32, 1, out)) return nullptr;
  std::vector<float> v;
  if (!array1_to_vec(std::move(values), "values", v)) return nullptr;
  return write_or_return_array1(std::move(v), std::move(out));
}

inline constexpr char kGatherDoc[] =
    "gather(rows, values=None, bag_groups=None)\n--\n\n"
    "Gathers float32 values or uint32 bag groups at rows.";
inline constexpr auto kGather = signature<3>(kGatherDoc);

PyObject* gather(PyObject*, const Args<3>& a) {
  std::vector<std::uint32_t> rows;
  std::optional<ArrayView> values, groups;
  if (!get(a[0], rows) || !get_array(a[1], Dtype::F32, 1, values) || !get_array(a[2], Dtype::U32, 1, groups)) {
    return nullptr;
  }
  if (values) {
    std::vector<float> v;
    if (!array1_to_vec(std::move(*values), "values", v)) return nullptr;
    auto r = gather_f32(v, rows);
    return r.ok() ? to_numpy(std::move(*r)) : raise_nr(std::move(r).error());
  }
  std::vector<std::uint32_t> g;
  if (groups && !array1_to_vec_u32(std::move(*groups), "bag_groups", g)) return nullptr;
  auto r = gather_groups(g, rows);
  return r.ok() ? to_numpy(std::move(*r)) : raise_nr(std::move(r).error());
}

// ---------------------------------------------------------------------------
// Pools and the fork guard

// Runs parallel work in the current arena and reports (arena width, distinct
// threads that ran it). Each task waits until every thread of the arena has
// picked one up (or a deadline passes), so the count shows the real width.
Result<std::pair<int, std::size_t>> count_threads() {
  const int width = tbb::this_task_arena::max_concurrency();
  std::mutex mu;
  std::set<std::thread::id> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  tbb::parallel_for(
      tbb::blocked_range<int>(0, 64 * width, 1),
      [&](const tbb::blocked_range<int>&) {
        {
          std::lock_guard<std::mutex> lock(mu);
          seen.insert(std::this_thread::get_id());
        }
        for (;;) {
          {
            std::lock_guard<std::mutex> lock(mu);
            if (seen.size() >= static_cast<std::size_t>(width)) return;
          }
          if (std::chrono::steady_clock::now() > deadline) return;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      },
      tbb::simple_partitioner());
  return std::pair<int, std::size_t>(width, seen.size());
}

// Runs `place(count_threads)` with the lock released and returns its
// (width, threads) as a tuple.
template <class Place>
PyObject* threads_where(Place place) {
  Result<std::pair<int, std::size_t>> r = NrError::internal("not run");
  {
    GilRelease nogil;
    r = place(count_threads);
  }
  if (!r.ok()) return raise_nr(std::move(r).error());
  return tuple_of({PyLong_FromLong(r->first), PyLong_FromSize_t(r->second)});
}

inline constexpr char kGlobalPoolWidthDoc[] =
    "global_pool_threads()\n--\n\nRuns work on the calling thread inside the global pool: (width, threads).";
inline constexpr auto kGlobalPoolWidth = signature<0>(kGlobalPoolWidthDoc);

PyObject* global_pool_threads(PyObject*, const Args<0>&) {
  return threads_where([](auto job) { return pools::run_in_global_pool(job); });
}

inline constexpr char kCapDoc[] = "cap_global_pool(n)\n--\n\nAsks the once-only global pool cap.";
inline constexpr auto kCap = signature<1>(kCapDoc);

PyObject* cap_global_pool(PyObject*, const Args<1>& a) {
  std::uint64_t n = 0;
  if (!get(a[0], n)) return nullptr;
  pools::cap_global_pool_once(n);
  Py_RETURN_NONE;
}

inline constexpr char kServePoolDoc[] = "serve_pool_id(n)\n--\n\nThe identity and width of the serve pool of n threads.";
inline constexpr auto kServePool = signature<1>(kServePoolDoc);

PyObject* serve_pool_id(PyObject*, const Args<1>& a) {
  std::uint64_t n = 0;
  if (!get(a[0], n)) return nullptr;
  auto pool = pools::serve_pool(n);
  if (!pool.ok()) return raise_nr(std::move(pool).error());
  return tuple_of({PyLong_FromVoidPtr(pool->get()), PyLong_FromLong((*pool)->max_concurrency())});
}

inline constexpr char kFitPoolDoc[] =
    "fit_pool_threads(n_jobs=None, fit_pool_width=None)\n--\n\nRuns work where a fit would: (width, threads).";
inline constexpr auto kFitPool = signature<2>(kFitPoolDoc);

PyObject* fit_pool_threads(PyObject*, const Args<2>& a) {
  std::optional<std::uint64_t> n_jobs, width;
  if (!get(a[0], n_jobs) || !get(a[1], width)) return nullptr;
  return threads_where([&](auto job) { return pools::run_fit_pool(n_jobs, width, job); });
}

inline constexpr char kGuardedDoc[] =
    "guarded(n_jobs=None)\n--\n\nRuns work behind the guarded-call prologue: (width, threads).";
inline constexpr auto kGuarded = signature<1>(kGuardedDoc);

PyObject* guarded(PyObject*, const Args<1>& a) {
  std::optional<std::uint64_t> n_jobs;
  if (!get(a[0], n_jobs)) return nullptr;
  return threads_where([&](auto job) { return pools::run_guarded(n_jobs, job); });
}

inline constexpr char kWorkerPidDoc[] = "worker_pid()\n--\n\nThe recorded process id.";
inline constexpr auto kWorkerPid = signature<0>(kWorkerPidDoc);

PyObject* worker_pid(PyObject*, const Args<0>&) { return to_py(pools::worker_process_id()); }


// ---------------------------------------------------------------------------
// Option parsers

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

PyObject* objective_tuple(const Objective& o) {
  return tuple_of({to_py(static_cast<std::uint32_t>(o.kind)),
                   o.kind == Objective::Kind::Tweedie ? to_py(o.rho) : Py_NewRef(Py_None)});
}

inline constexpr char kParseObjectiveDoc[] =
    "parse_objective(objective=None, tweedie_rho=1.5)\n--\n\nThe objective as (kind, Tweedie power or None).";
inline constexpr auto kParseObjective = signature<2>(kParseObjectiveDoc);

PyObject* parse_objective(PyObject*, const Args<2>& a) {
  std::optional<std::string> text;
  float rho = 1.5f;
  if (!get(a[0], text) || !get(a[1], rho)) return nullptr;
  auto r = Objective::parse(view_of(text), rho);
  return r.ok() ? objective_tuple(*r) : raise_nr(std::move(r).error());
}

inline constexpr char kLossChoiceDoc[] =
    "loss_choice_from_tag(loss, tweedie_rho=None)\n--\n\nThe objective of a stored tag with this loss id.";
inline constexpr auto kLossChoice = signature<2>(kLossChoiceDoc);

PyObject* loss_choice(PyObject*, const Args<2>& a) {
  std::uint8_t id = 0;
  std::optional<float> rho;
  if (!get(a[0], id) || !get(a[1], rho)) return nullptr;
  if (id > static_cast<std::uint8_t>(loss::LossId::Softmax)) {
    PyErr_SetString(PyExc_ValueError, "unknown loss id");
    return nullptr;
  }
  loss::ObjectiveTag tag;
  tag.loss = static_cast<loss::LossId>(id);
  tag.tweedie_rho = rho;
  auto r = loss_choice_from_tag(tag);
  return r.ok() ? objective_tuple(*r) : raise_nr(std::move(r).error());
}

inline constexpr char kParseGatedDoc[] =
    "parse_gated_step(value=None)\n--\n\n"
    "max_delta_step_gated as (kind, collapse_threshold, capped_step); the pair is None unless explicit.";
inline constexpr auto kParseGated = signature<1>(kParseGatedDoc);

PyObject* parse_gated_step(PyObject*, const Args<1>& a) {
  engine::GatedStepPolicy policy;
  if (!parse_gated_step_policy(a[0].obj, policy)) return nullptr;
  const bool expl = policy.kind == engine::GatedStepPolicy::Kind::Explicit;
  return tuple_of({to_py(static_cast<std::uint32_t>(policy.kind)),
                   expl ? to_py(policy.step.collapse_threshold) : Py_NewRef(Py_None),
                   expl ? to_py(policy.step.capped_step) : Py_NewRef(Py_None)});
}

inline constexpr char kParseModeDoc[] =
    "parse_mode(option, text=None)\n--\n\n"
    "The enum value that interaction_gain_hurdle_mode, hist_precision or cat_target gives.";
inline constexpr auto kParseMode = signature<2>(kParseModeDoc);

PyObject* parse_mode(PyObject*, const Args<2>& a) {
  std::string option;
  std::optional<std::string> text;
  if (!get(a[0], option) || !get(a[1], text)) return nullptr;
  auto value_of = [](auto r) -> PyObject* {
    return r.ok() ? to_py(static_cast<std::uint32_t>(*r)) : raise_nr(std::move(r).error());
  };
  if (option == "interaction_gain_hurdle_mode") return value_of(parse_hurdle_mode(view_of(text)));
  if (option == "hist_precision") return value_of(parse_hist_precision(view_of(text)));
  if (option == "cat_target") {
    auto r = parse_cat_target(view_of(text));
    return r.ok() ? to_py(static_cast<std::uint32_t>(r->tag)) : raise_nr(std::move(r).error());
  }
  PyErr_SetString(PyExc_ValueError, "unknown option");
  return nullptr;
}

inline constexpr char kParseLeakageDoc[] =
    "parse_cat_leakage(cat_leakage=None, cat_n_perms=1, cat_k=5)\n--\n\n"
    "The leakage scheme as (tag, count or None): n_perms for ordered, k for k-fold.";
inline constexpr auto kParseLeakage = signature<3>(kParseLeakageDoc);

PyObject* parse_leakage(PyObject*, const Args<3>& a) {
  std::optional<std::string> text;
  std::uint32_t n_perms = 1, k = 5;
  if (!get(a[0], text) || !get(a[1], n_perms) || !get(a[2], k)) return nullptr;
  auto r = parse_cat_leakage(view_of(text), n_perms, k);
  if (!r.ok()) return raise_nr(std::move(r).error());
  using Tag = cat::LeakageScheme::Tag;
  PyObject* count = r->tag == Tag::Ordered ? to_py(r->n_perms) : r->tag == Tag::KFold ? to_py(r->k) : Py_NewRef(Py_None);
  return tuple_of({to_py(static_cast<std::uint32_t>(r->tag)), count});
}

inline constexpr char kParseChannelsDoc[] =
    "parse_cat_channels(cat_channels=None)\n--\n\nThe channel flags as (mean, count, class_freq).";
inline constexpr auto kParseChannels = signature<1>(kParseChannelsDoc);

PyObject* parse_channels(PyObject*, const Args<1>& a) {
  std::optional<std::vector<std::string>> entries;
  if (!get(a[0], entries)) return nullptr;
  auto r = parse_cat_channels(entries ? std::optional<std::span<const std::string>>(*entries) : std::nullopt);
  if (!r.ok()) return raise_nr(std::move(r).error());
  return tuple_of({to_py(r->mean), to_py(r->count), to_py(r->class_freq)});
}

// A monotone map as {key: 1 or -1}.
PyObject* monotone_dict(const MonotoneMap& map) {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [key, sign] : map) {
    Ref v = Ref::steal(PyLong_FromLong(sign == constraints::MonoSign::NonDecreasing ? 1 : -1));
    if (!v || PyDict_SetItemString(out.get(), key.c_str(), v.get()) < 0) return nullptr;
  }
  return out.release();
}

inline constexpr char kBuildMonotoneDoc[] =
    "build_monotone_map(monotone, n_features)\n--\n\nThe monotone map as {key: 1 or -1}, in key order.";
inline constexpr auto kBuildMonotone = signature<2>(kBuildMonotoneDoc);

PyObject* build_monotone(PyObject*, const Args<2>& a) {
  std::optional<std::vector<std::int8_t>> monotone;
  std::uint64_t n_features = 0;
  if (!get(a[0], monotone) || !get(a[1], n_features)) return nullptr;
  auto r = build_monotone_map(monotone ? std::optional<std::span<const std::int8_t>>(*monotone) : std::nullopt,
                              n_features);
  return r.ok() ? monotone_dict(*r) : raise_nr(std::move(r).error());
}

inline constexpr char kParseBudgetDoc[] =
    "parse_table_budget(overflow=None)\n--\n\n"
    "The cell budget as (policy, density threshold or None, max_table_cells, max_bank_cells).";
inline constexpr auto kParseBudget = signature<1>(kParseBudgetDoc);

PyObject* parse_budget(PyObject*, const Args<1>& a) {
  std::optional<std::string> text;
  if (!get(a[0], text)) return nullptr;
  auto r = parse_table_budget(view_of(text));
  if (!r.ok()) return raise_nr(std::move(r).error());
  const bool sparse = r->policy.tag == explain::OverflowPolicy::Tag::SparseFallback;
  return tuple_of({to_py(static_cast<std::uint32_t>(r->policy.tag)),
                   sparse ? PyFloat_FromDouble(r->policy.density_threshold) : Py_NewRef(Py_None),
                   to_py(r->max_table_cells), to_py(r->max_bank_cells)});
}

// ---------------------------------------------------------------------------
// Categorical channel expansion

std::optional<std::span<const float>> span_of(const std::optional<std::vector<float>>& v) {
  return v ? std::optional<std::span<const float>>(*v) : std::nullopt;
}

PyObject* id_list(std::span<const TsEncodingId> ids) {
  std::vector<std::uint8_t> values;
  for (const TsEncodingId id : ids) values.push_back(id.value);
  return to_py(values);
}

bool get_channel_lists(Arg a, std::vector<ChannelList>& out) {
  std::vector<std::vector<std::uint8_t>> lists;
  if (!get(a, lists)) return false;
  for (const auto& list : lists) {
    ChannelList ids;
    for (const std::uint8_t v : list) ids.push_back(TsEncodingId{v});
    out.push_back(std::move(ids));
  }
  return true;
}

// The main settings a default booster gives its categorical features, with
// the parsed target.
Result<cat::TsConfig> main_settings(const std::optional<std::string>& cat_target, float min_data_per_group) {
  cat::TsConfig ts;
  ts.leakage = cat::LeakageScheme::kfold(5);
  ts.smooth = cat::Smooth::automatic();
  NR_ASSIGN_OR_RETURN(ts.target, parse_cat_target(view_of(cat_target)));
  ts.target_borders = 16;
  ts.one_hot_max_size = 16;
  ts.min_data_per_group = min_data_per_group;
  return ts;
}

inline constexpr char kChannelIdsDoc[] =
    "categorical_channel_ids(labels, weight=None, exposure=None, cat_channels=None, cat_target=None, "
    "cat_min_data_per_group=10.0, cat_count_min_levels=20, cat_class_freq_min_levels=3, n_classes=None)\n--\n\n"
    "The channel ids of one categorical feature.";
inline constexpr auto kChannelIds = signature<9>(kChannelIdsDoc);

PyObject* channel_ids(PyObject*, const Args<9>& a) {
  std::vector<std::string> labels;
  std::optional<std::vector<float>> weight, exposure;
  std::optional<std::vector<std::string>> channels;
  std::optional<std::string> target;
  float min_data = 10.0f;
  std::uint32_t count_min = 20, class_min = 3;
  std::optional<std::uint64_t> n_classes;
  if (!get(a[0], labels) || !get(a[1], weight) || !get(a[2], exposure) || !get(a[3], channels) ||
      !get(a[4], target) || !get(a[5], min_data) || !get(a[6], count_min) || !get(a[7], class_min) ||
      !get(a[8], n_classes)) {
    return nullptr;
  }
  auto flags = parse_cat_channels(channels ? std::optional<std::span<const std::string>>(*channels) : std::nullopt);
  if (!flags.ok()) return raise_nr(std::move(flags).error());
  auto settings = main_settings(target, min_data);
  if (!settings.ok()) return raise_nr(std::move(settings).error());
  auto r = categorical_channel_ids(labels, span_of(weight), span_of(exposure), *flags, *settings, count_min,
                                   class_min, n_classes);
  return r.ok() ? id_list(*r) : raise_nr(std::move(r).error());
}

inline constexpr char kCollectDoc[] =
    "collect_categorical_columns(cat_x, n_numeric, weight=None, exposure=None, cat_channels=None, "
    "cat_count_min_levels=20, cat_class_freq_min_levels=3, count_settings=True)\n--\n\n"
    "The channel lists and, per column, (raw, channel id, settings target tag, borrows its cat_x entry).";
inline constexpr auto kCollect = signature<8>(kCollectDoc);

PyObject* collect_columns(PyObject*, const Args<8>& a) {
  std::vector<std::vector<std::string>> cat_x;
  std::uint64_t n_numeric = 0;
  std::optional<std::vector<float>> weight, exposure;
  std::optional<std::vector<std::string>> channels;
  std::uint32_t count_min = 20, class_min = 3;
  bool with_count = true;
  if (!get(a[0], cat_x) || !get(a[1], n_numeric) || !get(a[2], weight) || !get(a[3], exposure) ||
      !get(a[4], channels) || !get(a[5], count_min) || !get(a[6], class_min) || !get(a[7], with_count)) {
    return nullptr;
  }
  auto flags = parse_cat_channels(channels ? std::optional<std::span<const std::string>>(*channels) : std::nullopt);
  if (!flags.ok()) return raise_nr(std::move(flags).error());
  auto main = main_settings(std::nullopt, 10.0f);
  if (!main.ok()) return raise_nr(std::move(main).error());
  cat::TsConfig count = *main;
  count.target = cat::CatTarget::count();
  auto r = collect_categorical_columns(cat_x, n_numeric, span_of(weight), span_of(exposure), *flags, *main,
                                       with_count ? &count : nullptr, count_min, class_min);
  if (!r.ok()) return raise_nr(std::move(r).error());
  Ref lists = Ref::steal(PyList_New(0));
  Ref columns = Ref::steal(PyList_New(0));
  if (!lists || !columns) return nullptr;
  for (const ChannelList& list : r->channel_lists) {
    Ref l = Ref::steal(id_list(list));
    if (!l || PyList_Append(lists.get(), l.get()) < 0) return nullptr;
  }
  for (const data::CategoricalColumn& c : r->columns) {
    const std::uint64_t entry = c.raw.value - n_numeric;
    const bool borrows = entry < cat_x.size() && c.labels.data() == cat_x[entry].data() &&
                         c.labels.size() == cat_x[entry].size();
    Ref t = Ref::steal(tuple_of({to_py(c.raw.value), to_py(c.id.value),
                                 to_py(static_cast<std::uint32_t>(c.config->target.tag)), to_py(borrows)}));
    if (!t || PyList_Append(columns.get(), t.get()) < 0) return nullptr;
  }
  return tuple_of({lists.release(), columns.release()});
}

inline constexpr char kExpandMonotoneDoc[] =
    "expand_monotone_map(monotone, n_numeric, channel_lists)\n--\n\n"
    "The monotone map of this list (one entry per raw feature) re-keyed by axis.";
inline constexpr auto kExpandMonotone = signature<3>(kExpandMonotoneDoc);

PyObject* expand_monotone(PyObject*, const Args<3>& a) {
  std::vector<std::int8_t> monotone;
  std::uint64_t n_numeric = 0;
  std::vector<ChannelList> lists;
  if (!get(a[0], monotone) || !get(a[1], n_numeric) || !get_channel_lists(a[2], lists)) return nullptr;
  auto map = build_monotone_map(std::span<const std::int8_t>(monotone), monotone.size());
  if (!map.ok()) return raise_nr(std::move(map).error());
  auto r = expand_monotone_map_for_cat_channels(*map, n_numeric, lists);
  return r.ok() ? monotone_dict(*r) : raise_nr(std::move(r).error());
}

inline constexpr char kExpandNamesDoc[] =
    "expand_feature_names(names, n_numeric, channel_lists)\n--\n\nOne name per axis.";
inline constexpr auto kExpandNames = signature<3>(kExpandNamesDoc);

PyObject* expand_names(PyObject*, const Args<3>& a) {
  std::vector<std::string> names;
  std::uint64_t n_numeric = 0;
  std::vector<ChannelList> lists;
  if (!get(a[0], names) || !get(a[1], n_numeric) || !get_channel_lists(a[2], lists)) return nullptr;
  auto r = expand_feature_names_for_cat_channels(std::move(names), n_numeric, lists);
  return r.ok() ? to_py(*r) : raise_nr(std::move(r).error());
}

inline constexpr char kEncodingIdsDoc[] =
    "categorical_encoding_ids_for_raw(provenance, raw)\n--\n\n"
    "The channel ids of raw in a provenance list of (raw, kind tag, encoding).";
inline constexpr auto kEncodingIds = signature<2>(kEncodingIdsDoc);

PyObject* encoding_ids(PyObject*, const Args<2>& a) {
  std::vector<std::vector<std::uint32_t>> entries;
  std::uint32_t raw = 0;
  if (!get(a[0], entries) || !get(a[1], raw)) return nullptr;
  std::vector<AxisProvenance> provenance;
  for (const auto& e : entries) {
    if (e.size() != 3 || e[1] > 2 || e[2] > 255) {
      PyErr_SetString(PyExc_ValueError, "provenance entries are (raw, kind tag, encoding)");
      return nullptr;
    }
    provenance.push_back({FeatureId{e[0]}, AxisKind{static_cast<AxisKind::Tag>(e[1]),
                                                    TsEncodingId{static_cast<std::uint8_t>(e[2])}}});
  }
  return id_list(categorical_encoding_ids_for_raw(provenance, FeatureId{raw}));
}
// ---------------------------------------------------------------------------

PyMethodDef g_methods[] = {
    method_def<kRaiseError, raise_error>(),
    method_def<kOptions, options>(),
    {"options_classic", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(options_classic)),
     METH_VARARGS | METH_KEYWORDS, "options_classic(*args, **kwargs)\n--\n\nAs options, bound from a tuple and a dict."},
    method_def<kCopyFitInputs, copy_fit_inputs>(),
    method_def<kBorrowSlices, borrow_slices>(),
    method_def<kClassCodes, class_codes>(),
    method_def<kPredictInto, predict_into>(),
    method_def<kGather, gather>(),
    method_def<kGlobalPoolWidth, global_pool_threads>(),
    method_def<kCap, cap_global_pool>(),
    method_def<kServePool, serve_pool_id>(),
    method_def<kFitPool, fit_pool_threads>(),
    method_def<kGuarded, guarded>(),
    method_def<kWorkerPid, worker_pid>(),
    method_def<kParseObjective, parse_objective>(),
    method_def<kLossChoice, loss_choice>(),
    method_def<kParseGated, parse_gated_step>(),
    method_def<kParseMode, parse_mode>(),
    method_def<kParseLeakage, parse_leakage>(),
    method_def<kParseChannels, parse_channels>(),
    method_def<kBuildMonotone, build_monotone>(),
    method_def<kParseBudget, parse_budget>(),
    method_def<kChannelIds, channel_ids>(),
    method_def<kCollect, collect_columns>(),
    method_def<kExpandMonotone, expand_monotone>(),
    method_def<kExpandNames, expand_names>(),
    method_def<kEncodingIds, encoding_ids>(),
    {nullptr, nullptr, 0, nullptr},
};

int exec_testing(PyObject* module) {
  Ref norva = Ref::steal(PyImport_ImportModule("norva._norva"));
  if (!norva || !adopt_exception_classes(norva.get())) return -1;
  return PyModule_AddFunctions(module, g_methods);
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_testing)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_norva_testing", "Test-only entry points into the norva binding layer.", 0, nullptr,
    g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace norva::py

PyMODINIT_FUNC PyInit__norva_testing(void) { return PyModuleDef_Init(&norva::py::g_module); }
