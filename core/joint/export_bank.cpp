/*
 * Picks the bank that a table model's export reads. One branch is taken by the measure tag, then
 * by whether a call-time mass is given. The joint branch chains recentring, an optional support
 * check, joint re-projection and a row-measured variance pass on the same rows and mass. Returning
 * an empty optional tells the caller to use the model's stored bank.
 */
#include "core/joint/export_bank.hpp"

#include <algorithm>

#include "core/joint/joint_variance.hpp"
#include "core/joint/rejoint.hpp"

namespace norva::joint {
namespace {

using explain::EffectTable;
using explain::TableBank;

// Every stored table's support is reproduced exactly (shape, storage and
// entries; NaN never compares equal) by the table of the same support.
Status check_supports(const TableBank& stored, const TableBank& recentred) {
  // Each stored table is matched with the recentred table of the same feature set; a stored table
  // with no match fails. Recentred tables with no stored counterpart are not checked.
  for (const EffectTable& t : stored.tables) {
    const auto it = std::find_if(recentred.tables.begin(), recentred.tables.end(),
                                 [&](const EffectTable& r) { return r.u == t.u; });
    if (it == recentred.tables.end() || !(it->support == t.support)) {
      return NrError::invalid_input(
          "joint export rows do not reproduce stored support; supply explicit weight/exposure (or unit weights for "
          "a new unweighted reference)");
    }
  }
  return {};
}

}  // namespace

Result<std::optional<TableBank>> export_bank(const table_model::TableModel& model, const data::BinnedMatrix* rows,
                                             std::optional<std::span<const float>> mass,
                                             std::optional<explain::RefMeasure> measure, float joint_floor) {
  // With no requested measure, the stored measure decides the branch.
  const explain::RefMeasure m = measure.value_or(model.bank.w);
  if (m.tag == explain::RefMeasure::Tag::Joint) {
    if (rows == nullptr) return NrError::invalid_input("a joint export requires aligned rows");
    NR_ASSIGN_OR_RETURN(const TableBank recentred,
                        model.recentred_bank(*rows, mass, explain::RefMeasure::exposure_marginals(joint_floor)));
    // The rows must reproduce the stored supports only when no mass is given; the error points the
    // caller to supplying one.
    if (!mass) {
      NR_TRY(check_supports(model.bank, recentred));
    }
    // The ridge and floor of the joint projection are fixed here and are not taken from the
    // caller.
    NR_ASSIGN_OR_RETURN(TableBank joint, rejoint(recentred, JointOptions{0.001, 1e-6}));
    // The variances written by the projection are overwritten with ones measured on the caller's
    // rows and mass.
    NR_TRY(measure_joint_variance(joint, model.schema.cat_encoders.encoders, *rows, mass));
    return std::optional<TableBank>(std::move(joint));
  }
  if (mass) {
    if (rows == nullptr) return NrError::invalid_input("a call-time weight or exposure needs the rows it weights");
    NR_ASSIGN_OR_RETURN(TableBank recentred, model.recentred_bank(*rows, mass, m));
    return std::optional<TableBank>(std::move(recentred));
  }
  // A requested measure equal to the stored one falls through to the stored bank, as if none were
  // requested.
  if (measure && !(*measure == model.bank.w)) {
    NR_ASSIGN_OR_RETURN(TableBank remeasured, model.bank.recompute_under_with(*measure, std::nullopt));
    return std::optional<TableBank>(std::move(remeasured));
  }
  return std::optional<TableBank>();
}

}  // namespace norva::joint
