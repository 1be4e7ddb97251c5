/*
 * Turns a table bank into a RatingExport for people. It first refuses inexact models, a Joint
 * measure without a joint total, and bases that do not fit the bank, then computes Sobol shares
 * once. Each effect table becomes a dense RatingTable, rebased when the basis names it; every
 * rebase moves value into the intercept, so the intercept is only checked after all tables are
 * done. Tables are then sorted by share, factored effects are appended in bank order, and the
 * version and metadata fields are filled in last.
 */
#include "core/serialize/rating_export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "core/explain/bank_readouts.hpp"
#include "core/util/float.hpp"

namespace norva::serialize {
namespace {

using explain::FeatureSet;

// The ids are compared position by position, so order matters: {0,2} does not match {2,0}.
bool same_ids(const FeatureSet& u, std::span<const std::uint32_t> ids) {
  if (u.order() != ids.size()) return false;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (u.ids()[k].value != ids[k]) return false;
  }
  return true;
}

// For example, {0, 2} becomes "[0, 2]".
std::string id_text(std::span<const std::uint32_t> ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

Status check_basis(const explain::TableBank& bank, const RatingBasis& basis) {
  // Each reference is checked against the factored effects first, since those have no cells to
  // rebase, and then must match some effect table. The first failing reference ends the check, and
  // an empty basis passes.
  for (const RatingReference& ref : basis.reference) {
    for (const explain::FactoredEffect& e : bank.factored) {
      if (same_ids(e.u, ref.feature_set)) {
        return NrError::invalid_config(
            fmt::format("rating basis cannot rebase factored high-order effect {}", id_text(ref.feature_set)));
      }
    }
    const bool found = std::any_of(bank.tables.begin(), bank.tables.end(),
                                   [&](const explain::EffectTable& t) { return same_ids(t.u, ref.feature_set); });
    if (!found) {
      return NrError::invalid_config(
          fmt::format("rating basis references support {} not present in the bank", id_text(ref.feature_set)));
    }
  }
  return {};
}

// The table's values with the base cell of `ref` subtracted; adds the base
// value to `f0`. A coordinate outside its axis is the caller's input.
Result<std::vector<double>> rebased(const explain::EffectTable& t, const RatingReference& ref, double& f0) {
  // The reference needs one coordinate per feature of the table, and a wrong count is reported as
  // a shape mismatch.
  if (ref.coord.size() != t.u.order()) {
    return NrError::shape_mismatch(
        fmt::format("rating basis for order-{} table has {} coordinates", t.u.order(), ref.coord.size()));
  }
  const auto extents = t.values.extents();
  // A table whose axes or extents disagree with its own order is a bank inconsistency, so this is
  // an internal error, not an input error.
  if (t.axes.size() != ref.coord.size() || extents.size() != ref.coord.size()) {
    return NrError::internal("rating basis coordinate escaped table");
  }
  std::uint64_t flat = 0;
  for (std::size_t k = 0; k < ref.coord.size(); ++k) {
    // On a banded axis the caller's coordinate is first looked up in band_of to find its merged
    // cell.
    std::uint32_t c = ref.coord[k];
    const explain::AxisId& axis = t.axes[k];
    if (axis.band_of) {
      if (c >= axis.band_of->size()) return NrError::invalid_input("rating basis coordinate escaped table");
      c = (*axis.band_of)[c];
    }
    if (c >= extents[k]) return NrError::invalid_input("rating basis coordinate escaped table");
    // Builds the row-major flat index as flat*extent+c: extents {3,4} and coord {1,3} give 1, then
    // 1*4+3 = 7.
    if (__builtin_mul_overflow(flat, std::uint64_t{extents[k]}, &flat) || __builtin_add_overflow(flat, c, &flat)) {
      return NrError::internal("rating basis coordinate escaped table");
    }
  }
  double base = 0.0;
  if (const auto* dense = t.values.dense()) {
    if (flat >= dense->size()) return NrError::internal("rating basis coordinate escaped table");
    base = (*dense)[flat];
  } else if (const auto* sparse = t.values.sparse()) {
    const auto it = std::lower_bound(sparse->begin(), sparse->end(), flat,
                                     [](const explain::SparseEntry& e, std::uint64_t i) { return e.index < i; });
    if (it != sparse->end() && it->index == flat) base = it->value;
  }
  // Every cell is taken as dense whatever the storage, and the base is moved into f0: with base
  // 0.3, a cell of 0.5 becomes 0.2 and f0 of 1.0 becomes 1.3.
  NR_ASSIGN_OR_RETURN(std::vector<double> values, t.values.dense_values());
  for (double& v : values) v -= base;
  f0 += base;
  return values;
}

Result<std::vector<std::string>> names_of(const FeatureSet& u, const engine::ModelSchema& schema,
                                          std::span<const AxisProvenance> provenance) {
  std::vector<std::string> out;
  for (const FeatureId r : u.ids()) {
    // Any naming failure from raw_feature_name ends the whole call.
    NR_ASSIGN_OR_RETURN(std::string name, raw_feature_name(r.value, schema.feature_names, provenance));
    out.push_back(std::move(name));
  }
  return out;
}

Result<std::vector<double>> relativities(std::span<const double> values) {
  std::vector<double> out;
  out.reserve(values.size());
  for (const double v : values) {
    // A component that underflows to 0 or overflows (for example exp(1000)) fails the whole
    // export, not just this table.
    const double e = std::exp(v);
    if (e == 0.0 || !std::isfinite(e)) {
      return NrError::invalid_input("rating relativity cannot represent exp(component); use raw values");
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace

Result<RatingExport> to_rating_export(const explain::TableBank& bank, loss::Link link,
                                      const engine::ExactnessMode& mode, const engine::ModelSchema& schema,
                                      std::span<const AxisProvenance> provenance,
                                      const std::optional<RatingBasis>& basis) {
  // An inexact model is refused with its own reason, before any other work.
  if (!mode.is_exact()) return NrError::exactness(mode.reason);
  if (bank.w.tag == explain::RefMeasure::Tag::Joint && !bank.joint_total) {
    return NrError::invalid_input(
        "joint variance shares require aligned rows: call measure_joint_variance before export");
  }
  if (basis) {
    NR_TRY(check_basis(bank, *basis));
  }
  // insert_or_assign lets a later entry for the same feature set replace an earlier one; a set
  // with no entry gets share 0.
  std::map<FeatureSet, double> shares;
  for (auto& [u, share] : explain::sobol(bank)) shares.insert_or_assign(std::move(u), share);
  auto share_of = [&](const FeatureSet& u) {
    const auto it = shares.find(u);
    return it == shares.end() ? 0.0 : it->second;
  };
  const std::span<const cat::CatEncoder> encoders = schema.cat_encoders.encoders;

  RatingExport out;
  out.f0 = bank.f0;
  for (const explain::EffectTable& t : bank.tables) {
    RatingTable rt;
    const RatingReference* ref = nullptr;
    if (basis) {
      // The first reference with matching ids is used; any later duplicate is ignored.
      for (const RatingReference& r : basis->reference) {
        if (same_ids(t.u, r.feature_set)) {
          ref = &r;
          break;
        }
      }
    }
    if (ref != nullptr) {
      // out.f0 is passed in, so the bases of all rebased tables add up in the intercept.
      NR_ASSIGN_OR_RETURN(rt.values, rebased(t, *ref, out.f0));
    } else {
      NR_ASSIGN_OR_RETURN(rt.values, t.values.dense_values());
    }
    NR_ASSIGN_OR_RETURN(rt.feature_names, names_of(t.u, schema, provenance));
    for (const explain::AxisId& axis : t.axes) {
      NR_ASSIGN_OR_RETURN(AxisExport a, axis_export(axis, schema.feature_names, provenance, encoders));
      rt.axes.push_back(std::move(a));
    }
    if (link == loss::Link::Log) {
      // Relativities are taken from the rebased values, so the base cell gets exp(0) = 1.
      NR_ASSIGN_OR_RETURN(rt.relativities, relativities(rt.values));
    }
    if (t.se_band) {
      NR_ASSIGN_OR_RETURN(rt.se_band, t.se_band->per_cell.dense_values());
    }
    rt.feature_set = t.u;
    rt.shape.assign(t.values.extents().begin(), t.values.extents().end());
    NR_ASSIGN_OR_RETURN(rt.support, t.support.dense_values());
    rt.variance = t.variance;
    rt.sobol = share_of(t.u);
    out.tables.push_back(std::move(rt));
  }
  // The total-order key also places NaN shares, so the comparator stays a strict ordering; equal
  // shares fall back to feature set ascending, and stable_sort keeps bank order among exact
  // duplicates.
  std::stable_sort(out.tables.begin(), out.tables.end(), [](const RatingTable& a, const RatingTable& b) {
    const auto ka = util::total_order_key(a.sobol), kb = util::total_order_key(b.sobol);
    if (ka != kb) return ka > kb;
    return a.feature_set < b.feature_set;
  });
  // Factored effects are not sorted and keep the bank's order.
  for (const explain::FactoredEffect& e : bank.factored) {
    RatingFactored rf;
    NR_ASSIGN_OR_RETURN(rf.feature_names, names_of(e.u, schema, provenance));
    rf.feature_set = e.u;
    NR_ASSIGN_OR_RETURN(rf.boxes, e.export_boxes());
    rf.variance = e.variance;
    rf.sobol = share_of(e.u);
    out.factored.push_back(std::move(rf));
  }
  // The intercept is checked only after all rebasing has changed f0; its exponential is tested but
  // not stored.
  if (link == loss::Link::Log) {
    const double e = std::exp(out.f0);
    if (e == 0.0 || !std::isfinite(e)) {
      return NrError::invalid_input("rating intercept exponential cannot be represented; use raw values");
    }
  }
  out.format_version = 1;
  // The mode is written as exact because inexact models were refused at the start.
  out.schema_version = content_tables_version(bank);
  out.mode = engine::ExactnessMode::exact();
  out.link = link;
  out.objective = schema.objective;
  out.reference_measure = bank.w;
  return out;
}

}  // namespace norva::serialize
