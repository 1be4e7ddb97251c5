// The replicates behind an outer-bag soup, and their out-of-bag evidence:
// `_Model.bag_bank_jsons`, `bag_raw_scores`, `bag_score_variance` and
// `bag_oob_group_raw`. The per-bag work is the pruning module's; these
// bodies convert, release the lock, make one core call and convert back.
//
//   lock held   convert the arguments -> x into columns -> supports into
//               feature sets -> reference measure -> row mass (exposure
//               marginals only)
//   released    bag_bank_jsons:  bin on the calling thread -> n_jobs 0? ->
//                                a pool for this call -> per-bag banks
//               the others:      n_jobs 0? -> fork check -> serve pool ->
//                                bin -> bag scores / spread / evidence
//   lock held   build the result arrays (or the JSON texts)
//
// The bag data lives only on a model fitted in this process; a loaded model
// or a single fit is refused by the core with the method's own message.
// bag_oob_group_raw matches membership to the rows of x by position: x must
// be the fit design itself, and only its row count can be checked.

#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/explain/feature_set.hpp"
#include "core/prune/bag_bank.hpp"
#include "core/prune/bag_oob.hpp"
#include "core/scoring/serve_binned.hpp"
#include "core/serialize/json_write_tables.hpp"
#include "core/util/checked.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/model.hpp"
#include "python/src/model_bags.hpp"
#include "python/src/pools.hpp"
#include "python/src/py_values.hpp"
#include "python/src/serving.hpp"

namespace norva::py {
namespace {

using Labels = std::optional<std::vector<std::vector<std::string>>>;
using Support = std::vector<std::uint32_t>;
using FeatureSets = std::vector<explain::FeatureSet>;

// What every method needs once the lock is released.
struct BagRequest {
  // Set last by prepare, after every conversion has succeeded.
  std::shared_ptr<const engine::Model> model;
  std::vector<std::vector<float>> columns;
  Labels cat_x;
  explain::RefMeasure measure;
  // Filled by measure_mass_py from the weight and exposure arrays; nullopt when it gives no mass.
  std::optional<std::vector<float>> mass;
  std::optional<std::uint64_t> n_jobs;

