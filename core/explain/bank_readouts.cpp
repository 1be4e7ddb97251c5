/*
 * Reads out a finished bank. shap evaluates each table and factored effect at one row's cells and
 * splits each value evenly among the effect's features. sobol divides each effect's variance by a
 * total: the summed variances, or under Joint the measured joint total. It then orders effects by
 * share with a total-order key.
 */
#include "core/explain/bank_readouts.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

namespace norva::explain {
namespace {

// IEEE-754 total order key: -NaN < -inf < .. < -0 < +0 < .. < +inf < +NaN.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // For negative doubles, XOR with INT64_MAX flips every bit except the sign, so larger magnitudes
  // become smaller keys. The key stays negative, so every negative value sorts below every
  // positive one.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

Result<std::vector<double>> shap(const TableBank& bank, std::span<const std::uint32_t> x_cells) {
  std::vector<double> phi(bank.merged_grids.size(), 0.0);
  auto spread = [&](const FeatureSet& u, double v) -> Status {
    const double k = static_cast<double>(u.order());
    for (const FeatureId f : u.ids()) {
      if (f.value >= phi.size()) return NrError::internal("shap raw index escaped phi");
      // For example, a two-feature effect worth 0.6 at the row adds 0.3 to each of its features.
      phi[f.value] += v / k;
    }
    return {};
  };
  for (const EffectTable& t : bank.tables) {
    NR_ASSIGN_OR_RETURN(const double v, t.eval(x_cells));
    NR_TRY(spread(t.u, v));
  }
  for (const FactoredEffect& e : bank.factored) {
    NR_ASSIGN_OR_RETURN(const double v, e.eval(x_cells));
    NR_TRY(spread(e.u, v));
  }
  return phi;
}

std::vector<std::pair<FeatureSet, double>> sobol(const TableBank& bank) {
  double total = 0.0;
  if (bank.w.tag == RefMeasure::Tag::Joint) {
    // Under Joint with no measured total there is no denominator, so no shares are returned.
    if (!bank.joint_total) return {};
    total = *bank.joint_total;
  } else {
    double tables = 0.0;
    for (const EffectTable& t : bank.tables) tables += t.variance;
    double factored = 0.0;
    for (const FactoredEffect& e : bank.factored) factored += e.variance;
    total = tables + factored;
  }
  std::vector<std::pair<FeatureSet, double>> out;
  out.reserve(bank.tables.size() + bank.factored.size());
  // A total that is not positive, including NaN, gives every effect a share of 0.
  auto share = [&](double v) { return total > 0.0 ? v / total : 0.0; };
  for (const EffectTable& t : bank.tables) out.emplace_back(t.u, share(t.variance));
  for (const FactoredEffect& e : bank.factored) out.emplace_back(e.u, share(e.variance));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const std::int64_t ka = total_order_key(a.second);
    const std::int64_t kb = total_order_key(b.second);
    // Larger keys come first (descending share); equal keys fall back to ascending support.
    if (ka != kb) return ka > kb;
    return a.first < b.first;
  });
  return out;
}

}  // namespace norva::explain
