#pragma once
// Helpers the model classes share once their arguments are converted.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/explain/ref_measure.hpp"
#include "core/table_model/serve_rows.hpp"
#include "python/src/args.hpp"
#include "python/src/array_view.hpp"

namespace norva::py {

/// The row mass of `weight` and `exposure` (1-D float32 views, released on
/// every path): copied (ValueError "{} must be a C-contiguous numpy.ndarray
/// with dtype float32"), then combined as data::combined_row_mass does,
/// whose shape mismatch is raised mapped. False with the error set. Lock held.
bool combined_explain_weight(std::optional<ArrayView> weight, std::optional<ArrayView> exposure,
                             std::optional<std::vector<float>>& out);

/// The row mass a reference measure needs: combined_explain_weight for the
/// exposure marginals; no mass for every other measure, both views released
/// unread. False with the error set. Lock held.
bool measure_mass_py(const explain::RefMeasure& measure, std::optional<ArrayView> weight,
                     std::optional<ArrayView> exposure, std::optional<std::vector<float>>& out);

/// The reference measure named by the caller, the default one when `name` is
/// None. False with the error set. Lock held.
bool ref_measure_arg(const std::optional<std::string>& name, float laplace, float floor, explain::RefMeasure& out);

/// The reference measure named by the caller, or none when `name` is None.
/// False with the error set. Lock held.
bool optional_measure(const std::optional<std::string>& name, float laplace, float floor,
                      std::optional<explain::RefMeasure>& out);

/// A view of an optional row mass.
std::optional<std::span<const float>> mass_view(const std::optional<std::vector<float>>& mass);

/// The reference-measure arguments as converted: `ref_measure`, `laplace`,
/// `measure_floor`, and the row mass inputs `weight`, `exposure`.
struct MeasureArgs {
  std::optional<std::string> ref_measure;
  float laplace = 1.0f;
  float measure_floor = 0.001f;
  std::optional<ArrayView> weight, exposure;
};

/// The five arguments converted in that order. False with the error set.
/// Lock held.
bool get_measure_args(Arg ref_measure, Arg laplace, Arg measure_floor, Arg weight, Arg exposure,
                      MeasureArgs& out);

/// What joint::export_bank takes of them: the measure (optional_measure), the
/// row mass (combined_explain_weight) and the joint floor.
struct BankMeasure {
  std::optional<explain::RefMeasure> measure;
  std::optional<std::vector<float>> mass;
  float measure_floor = 0.001f;
};

/// The measure, then the mass, of `args`. False with the error set. Lock held.
bool bank_measure(MeasureArgs args, BankMeasure& out);

/// Categorical label columns as the serving methods take them.
using LabelColumnsArg = std::optional<std::vector<std::vector<std::string>>>;

/// One `cat_codes` entry as converted: its codes (still a view) and labels.
struct CodesArg {
  ArrayView codes;
  std::vector<std::string> labels;
};

/// `cat_codes`: None, or a sequence of (1-D uint32 array, sequence of str).
/// An array of numbers where the sequence or a pair belongs is refused as such
/// (TypeError "argument 'cat_codes': expected a sequence of (codes, labels)
/// pairs, got a bare {type}", or "... item {i}: expected a (codes, labels)
/// pair, got a bare {type}"). False with the error set. Lock held.
bool get_cat_codes(Arg a, std::optional<std::vector<CodesArg>>& out);

/// `cat_x` as the row-serving methods take it (get_label_columns).
using ServedLabelsArg = std::optional<std::vector<table_model::LabelColumn>>;

/// Labels or codes, never both (ValueError "pass categorical columns as cat_x
/// or as cat_codes, not both"); the codes are copied out of their arrays.
/// False with the error set. Lock held.
bool serve_cats(ServedLabelsArg cat_x, std::optional<std::vector<CodesArg>> cat_codes,
                table_model::ServeCatsInput& out);

/// `flat` (a new 1-D array, stolen) reshaped to (rows, cols); a refusal is the
/// InternalError "could not reshape {what}: {reason}". Lock held.
PyObject* reshaped(PyObject* flat, std::size_t rows, std::size_t cols, const char* what);

/// The (n_rows, k) float32 array over a row-major score buffer of n_rows x k
/// values (no copy); (0, k) for k = 0 or no scores. Lock held.
PyObject* multiclass_array2(std::vector<float> scores, std::size_t k);

/// Rows of one common width as a (rows, width) uint32 array. Lock held.
PyObject* cell_index_array(const std::vector<std::vector<std::uint32_t>>& rows);

}  // namespace norva::py