  // The span points into the owned `mass`, so it is valid only while this request lives; it is
  // used only inside the jobs.
  std::optional<std::span<const float>> mass_view() const {
    if (!mass) return std::nullopt;
    return std::span<const float>(*mass);
  }
  // cat_x is passed as a pointer to the labels, or as null when none were given.
  Result<data::BinnedMatrix> bin() const {
    return scoring::serve_binned_for_model(*model, columns, cat_x ? &*cat_x : nullptr);
  }
};

// Consumes the supports: each list of raw feature ids is moved into one feature set, keeping the
// input order.
FeatureSets feature_sets(std::vector<Support> supports) {
  FeatureSets out;
  out.reserve(supports.size());
  for (Support& ids : supports) out.push_back(explain::feature_set_from_raw_ids(std::move(ids)));
  return out;
}

// x into columns, then the measure and its mass, lock held. False with the
// Python error set.
bool prepare(PyObject* self, ArrayView x, Labels cat_x, MeasureArgs m, std::optional<std::uint64_t> n_jobs,
             BagRequest& req) {
  // Each step raises its own Python error and returns false at once, leaving `req` partly filled;
  // every caller then drops it.
  if (!raw_columns_from_array(std::move(x), req.columns)) return false;
  req.cat_x = std::move(cat_x);
  req.n_jobs = n_jobs;
  if (!ref_measure_arg(m.ref_measure, m.laplace, m.measure_floor, req.measure)) return false;
  if (!measure_mass_py(req.measure, std::move(m.weight), std::move(m.exposure), req.mass)) return false;
  req.model = model_of(self);
  return true;
}

// Runs `job(request)` with the lock released under the serving convention
// (n_jobs 0 refused, fork check, serve pool); the owned inputs and the
// model handle are dropped before the lock is taken back.
template <class T, class Job>
Result<T> run_serving(BagRequest req, Job job) {
  // Starts as an internal error, so r holds a value until the run_guarded result replaces it.
  Result<T> r = NrError::internal("bag work did not run");
  {
    GilRelease nogil;
    std::optional<std::size_t> n_jobs;
    // Converted to the size type that run_guarded takes; per the serving convention it refuses 0
    // and chooses the pool.
    if (req.n_jobs) n_jobs = static_cast<std::size_t>(*req.n_jobs);
    r = pools::run_guarded(n_jobs, [&]() -> Result<T> { return job(req); });
    // `req` is owned here by value. Resetting it inside the released scope frees the columns, the
    // mass and the model handle before the lock is taken back.
    req = BagRequest{};
  }
  return r;
}

// Every row of the binned design, in order.
Result<std::vector<std::uint32_t>> every_row(const data::BinnedMatrix& rows) {
  // try_alloc turns an allocation failure into an error result, and iota numbers the rows from 0;
  // three rows give [0, 1, 2].
  NR_ASSIGN_OR_RETURN(std::vector<std::uint32_t> all, util::try_alloc<std::uint32_t>(rows.n_rows, "row list"));
  std::iota(all.begin(), all.end(), 0u);
  return all;
}

// A new float64 array of shape (n_rows, n_cols) from row-major values.
PyObject* matrix_f64(std::vector<double> flat, std::size_t n_rows, std::size_t n_cols) {
  // `flat` must hold n_rows * n_cols values. to_numpy takes the buffer without a copy, and reshape
  // returns the shaped array.
  Ref array = Ref::steal(to_numpy(std::move(flat)));
  if (!array) return nullptr;
  return PyObject_CallMethod(array.get(), "reshape", "(nn)", static_cast<Py_ssize_t>(n_rows),
                             static_cast<Py_ssize_t>(n_cols));
}

// Concatenates equal-length vectors row by row; the vectors are consumed.
// An allocation failure raises InternalError "{what}: {reason}".
bool flatten(std::vector<std::vector<double>>& rows, std::size_t n_cols, const char* what, std::vector<double>& out) {
  try {
    // A single reservation for the whole result. A failure here is caught as std::exception, which
    // covers both bad_alloc and length_error.
    out.reserve(rows.size() * n_cols);
  } catch (const std::exception& e) {
    PendingError(ExcClass::InternalError, std::string(what) + ": " + e.what()).raise();
    return false;
  }
  // Each row is freed right after it is copied, so the input and the flat copy never coexist in
  // full. With n_cols values per row, the inserts stay within the reservation.
  for (std::vector<double>& row : rows) {
    out.insert(out.end(), row.begin(), row.end());
    row = {};
  }
  return true;
}

// ---------------------------------------------------------------------------
// bag_bank_jsons

inline constexpr char kBagBankJsonsDoc[] =
    "bag_bank_jsons($self, x, keep, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, n_jobs=None, "
    "weight=None, exposure=None)\n--\n\n"
    "Per bag of an outer-bag soup, in bag order, the bag's purified table bank restricted to `keep`, as compact "
    "JSON text. Needs the bag partition of a fit made in this process; a loaded model or a single fit is "
    "refused.";
inline constexpr auto kBagBankJsons = signature<9>(kBagBankJsonsDoc);

PyObject* bag_bank_jsons(PyObject* self, const Args<9>& a) {
  ArrayView x;
  std::vector<Support> keep;
  MeasureArgs m;
  Labels cat_x;
  std::optional<std::uint64_t> n_jobs;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get(a[1], keep) || !get(a[2], m.ref_measure) || !get(a[3], m.laplace) ||
      !get(a[4], m.measure_floor) || !get(a[5], cat_x) || !get(a[6], n_jobs) ||
      !get_array(a[7], Dtype::F32, 1, m.weight) || !get_array(a[8], Dtype::F32, 1, m.exposure)) {
    return nullptr;
  }
  // `keep` is converted with the lock held, and it is shared by all bags.
  const FeatureSets kept = feature_sets(std::move(keep));
  BagRequest req;
  if (!prepare(self, std::move(x), std::move(cat_x), std::move(m), n_jobs, req)) return nullptr;

