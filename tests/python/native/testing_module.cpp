// _norva_testing: thin entry points into the binding layer (argument
// conversion, error mapping, array marshalling, pools and the fork guard,
// the gated-step option) for the Python tests. It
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

#include "core/explain/driver.hpp"
#include "core/scoring/serve_binned.hpp"
#include "core/serialize/tables_doc.hpp"
#include "core/table_model/table_model.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/model.hpp"
#include "python/src/options.hpp"
#include "python/src/pools.hpp"
#include "core/explain/ref_measure_name.hpp"
#include "python/src/serving.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {
namespace {

// ---------------------------------------------------------------------------
// C++ values as Python objects (new references, null on failure).

PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
// Narrower unsigned widths widen to unsigned long long without loss, so each becomes a Python int
// of the same value.
PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(std::uint16_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(std::uint8_t v) { return PyLong_FromUnsignedLongLong(v); }
// Goes through signed long long, so a monotone entry of -1 stays -1 rather than wrapping to 255.
PyObject* to_py(std::int8_t v) { return PyLong_FromLongLong(v); }
// Widening float to double is exact, so the Python float equals the float32 bit for bit.
PyObject* to_py(float v) { return PyFloat_FromDouble(v); }
PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
// The size is passed explicitly, so embedded NUL bytes are kept; bytes that are not valid UTF-8
// make the call fail with null.
PyObject* to_py(const std::string& v) {
  return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}
// Each element goes through the overload for T, so nested vectors such as the cat_x lists of lists
// recurse into lists of lists.
template <class T>
PyObject* to_py(const std::vector<T>& v) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& item : v) {
    Ref o = Ref::steal(to_py(static_cast<const T&>(item)));
    // On the first failure the partly built list is released with its Ref and null is returned,
    // with the failing call's exception left pending.
    if (!o || PyList_Append(list.get(), o.get()) < 0) return nullptr;
  }
  // Hands the new reference to the caller.
  return list.release();
}
template <class T>
PyObject* to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : Py_NewRef(Py_None);
}

// Builds a tuple from new references; null when any of them is null.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  // Every item is stolen before any is checked, so when one is null the others are still released
  // and none leaks.
  std::vector<Ref> refs;
  for (PyObject* p : items) refs.push_back(Ref::steal(p));
  for (const Ref& r : refs) {
    if (!r) return nullptr;
  }
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(refs.size())));
  if (!t) return nullptr;
  // PyTuple_SetItem steals its reference, which is why each Ref is released into the slot rather
  // than copied.
  for (std::size_t i = 0; i < refs.size(); ++i) PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), refs[i].release());
  return t.release();
}

// ---------------------------------------------------------------------------
// Errors

inline constexpr char kRaiseErrorDoc[] =
    "raise_error(kind, text='', invariant=0, cells=0, budget=0, on_thread=False)\n--\n\n"
    "Raises the Python error of a core error; on_thread maps it on a thread that does not hold the lock.";
// signature<N> takes its parameter names from the doc's first line; options reads them back as
// dict keys.
inline constexpr auto kRaiseError = signature<6>(kRaiseErrorDoc);

// Maps a kind name to the core error; cells and budget matter only for table_budget, and an
// invariant number past ThreeWayEqual counts as unknown.
std::optional<NrError> make_error(std::string_view kind, std::string text, std::uint8_t inv, std::uint64_t cells,
                                  std::uint64_t budget) {
  if (kind == "invalid_input") return NrError::invalid_input(std::move(text));
  if (kind == "dtype_mismatch") return NrError::dtype_mismatch(std::move(text));
  if (kind == "shape_mismatch") return NrError::shape_mismatch(std::move(text));
  if (kind == "invalid_config") return NrError::invalid_config(std::move(text));
  // The upper bound keeps the cast inside the Invariant enumerators; with inv one past
  // ThreeWayEqual the call falls through to nullopt and raises ValueError "unknown error kind
  // invariant".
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
    // Returns null at the first argument that does not convert.
    return nullptr;
  }
  std::optional<NrError> err = make_error(kind, std::move(text), inv, cells, budget);
  if (!err) {
    PyErr_Format(PyExc_ValueError, "unknown error kind %s", kind.c_str());
    return nullptr;
  }
  // Without on_thread the error is mapped and raised on this thread while it holds the interpreter
  // lock.
  if (!on_thread) return py_err(std::move(*err)).raise();
  // Filled by the worker thread; it must be set before the raise that follows the released-lock
  // block.
  std::optional<PendingError> pending;
  {
    GilRelease nogil;
    // The worker maps the error with no interpreter lock held; join makes its result visible
    // before pending is read.
    std::thread worker([&] { pending.emplace(py_err(std::move(*err))); });
    worker.join();
  }
  // Raising needs the lock, so it happens only after the GilRelease scope has ended and the lock
  // is held again.
  return std::move(*pending).raise();
}

