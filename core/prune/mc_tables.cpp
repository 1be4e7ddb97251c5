/*
 * Builds one explanation bank per class of a K-class model, in parallel and in class order, and
 * turns the banks either into a support list with variances summed over classes or into a
 * validated multiclass table model. multiclass_class_banks feeds both paths, and
 * assemble_multiclass_tables pairs each bank with its class model.
 */
#include "core/prune/mc_tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "core/explain/cell_budget.hpp"
#include "core/explain/driver.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::prune {

Result<std::vector<explain::TableBank>> multiclass_class_banks(const engine::MultiClassModel& model,
                                                               const data::BinnedMatrix& design,
                                                               const explain::RefMeasure& measure,
                                                               std::span<const float> w) {
  // Every effect of order three and more is held as a factored effect.
  NR_ASSIGN_OR_RETURN(const explain::TableCellBudget budget, explain::parse_table_budget(std::nullopt));
  std::optional<std::span<const float>> mass;
  // The weights become row mass only under exposure marginals; under any other measure the
  // explanation gets no mass and `w` is not read.
  if (measure.tag == explain::RefMeasure::Tag::ExposureMarginals) mass = w;
  // parallel_map returns the banks indexed by class k.
  return util::parallel_map(model.classes.size(), [&](std::size_t k) -> Result<explain::TableBank> {
    return explain::explain_bank_with_mass(model.classes[k], design, measure, budget, false, mass);
  });
}

Result<std::vector<std::pair<explain::FeatureSet, double>>> multiclass_realized_supports(
    const engine::MultiClassModel& model, const data::BinnedMatrix& design, const explain::RefMeasure& measure,
    std::optional<std::span<const float>> w) {
  std::vector<float> unit;
  if (!w) {
    // Unit weights of 1 stand in for an absent `w`; `unit` is declared outside the branch so the
    // span stays valid.
    NR_ASSIGN_OR_RETURN(unit, util::try_alloc<float>(design.n_rows, "unit weights", 1.0f));
    w = unit;
  }
  if (w->size() != design.n_rows) {
    return NrError::shape_mismatch(
        fmt::format("realized supports: w {} != serve rows {}", w->size(), design.n_rows));
  }
  NR_ASSIGN_OR_RETURN(const std::vector<explain::TableBank> banks, multiclass_class_banks(model, design, measure, *w));
  // Variances of the same support add up across classes and across both table and factored forms.
  // For example, a table with variance 0.2 in class 0 and a factored effect with variance 0.1 in
  // class 1 give 0.3. The map keeps FeatureSet order.
  std::map<explain::FeatureSet, double> summed;
  NR_TRY(util::try_grow("realized supports", [&] {
    for (const explain::TableBank& bank : banks) {
      for (const explain::EffectTable& t : bank.tables) summed[t.u] += t.variance;
      for (const explain::FactoredEffect& f : bank.factored) summed[f.u] += f.variance;
    }
  }));
  std::vector<std::pair<explain::FeatureSet, double>> out;
  NR_TRY(util::try_grow("realized supports", [&] { out.assign(summed.begin(), summed.end()); }));
  return out;
}

Result<table_model::MultiClassTableModel> multiclass_full_tables(const engine::MultiClassModel& model,
                                                                 const data::BinnedMatrix& design,
                                                                 std::span<const float> w,
                                                                 const explain::RefMeasure& measure) {
  if (w.size() != design.n_rows) {
    return NrError::shape_mismatch(fmt::format("full tables: w {} != serve rows {}", w.size(), design.n_rows));
  }
  NR_ASSIGN_OR_RETURN(std::vector<explain::TableBank> banks, multiclass_class_banks(model, design, measure, w));
  return assemble_multiclass_tables(model, std::move(banks));
}

Result<table_model::MultiClassTableModel> assemble_multiclass_tables(const engine::MultiClassModel& model,
                                                                     std::vector<explain::TableBank> banks) {
  table_model::MultiClassTableModel out;
  NR_TRY(util::try_reserve(out.classes, banks.size(), "multiclass table models"));
  // Stops at the shorter of the banks and the class models.
  for (std::size_t k = 0; k < banks.size() && k < model.classes.size(); ++k) {
    out.classes.push_back(table_model::TableModel::from_model_and_bank(model.classes[k], std::move(banks[k])));
  }
  NR_TRY(util::try_grow("class labels", [&] { out.class_labels = model.class_labels; }));
  out.schema_version = model.schema_version;
  // With classes present, the version is the largest class version; with none, the model's own
  // version is kept.
  if (!out.classes.empty()) {
    out.schema_version = 0;
    for (const table_model::TableModel& c : out.classes) out.schema_version = std::max(out.schema_version, c.schema_version);
  }
  NR_TRY(out.validate());
  return out;
}

}  // namespace norva::prune