  Result<std::vector<explain::TableBank>> banks = NrError::internal("bag work did not run");
  {
    GilRelease nogil;
    // The lambda is invoked at once, so NR_ASSIGN_OR_RETURN can return early straight into
    // `banks`.
    banks = [&]() -> Result<std::vector<explain::TableBank>> {
      // The rows are binned before n_jobs is looked at, so a design that
      // cannot be binned is reported first.
      NR_ASSIGN_OR_RETURN(const data::BinnedMatrix rows, pools::run_in_global_pool([&] { return req.bin(); }));
      auto job = [&]() -> Result<std::vector<explain::TableBank>> {
        return prune::bag_banks_for_keepset(*req.model, rows, req.measure, req.mass_view(), kept);
      };
      // With no n_jobs the banks run in the global pool, and 0 is refused. Any other value builds
      // a pool of that size for this call alone; the pool is destroyed when the lambda returns.
      if (!req.n_jobs) return pools::run_in_global_pool(job);
      if (*req.n_jobs == 0) return NrError::invalid_config("n_jobs must be >= 1 when set");
      NR_ASSIGN_OR_RETURN(std::unique_ptr<tbb::task_arena> pool,
                          pools::build_pool(static_cast<std::size_t>(*req.n_jobs)));
      return pools::detail::run_in(*pool, job);
    }();
    // Frees the owned inputs and the model handle before the lock is taken back.
    req = BagRequest{};
  }
  if (!banks.ok()) return raise_nr(std::move(banks).error());

  // The list is grown by appending, and on any failure its Ref releases the partial list.
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const explain::TableBank& bank : *banks) {
    // Each bank is serialized in bag order. A failure stops the loop and becomes a serialization
    // error that quotes the core message.
    Result<std::string> text = serialize::encode_bank_json_compact(bank);
    if (!text.ok()) {
      return raise_nr(NrError::serialization("could not serialize per-bag bank: " + text.error().message()));
    }
    Ref item = Ref::steal(py_str(*text));
    // PyList_Append does not steal its argument, so the item's Ref still drops its own reference.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// ---------------------------------------------------------------------------
// bag_score_variance

inline constexpr char kBagScoreVarianceDoc[] =
    "bag_score_variance($self, x, keep=None, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, "
    "n_jobs=None, weight=None, exposure=None)\n--\n\n"
    "Per row of `x`, the sample variance (divisor B - 1) of the B bags' raw bank scores, with the bank cut to "
    "`keep` when given; returns (variances, B). The variance of the soup's mean is this divided by B.";
inline constexpr auto kBagScoreVariance = signature<9>(kBagScoreVarianceDoc);

PyObject* bag_score_variance(PyObject* self, const Args<9>& a) {
  ArrayView x;
  std::optional<std::vector<Support>> keep;
  MeasureArgs m;
  Labels cat_x;
  std::optional<std::uint64_t> n_jobs;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get(a[1], keep) || !get(a[2], m.ref_measure) || !get(a[3], m.laplace) ||
      !get(a[4], m.measure_floor) || !get(a[5], cat_x) || !get(a[6], n_jobs) ||
      !get_array(a[7], Dtype::F32, 1, m.weight) || !get_array(a[8], Dtype::F32, 1, m.exposure)) {
    return nullptr;
  }
  // With no `keep`, no feature sets are passed, and the core uses the bank without a cut.
  std::optional<FeatureSets> kept;
  if (keep) kept = feature_sets(std::move(*keep));
  BagRequest req;
  if (!prepare(self, std::move(x), std::move(cat_x), std::move(m), n_jobs, req)) return nullptr;
  // Read before `req` is moved away; 0 when the model carries no bag partition.
  const std::size_t n_bags = req.model->bag_partition ? req.model->bag_partition->size() : 0;
  Result<std::vector<double>> spread = run_serving<std::vector<double>>(
      std::move(req), [&](const BagRequest& r) -> Result<std::vector<double>> {
        NR_ASSIGN_OR_RETURN(const data::BinnedMatrix rows, r.bin());
        // Scores every row of x, so the variance array has one entry per row.
        NR_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> all, every_row(rows));
        std::optional<std::span<const explain::FeatureSet>> keep_view;
        // The span points at `kept` in this frame, which outlives the job.
        if (kept) keep_view = std::span<const explain::FeatureSet>(*kept);
        return prune::bag_score_variance_for_rows(*r.model, rows, r.measure, r.mass_view(), keep_view, all);
      });
  if (!spread.ok()) return raise_nr(std::move(spread).error());
  Ref values = Ref::steal(to_numpy(std::move(*spread)));
  if (!values) return nullptr;
  Ref count = Ref::steal(PyLong_FromSize_t(n_bags));
  if (!count) return nullptr;
  // PyTuple_Pack adds its own references, and the two Refs release theirs on return.
  return PyTuple_Pack(2, values.get(), count.get());
}

