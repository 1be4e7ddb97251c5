// `_TableModel.band`: the rows and the caller's per-row quantities are
// copied with the lock held; binning, banding, validation and the report run
// released, on a pool of exactly n_jobs threads built for the call (the
// global pool without n_jobs).

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/banding/band_model.hpp"
#include "core/serialize/banding_report_write.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"
#include "python/src/errors.hpp"
#include "python/src/marshal.hpp"
#include "python/src/pools.hpp"
#include "python/src/py_values.hpp"
#include "python/src/table_model.hpp"

namespace norva::py {

namespace {

using table_model::TableModel;

inline constexpr char kBandDoc[] =
    "band($self, x, h, mass, target, sigma, tolerance=0.75, cat_x=None, max_select_rows=60000, pseudo_rows=20000, "
    "seed=0, n_jobs=None, mse_cap=...)\n--\n\n"
    "Band every interaction table of this deployed model (see `norva_core::banding`): each\n"
    "becomes a small product grid of bands with the change to predictions held within\n"
    "`(tolerance \xc2\xb7 sigma)\xc2\xb2` (cross-fitted, curvature-weighted mean squared move on the training\n"
    "rows). `x`/`cat_x` are the TRAINING design; `h` the loss curvature per row at this\n"
    "model's score, `mass` the effective row mass (`w \xc2\xb7 exposure`), `target` this model's raw\n"
    "score per row, `sigma` the soup's bag noise. Returns `(banded model, report_json)`.";
inline constexpr auto kBand = signature<12>(kBandDoc);

// A contiguous copy of a 1-D float64 argument.
bool f64_copy(ArrayView v, std::string_view name, std::vector<double>& out) {
  // f64_slice either yields a float64 view or sets the Python error. Copying the view gives the
  // banding its own values, so it can read them after the lock is released without touching the
  // caller's array.
  std::span<const double> view;
  if (!f64_slice(v, name, view)) return false;
  out.assign(view.begin(), view.end());
  return true;
}

// The result of the released section. It is turned into Python objects only after the lock is
// back.
struct Banded {
  std::shared_ptr<const TableModel> model;
  std::string report;
};

// The work runs in a fixed order: parse all twelve arguments, copy the rows, run the banding and
// its report with the lock released, then wrap the banded model and the report text into a
// 2-tuple.
PyObject* band(PyObject* self, const Args<12>& a) {
  ArrayView x, h_arr, mass_arr, target_arr;
  double sigma = 0.0;
  // Starts at infinity, meaning no cap; this is the value passed on unless get overwrites it.
  double mse_cap = std::numeric_limits<double>::infinity();
  std::optional<std::vector<std::vector<std::string>>> cat_x;
  std::optional<std::uint64_t> n_jobs;
  banding::BandConfig config;
  // The twelve arguments are read by position in docstring order, with a[0] being x and a[11]
  // being mse_cap. The first failing read returns null, with its error left set.
  if (!get_array(a[0], Dtype::F32, 2, x) || !get_array(a[1], Dtype::F64, 1, h_arr) ||
      !get_array(a[2], Dtype::F64, 1, mass_arr) || !get_array(a[3], Dtype::F64, 1, target_arr) ||
      !get(a[4], sigma) || !get(a[5], config.tolerance) || !get(a[6], cat_x) || !get(a[7], config.max_select_rows) ||
      !get(a[8], config.pseudo_rows) || !get(a[9], config.seed) || !get(a[10], n_jobs) || !get(a[11], mse_cap)) {
    return nullptr;
  }
  std::vector<std::vector<float>> columns;
  std::vector<double> h, mass, target;
  if (!raw_columns_from_array(std::move(x), columns) || !f64_copy(std::move(h_arr), "h", h) ||
      !f64_copy(std::move(mass_arr), "mass", mass) || !f64_copy(std::move(target_arr), "target", target)) {
    return nullptr;
  }
  // Copying the shared handle keeps the core model alive for the whole released section,
  // independent of self.
  std::shared_ptr<const TableModel> model = table_model_of(self).model;

  // r needs a value before the block; the pool call below always replaces it.
  Result<Banded> r = NrError::internal("banding did not run");
  {
    GilRelease nogil;
    // With n_jobs given, the banding and its report run on a pool of that many threads built for
    // this call; without it, they run on the global pool.
    r = pools::run_call_pool(n_jobs, [&]() -> Result<Banded> {
      const banding::ModelBandInputs rows{h, mass, target, sigma, mse_cap};
      NR_ASSIGN_OR_RETURN(banding::BandedModel banded,
                          banding::band_table_model(*model, columns, cat_x ? &*cat_x : nullptr, rows, config));
      NR_ASSIGN_OR_RETURN(std::string report, serialize::banding_report_json(banded.report));
      return Banded{std::make_shared<const TableModel>(std::move(banded.model)), std::move(report)};
    });
    // Frees the column copy while the lock is still released; nothing reads it once the pool call
    // has returned.
    columns.clear();
  }
  if (!r.ok()) return raise_nr(std::move(r).error());
  // Ref::steal takes ownership of each new reference. A null from either call is checked below,
  // and its Python error is already set.
  Ref wrapped = Ref::steal(wrap_table_model(std::move(r->model)));
  Ref text = Ref::steal(py_str(r->report));
  if (!wrapped || !text) return nullptr;
  // PyTuple_Pack adds its own references; the two Refs drop theirs on return.
  return PyTuple_Pack(2, wrapped.get(), text.get());
}

}  // namespace

PyMethodDef table_model_band_def() { return method_def<kBand, band>(); }

}  // namespace norva::py
