#pragma once
// Banding every class bank of a K-class table model, each under its own
// budget: the noise of that class's bagged fit (how far the outer bags
// disagree about the class logit) and an equal share of a cap on the rise of
// the training multinomial deviance.
//
//   p(k, i)   softmax of the table model's logits s(k, i)
//   h(k, i) = (1 - p) × (w × p)                 curvature of class k
//   D       = Σ -2 w ln max(p(y_i, i), 1e-15)    base deviance
//   B       = deviance_cap × max(D / W, 0) × W   allowed deviance rise
//   sigma_k = sqrt(Σ h × v / B_k / H_k)          v: per-row variance over the B_k bags
//   mse_cap = B / (H_k × K)
//
// Probabilities, D and B come from the input model once; the classes are
// banded one after the other, each from the input state.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/banding/report.hpp"
#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/explain/feature_set.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::banding {

struct MulticlassBanding {
  table_model::MultiClassTableModel model;
  std::vector<BandingReport> reports;  // one per class
};

/// Bands every class of `tables`; `class_models` are the boosted models the
/// tables came from, `design` the rows binned for them, `x`/`cat_x` the raw
/// rows, `keep` (when given) the tables each bag bank keeps. `labels` ("y")
/// and `weight` hold one entry per design row ("{name} len {} != n_rows {}"),
/// and every weight must be finite and >= 0 (the first other is refused
/// naming its row).
Result<MulticlassBanding> band_multiclass_table_model(
    const table_model::MultiClassTableModel& tables, std::span<const engine::Model> class_models,
    const data::BinnedMatrix& design, std::span<const std::vector<float>> x,
    const std::vector<std::vector<std::string>>* cat_x, std::span<const float> weight,
    const explain::RefMeasure& measure, std::optional<std::span<const explain::FeatureSet>> keep,
    std::span<const std::uint32_t> labels, double tolerance, double deviance_cap);

/// Refuses tables that were not built from `model`: another class count or
/// class labels, or other grids or axis provenance.
Status check_tables_of_model(const engine::MultiClassModel& model, const table_model::MultiClassTableModel& tables);

}  // namespace norva::banding