// ---------------------------------------------------------------------------
// Argument conversion

inline constexpr char kOptionsDoc[] =
    "options(n_trees=1000, learning_rate=0.05, max_bin=254, n_bags=0, seed=0, monotone=None, reanchor=False, "
    "objective=None, cat_channels=None, cat_smooth=None, es_holdout=None, cat_x=None, sel_rows=None)\n--\n\n"
    "Converts the arguments and returns them as a dict of their converted values.";
// The names at kOptions.names are the keys of the returned dict, so they follow the parameter
// order of this doc.
inline constexpr auto kOptions = signature<13>(kOptionsDoc);

// Each local starts at the default written in the doc string; the dict reports the value after
// conversion.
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
  // Steals value first, so a converted object is released even when inserting it fails; a null
  // value makes put return false.
  auto put = [&](std::size_t i, PyObject* value) {
    Ref v = Ref::steal(value);
    // The name is a string_view, copied into a std::string to get the NUL-terminated key the C API
    // needs.
    return v && PyDict_SetItemString(out.get(), std::string(kOptions.names[i]).c_str(), v.get()) == 0;
  };
  // The && chain stops at the first failure, so later to_py calls never run and nothing is left
  // unowned.
  const bool ok = put(0, to_py(n_trees)) && put(1, to_py(learning_rate)) && put(2, to_py(max_bin)) &&
                  put(3, to_py(n_bags)) && put(4, to_py(seed)) && put(5, to_py(monotone)) &&
                  put(6, to_py(reanchor)) && put(7, to_py(objective)) && put(8, to_py(cat_channels)) &&
                  put(9, to_py(cat_smooth)) && put(10, to_py(es_holdout)) && put(11, to_py(cat_x)) && put(12, to_py(sel_rows));
  // On failure the Ref drops the partly filled dict.
  return ok ? out.release() : nullptr;
}

// The same conversions bound from an argument tuple and keyword dict, as a
// type's __new__ receives them.
PyObject* options_classic(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Shares options' conversions by binding the positional tuple and keyword dict into the same
  // Args<13> through kOptions.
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

// x must be a 2-d float32 array, y, weight and exposure 1-d float32, bag_groups 1-d uint32; the
// three optional ones may be None.
PyObject* copy_fit_inputs(PyObject*, const Args<5>& a) {
  ArrayView x, y;
  std::optional<ArrayView> weight, exposure, bag_groups;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F32, 1, y) ||
      !get_array(a[2], Dtype::F32, 1, weight) || !get_array(a[3], Dtype::F32, 1, exposure) ||
      !get_array(a[4], Dtype::U32, 1, bag_groups)) {
    return nullptr;
  }
  std::optional<std::vector<std::uint32_t>> groups;
  // groups is engaged only when bag_groups was given, which later picks between an array and None.
  if (bag_groups && !array1_to_vec_u32(std::move(*bag_groups), "bag_groups", groups.emplace())) return nullptr;
  std::vector<std::vector<float>> columns;
  if (!raw_columns_from_array(std::move(x), columns)) return nullptr;
  std::vector<float> y_vec;
  if (!array1_to_vec(std::move(y), "y", y_vec)) return nullptr;
  std::optional<std::vector<float>> w_vec, e_vec;
  if (weight && !array1_to_vec(std::move(*weight), "weight", w_vec.emplace())) return nullptr;
  if (exposure && !array1_to_vec(std::move(*exposure), "exposure", e_vec.emplace())) return nullptr;

  // One numpy array per column of x, in column order.
  Ref cols = Ref::steal(PyList_New(0));
  if (!cols) return nullptr;
  for (auto& c : columns) {
    Ref arr = Ref::steal(to_numpy(std::move(c)));
    if (!arr || PyList_Append(cols.get(), arr.get()) < 0) return nullptr;
  }
  // All five results are computed before tuple_of runs, and tuple_of owns them all, so a null
  // among them leaks none of the others.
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
  // A rank of -1 lets each array have any number of dimensions.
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
    // An empty array passes without the contiguity check; a non-empty one with strides is refused
    // with ValueError.
    if (codes->size() > 0 && !codes->contiguous()) {
      PyErr_SetString(PyExc_ValueError, "codes must be contiguous");
      return nullptr;
    }
    code_bits.resize(codes->size());
    // memcpy keeps the int64 bits unchanged in the uint64 vector, so a code of -1 is held as 2^64
    // - 1; it is skipped when empty.
    if (!code_bits.empty()) std::memcpy(code_bits.data(), codes->data(), code_bits.size() * sizeof(std::uint64_t));
  }
  // Each returned array is built from a new vector copied out of its slice; an absent input gives
  // None in its place.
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
  // Turns the float32 class numbers into uint32 codes for n_classes classes, returning null when
  // they are refused.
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
  // The values are copied into a vector first; out, when given, decides where they end up.
  return write_or_return_array1(std::move(v), std::move(out));
}

