#include "core/prune/mc_keepset.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/prune/mc_intercept.hpp"
#include "core/prune/mc_tables.hpp"
#include "core/prune/retain.hpp"
#include "core/scoring/score_bank.hpp"
#include "core/util/checked.hpp"
#include "core/util/parallel.hpp"

namespace norva::prune {

Result<table_model::MultiClassTableModel> prune_multiclass_to_keepset(const engine::MultiClassModel& model,
                                                                      const data::BinnedMatrix& design,
                                                                      std::span<const std::uint32_t> y,
                                                                      std::span<const float> w,
                                                                      const explain::RefMeasure& measure,
                                                                      std::span<const explain::FeatureSet> keep) {
  const std::size_t n = design.n_rows;
  if (y.size() != n || w.size() != n) {
    return NrError::shape_mismatch(
        fmt::format("keepset reanchor: labels {} / w {} != serve rows {}", y.size(), w.size(), n));
  }
  NR_ASSIGN_OR_RETURN(const std::vector<explain::TableBank> banks, multiclass_class_banks(model, design, measure, w));
  std::vector<explain::TableBank> retained;
  NR_TRY(util::try_grow("retained class banks", [&] {
    retained.reserve(banks.size());
    for (const explain::TableBank& bank : banks) retained.push_back(retain_tables(bank, keep));
  }));

  NR_ASSIGN_OR_RETURN(std::vector<std::vector<double>> scores,
                      util::parallel_map(retained.size(), [&](std::size_t k) -> Result<std::vector<double>> {
                        NR_ASSIGN_OR_RETURN(std::vector<double> out,
                                            util::try_alloc<double>(n, "keepset class scores"));
                        NR_TRY(scoring::score_bank_binned(out, retained[k],
                                                          model.classes[k].schema.cat_encoders.encoders, design));
                        return out;
                      }));
  NR_ASSIGN_OR_RETURN(const std::vector<double> shifts, multiclass_intercept_shifts(scores, y, w, "keepset reanchor"));
  for (std::size_t k = 0; k < retained.size() && k < shifts.size(); ++k) retained[k].f0 += shifts[k];

  return assemble_multiclass_tables(model, std::move(retained));
}

}  // namespace norva::prune