// ---------------------------------------------------------------------------
// bag_raw_scores

inline constexpr char kBagRawScoresDoc[] =
    "bag_raw_scores($self, x, keep=None, rows=None, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, "
    "n_jobs=None, weight=None, exposure=None)\n--\n\n"
    "Every bag's raw (link-scale) bank score at the listed rows of `x` (all rows when `rows` is None), with the "
    "bank cut to `keep` when given: a float64 array of shape (B, len(rows)), row b holding bag b.";
inline constexpr auto kBagRawScores = signature<10>(kBagRawScoresDoc);

PyObject* bag_raw_scores(PyObject* self, const Args<10>& a) {
  ArrayView x;
  std::optional<std::vector<Support>> keep;
  std::optional<std::vector<std::uint32_t>> rows;
  MeasureArgs m;
  Labels cat_x;
  std::optional<std::uint64_t> n_jobs;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get(a[1], keep) || !get(a[2], rows) || !get(a[3], m.ref_measure) ||
      !get(a[4], m.laplace) || !get(a[5], m.measure_floor) || !get(a[6], cat_x) || !get(a[7], n_jobs) ||
      !get_array(a[8], Dtype::F32, 1, m.weight) || !get_array(a[9], Dtype::F32, 1, m.exposure)) {
    return nullptr;
  }
  std::optional<FeatureSets> kept;
  if (keep) kept = feature_sets(std::move(*keep));
  BagRequest req;
  if (!prepare(self, std::move(x), std::move(cat_x), std::move(m), n_jobs, req)) return nullptr;
  // Set inside the job and read after run_serving returns; it is len(rows), or every row of x when
  // `rows` is None.
  std::size_t n_cols = 0;
  Result<std::vector<std::vector<double>>> scores = run_serving<std::vector<std::vector<double>>>(
      std::move(req), [&](const BagRequest& r) -> Result<std::vector<std::vector<double>>> {
        NR_ASSIGN_OR_RETURN(const data::BinnedMatrix design, r.bin());
        std::vector<std::uint32_t> listed;
        if (rows) {
          // The listed rows are moved into the job, which runs once, so `rows` is not needed
          // afterwards.
          listed = std::move(*rows);
        } else {
          NR_ASSIGN_OR_RETURN(listed, every_row(design));
        }
        n_cols = listed.size();
        std::optional<std::span<const explain::FeatureSet>> keep_view;
        if (kept) keep_view = std::span<const explain::FeatureSet>(*kept);
        return prune::bag_raw_scores_for_rows(*r.model, design, r.measure, r.mass_view(), keep_view, listed);
      });
  if (!scores.ok()) return raise_nr(std::move(scores).error());
  // One inner vector per bag, each of length n_cols.
  const std::size_t n_bags = scores->size();
  std::vector<double> flat;
  if (!flatten(*scores, n_cols, "could not allocate bag score array", flat)) return nullptr;
  // For example, 3 bags and 2 listed rows give 6 values, reshaped to (3, 2) with bag b in row b.
  return matrix_f64(std::move(flat), n_bags, n_cols);
}

// ---------------------------------------------------------------------------
// bag_oob_group_raw