inline constexpr char kRowMassDoc[] =
    "combined_explain_weight(weight=None, exposure=None)\n--\n\nThe row mass of the two arrays, or None.";
inline constexpr auto kRowMass = signature<2>(kRowMassDoc);

PyObject* row_mass(PyObject*, const Args<2>& a) {
  std::optional<ArrayView> weight, exposure;
  if (!get_array(a[0], Dtype::F32, 1, weight) || !get_array(a[1], Dtype::F32, 1, exposure)) return nullptr;
  std::optional<std::vector<float>> mass;
  // Combines the optional weight and exposure into one mass vector, left empty when there is
  // nothing to combine, which returns None.
  if (!combined_explain_weight(std::move(weight), std::move(exposure), mass)) return nullptr;
  return array_or_none(mass);
}

inline constexpr char kMeasureMassDoc[] =
    "measure_mass(ref_measure, weight=None, exposure=None)\n--\n\nThe row mass the named measure needs, or None.";
inline constexpr auto kMeasureMass = signature<3>(kMeasureMassDoc);

PyObject* measure_mass(PyObject*, const Args<3>& a) {
  std::optional<std::string> name;
  std::optional<ArrayView> weight, exposure;
  if (!get(a[0], name) || !get_array(a[1], Dtype::F32, 1, weight) || !get_array(a[2], Dtype::F32, 1, exposure)) {
    return nullptr;
  }
  // The view points into name, which lives to the end of the function, so it stays valid for the
  // parse.
  const std::optional<std::string_view> view = name ? std::optional<std::string_view>(*name) : std::nullopt;
  Result<explain::RefMeasure> measure = explain::parse_ref_measure(view, 1.0f, 0.001f);
  // A core error from the parse is turned into its Python exception.
  if (!measure.ok()) return raise_nr(std::move(measure).error());
  std::optional<std::vector<float>> mass;
  if (!measure_mass_py(*measure, std::move(weight), std::move(exposure), mass)) return nullptr;
  return array_or_none(mass);
}

// ---------------------------------------------------------------------------
// Pools and the fork guard

