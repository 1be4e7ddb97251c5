#pragma once
// The bank a table model's rating export and feature contributions read,
// chosen from the requested measure M (the stored measure when none is
// requested), the caller's rows and their mass:
//
//   M Joint             recentre on the rows under exposure marginals (floor
//                       = the joint floor); without a mass the rows must
//                       reproduce every stored support exactly; re-project
//                       jointly; measure the joint variances on the rows
//   M other, mass       recentre on the rows under M
//   M other, no mass    re-measure under M when it differs from the stored
//                       measure, else the stored bank itself

#include <optional>
#include <span>

#include "core/data/binned.hpp"
#include "core/error/error.hpp"
#include "core/explain/ref_measure.hpp"
#include "core/explain/table_bank.hpp"
#include "core/table_model/table_model.hpp"

namespace norva::joint {

/// The bank to read, or nothing when it is the model's stored bank.
Result<std::optional<explain::TableBank>> export_bank(const table_model::TableModel& model,
                                                      const data::BinnedMatrix* rows,
                                                      std::optional<std::span<const float>> mass,
                                                      std::optional<explain::RefMeasure> measure, float joint_floor);

}  // namespace norva::joint