inline constexpr char kBagOobGroupRawDoc[] =
    "bag_oob_group_raw($self, x, groups, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, "
    "n_jobs=None, weight=None, exposure=None, with_full=True)\n--\n\n"
    "Out-of-bag evidence of an outer-bag soup on its fit design `x` (the fit rows in fit order: membership is "
    "matched by position, and only the row count is checked). Returns (full_sum, f0_sum, group_sums, counts): "
    "per row, sums over the bags that never trained on it of the full bank score, the bank intercept and each "
    "group's table score, and the number of those bags. `full_sum` is zero when `with_full` is false.";
inline constexpr auto kBagOobGroupRaw = signature<10>(kBagOobGroupRawDoc);

PyObject* bag_oob_group_raw(PyObject* self, const Args<10>& a) {
  ArrayView x;
  std::vector<std::vector<Support>> groups;
  MeasureArgs m;
  Labels cat_x;
  std::optional<std::uint64_t> n_jobs;
  bool with_full = true;
  if (!get_array(a[0], Dtype::F32, 2, x) || !get(a[1], groups) || !get(a[2], m.ref_measure) ||
      !get(a[3], m.laplace) || !get(a[4], m.measure_floor) || !get(a[5], cat_x) || !get(a[6], n_jobs) ||
      !get_array(a[7], Dtype::F32, 1, m.weight) || !get_array(a[8], Dtype::F32, 1, m.exposure) ||
      !get(a[9], with_full)) {
    return nullptr;
  }
  std::vector<FeatureSets> group_sets;
  group_sets.reserve(groups.size());
  // One list of feature sets per group, in the given group order; `group_sets` stays in this frame
  // for the job to read.
  for (std::vector<Support>& group : groups) group_sets.push_back(feature_sets(std::move(group)));
  BagRequest req;
  if (!prepare(self, std::move(x), std::move(cat_x), std::move(m), n_jobs, req)) return nullptr;
  Result<prune::BagOobGroupSums> sums = run_serving<prune::BagOobGroupSums>(
      std::move(req), [&](const BagRequest& r) -> Result<prune::BagOobGroupSums> {
        NR_ASSIGN_OR_RETURN(const data::BinnedMatrix design, r.bin());
        return prune::bag_oob_group_sums_with(*r.model, design, r.measure, r.mass_view(), group_sets, with_full);
      });
  if (!sums.ok()) return raise_nr(std::move(sums).error());

  // The group count comes from the core's per-group vectors, and the row count from the per-row
  // counts.
  const std::size_t n_groups = sums->group_sums.size();
  const std::size_t n_rows = sums->counts.size();
  std::vector<double> flat;
  // Each group's n_rows sums become one row, giving row-major (n_groups, n_rows) data.
  if (!flatten(sums->group_sums, n_rows, "could not allocate group-sum array", flat)) return nullptr;
  Ref full = Ref::steal(to_numpy(std::move(sums->full_sum)));
  if (!full) return nullptr;
  Ref f0 = Ref::steal(to_numpy(std::move(sums->f0_sum)));
  if (!f0) return nullptr;
  // No groups: shape (0, 0), whatever the row count.
  Ref group_array = Ref::steal(matrix_f64(std::move(flat), n_groups, n_groups == 0 ? 0 : n_rows));
  if (!group_array) return nullptr;
  Ref counts = Ref::steal(to_numpy(std::move(sums->counts)));
  if (!counts) return nullptr;
  // The four arrays are packed in the documented order; the tuple holds its own references.
  return PyTuple_Pack(4, full.get(), f0.get(), group_array.get(), counts.get());
}

}  // namespace

// The method entries that g_methods in model.cpp lists.
PyMethodDef model_bag_bank_jsons_def() { return method_def<kBagBankJsons, bag_bank_jsons>(); }
PyMethodDef model_bag_score_variance_def() { return method_def<kBagScoreVariance, bag_score_variance>(); }
PyMethodDef model_bag_raw_scores_def() { return method_def<kBagRawScores, bag_raw_scores>(); }
PyMethodDef model_bag_oob_group_raw_def() { return method_def<kBagOobGroupRaw, bag_oob_group_raw>(); }

}  // namespace norva::py