// Runs parallel work in the current arena and reports (arena width, distinct
// threads that ran it). Each task waits until every thread of the arena has
// picked one up (or a deadline passes), so the count shows the real width.
Result<std::pair<int, std::size_t>> count_threads() {
  // The width is the arena's concurrency limit, so inside a capped arena it reports the cap.
  const int width = tbb::this_task_arena::max_concurrency();
  std::mutex mu;
  std::set<std::thread::id> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // 64 tasks per thread with grain 1 and simple_partitioner split the range into single-item
  // chunks, so every worker has chunks to pick up.
  tbb::parallel_for(
      tbb::blocked_range<int>(0, 64 * width, 1),
      [&](const tbb::blocked_range<int>&) {
        {
          std::lock_guard<std::mutex> lock(mu);
          seen.insert(std::this_thread::get_id());
        }
        // Polls every 200 microseconds until width distinct threads are seen; the deadline is one
        // shared instant, so when fewer threads join, the whole run ends after about five seconds,
        // not five per chunk.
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
  // parallel_for has returned and every task is done, so seen is read here without the mutex.
  return std::pair<int, std::size_t>(width, seen.size());
}

// Runs `place(count_threads)` with the lock released and returns its
// (width, threads) as a tuple.
template <class Place>
PyObject* threads_where(Place place) {
  // Starts as an internal error so r holds a value before place runs; place's result replaces it.
  Result<std::pair<int, std::size_t>> r = NrError::internal("not run");
  {
    // The lock is released while the tasks wait, so the Python thread does not hold it through the
    // wait.
    GilRelease nogil;
    r = place(count_threads);
  }
  // Raised only after the lock is held again.
  if (!r.ok()) return raise_nr(std::move(r).error());
  return tuple_of({PyLong_FromLong(r->first), PyLong_FromSize_t(r->second)});
}

inline constexpr char kGlobalPoolWidthDoc[] =
    "global_pool_threads()\n--\n\nRuns work on the calling thread inside the global pool: (width, threads).";
inline constexpr auto kGlobalPoolWidth = signature<0>(kGlobalPoolWidthDoc);

PyObject* global_pool_threads(PyObject*, const Args<0>&) {
  // job is count_threads, run on the calling thread inside the global pool.
  return threads_where([](auto job) { return pools::run_in_global_pool(job); });
}

inline constexpr char kCapDoc[] = "cap_global_pool(n)\n--\n\nAsks the once-only global pool cap.";
inline constexpr auto kCap = signature<1>(kCapDoc);

PyObject* cap_global_pool(PyObject*, const Args<1>& a) {
  std::uint64_t n = 0;
  if (!get(a[0], n)) return nullptr;
  // Nothing is returned for the request, so the Python caller sees None.
  pools::cap_global_pool_once(n);
  Py_RETURN_NONE;
}

inline constexpr char kServePoolDoc[] = "serve_pool_id(n)\n--\n\nThe identity and width of the serve pool of n threads.";
inline constexpr auto kServePool = signature<1>(kServePoolDoc);

PyObject* serve_pool_id(PyObject*, const Args<1>& a) {
  std::uint64_t n = 0;
  if (!get(a[0], n)) return nullptr;
  // serve_pool gives a shared handle to the pool for n threads; an error comes back as a core
  // error.
  auto pool = pools::serve_pool(n);
  if (!pool.ok()) return raise_nr(std::move(pool).error());
  // The pool's address serves as its identity, so two calls can be compared for sharing the same
  // pool.
  return tuple_of({PyLong_FromVoidPtr(pool->get()), PyLong_FromLong((*pool)->max_concurrency())});
}

inline constexpr char kFitPoolDoc[] =
    "fit_pool_threads(n_jobs=None, fit_pool_width=None)\n--\n\nRuns work where a fit would: (width, threads).";
inline constexpr auto kFitPool = signature<2>(kFitPoolDoc);

PyObject* fit_pool_threads(PyObject*, const Args<2>& a) {
  std::optional<std::uint64_t> n_jobs, width;
  if (!get(a[0], n_jobs) || !get(a[1], width)) return nullptr;
  // Both limits stay optional, so None reaches run_fit_pool as an absent value.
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
// The gated-step option (the one option parsed from the Python object)

inline constexpr char kParseGatedDoc[] =
    "parse_gated_step(value=None)\n--\n\n"
    "max_delta_step_gated as (kind, collapse_threshold, capped_step); the pair is None unless explicit.";
inline constexpr auto kParseGated = signature<1>(kParseGatedDoc);

PyObject* parse_gated_step(PyObject*, const Args<1>& a) {
  engine::GatedStepPolicy policy;
  // Parsed from the raw Python object, not through get.
  if (!parse_gated_step_policy(a[0].obj, policy)) return nullptr;
  // The threshold and step are reported only for the Explicit kind; for any other kind both are
  // None.
  const bool expl = policy.kind == engine::GatedStepPolicy::Kind::Explicit;
  // The kind comes back as the number of its enumerator.
  return tuple_of({to_py(static_cast<std::uint32_t>(policy.kind)),
                   expl ? to_py(policy.step.collapse_threshold) : Py_NewRef(Py_None),
                   expl ? to_py(policy.step.capped_step) : Py_NewRef(Py_None)});
}

// ---------------------------------------------------------------------------

inline constexpr char kTablesDocumentDoc[] =
    "tables_document(model, x, cat_x=None, overflow=None, verify=True)\n--\n\n"
    "The binary tables document of a _Model with its full bank explained on x (with or without\n"
    "the explanation's exhaustive checks; the bank is the same).";
inline constexpr auto kTablesDocument = signature<5>(kTablesDocumentDoc);

PyObject* tables_document(PyObject*, const Args<5>& a) {
  // If the import fails, norva is null, the attribute lookup is skipped and null returns with the
  // import error pending.
  Ref norva = Ref::steal(PyImport_ImportModule("norva._norva"));
  Ref model_class = Ref::steal(norva ? PyObject_GetAttrString(norva.get(), "_Model") : nullptr);
  if (!model_class) return nullptr;
  // PyObject_IsInstance gives -1 on error, 0 for a non-instance, and model_of is reached only for
  // a _Model.
  const int is_model = PyObject_IsInstance(a[0].obj, model_class.get());
  if (is_model < 0) return nullptr;
  if (is_model == 0) {
    PyErr_SetString(PyExc_TypeError, "argument 'model': expected a _Model");
    return nullptr;
  }
  ArrayView x;
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  std::optional<std::string> overflow;
  bool verify = true;
  if (!get_array(a[1], Dtype::F32, 2, x) || !get(a[2], cat_x) || !get(a[3], overflow) || !get(a[4], verify)) {
    return nullptr;
  }
  std::vector<std::vector<float>> columns;
  // The columns are copied out of x while the lock is still held.
  if (!raw_columns_from_array(std::move(x), columns)) return nullptr;
  // The shared pointer keeps the model alive while the lock is released below.
  const std::shared_ptr<const engine::Model> model = model_of(a[0].obj);
  Result<std::vector<std::uint8_t>> doc = NrError::internal("not run");
  {
    GilRelease nogil;
    // An immediately called lambda, so each NR_ASSIGN_OR_RETURN can leave early with its error as
    // doc's value.
    doc = [&]() -> Result<std::vector<std::uint8_t>> {
      // overflow, when given, sets the table cell budget; when absent the parse gets nullopt.
      NR_ASSIGN_OR_RETURN(const explain::TableCellBudget budget,
                          explain::parse_table_budget(overflow ? std::optional<std::string_view>(*overflow)
                                                               : std::nullopt));
      // Bins x, and cat_x when given, the way the model serves rows.
      NR_ASSIGN_OR_RETURN(const data::BinnedMatrix rows,
                          scoring::serve_binned_for_model(*model, columns, cat_x ? &*cat_x : nullptr));
      // The bank uses product marginals as its reference measure, together with the budget and
      // verify flag.
      NR_ASSIGN_OR_RETURN(explain::TableBank bank,
                          explain::explain_bank_with_mass(*model, rows, explain::RefMeasure::product_marginals(1.0f),
                                                          budget, verify, std::nullopt));
      // The bank is moved into the table model, which is then written as the binary tables
      // document.
      const table_model::TableModel tables = table_model::TableModel::from_model_and_bank(*model, std::move(bank));
      return serialize::encode_tables(tables);
    }();
  }
  // Raised only once the lock is held again.
  if (!doc.ok()) return raise_nr(std::move(doc).error());
  // The document's bytes are copied into a new Python bytes object.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(doc->data()), static_cast<Py_ssize_t>(doc->size()));
}

// The null entry ends the table; options_classic is cast through a plain function pointer because
// its three-argument form takes METH_VARARGS | METH_KEYWORDS.
PyMethodDef g_methods[] = {
    method_def<kRaiseError, raise_error>(),
    method_def<kOptions, options>(),
    {"options_classic", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(options_classic)),
     METH_VARARGS | METH_KEYWORDS, "options_classic(*args, **kwargs)\n--\n\nAs options, bound from a tuple and a dict."},
    method_def<kCopyFitInputs, copy_fit_inputs>(),
    method_def<kBorrowSlices, borrow_slices>(),
    method_def<kClassCodes, class_codes>(),
    method_def<kPredictInto, predict_into>(),
    method_def<kRowMass, row_mass>(),
    method_def<kMeasureMass, measure_mass>(),
    method_def<kGlobalPoolWidth, global_pool_threads>(),
    method_def<kCap, cap_global_pool>(),
    method_def<kServePool, serve_pool_id>(),
    method_def<kFitPool, fit_pool_threads>(),
    method_def<kGuarded, guarded>(),
    method_def<kWorkerPid, worker_pid>(),
    method_def<kParseGated, parse_gated_step>(),
    method_def<kTablesDocument, tables_document>(),
    {nullptr, nullptr, 0, nullptr},
};

// Runs when the module is executed; -1 reports failure, leaving the import or adoption error
// pending.
int exec_testing(PyObject* module) {
  Ref norva = Ref::steal(PyImport_ImportModule("norva._norva"));
  // Adopting the classes before the functions are added means every entry point raises
  // norva._norva's classes from its first call.
  if (!norva || !adopt_exception_classes(norva.get())) return -1;
  return PyModule_AddFunctions(module, g_methods);
}

// A Py_mod_exec slot gives multi-phase initialisation, so exec_testing runs on the created module
// object.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_testing)},
    {0, nullptr},
};

// A state size of 0 means the module keeps no per-module state.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_norva_testing", "Test-only entry points into the norva binding layer.", 0, nullptr,
    g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace norva::py

// PyModuleDef_Init returns the definition itself; Python then creates the module and runs the exec
// slot.
PyMODINIT_FUNC PyInit__norva_testing(void) { return PyModuleDef_Init(&norva::py::g_module); }
