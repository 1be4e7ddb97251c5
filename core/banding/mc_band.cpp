/*
 * Bands each class bank of a multiclass table model under a per-class budget. The table model's
 * logits are scored once on the training rows and turned into softmax probabilities, from which
 * the base multinomial deviance and its allowed rise are fixed before any class is banded. Each
 * class then gets its own curvature weights, an optional bag-noise sigma and an equal share of
 * that allowance, and band_bank's result replaces only that class's bank in a copy of the input
 * model. A separate check refuses tables whose class count, labels, grids or provenance differ
 * from the boosted model's.
 */
#include "core/banding/mc_band.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/banding/band_bank.hpp"
#include "core/prune/bag_bank.hpp"
#include "core/prune/row_inputs.hpp"
#include "core/table_model/serve_rows.hpp"
#include "core/util/float.hpp"
#include "core/util/row_checks.hpp"

namespace norva::banding {
namespace {

using Clock = std::chrono::steady_clock;

// Smallest positive normal double, used as a floor so dividing by a zero weight or curvature total
// stays finite.
constexpr double kTiny = 0x1.0p-1022;

// One "[mc-prune] {stage} {s}s" line while NORVA_PROFILE is set (read at
// every stage).
void stage_line(const char* stage, Clock::time_point start) {
  // The environment is read on each call, so setting NORVA_PROFILE mid-run takes effect at the
  // next stage.
  if (std::getenv("NORVA_PROFILE") == nullptr) return;
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::fputs(fmt::format("[mc-prune] {} {:.2f}s\n", stage, s).c_str(), stderr);
}

// Grids match only when borders, bin count and missing bin all agree.
bool same_grid(const data::BorderGrid& a, const data::BorderGrid& b) {
  return a.borders == b.borders && a.n_bins == b.n_bins && a.missing_bin == b.missing_bin;
}

}  // namespace

Status check_tables_of_model(const engine::MultiClassModel& model, const table_model::MultiClassTableModel& tables) {
  if (tables.classes.size() != model.classes.size() || tables.class_labels != model.class_labels) {
    return NrError::invalid_input(fmt::format(
        "band_tables: `tables` has {} classes and this model {}, or other class labels; band the tables-only form "
        "of this model",
        tables.classes.size(), model.classes.size()));
  }
  for (std::size_t k = 0; k < tables.classes.size(); ++k) {
    const table_model::TableModel& t = tables.classes[k];
    const engine::Model& m = model.classes[k];
    bool same = t.grids.size() == m.grids.size() && t.provenance == m.provenance;
    // Stops at the first differing axis; a grid count or provenance mismatch already fails before
    // any axis is compared.
    for (std::size_t a = 0; same && a < t.grids.size(); ++a) same = same_grid(t.grids[a], m.grids[a]);
    if (!same) {
      return NrError::invalid_input(
          fmt::format("band_tables: class {} of `tables` was not built on this model's grids; band the tables-only "
                      "form of this model",
                      k));
    }
  }
  return {};
}

Result<MulticlassBanding> band_multiclass_table_model(
    const table_model::MultiClassTableModel& tables, std::span<const engine::Model> class_models,
    const data::BinnedMatrix& design, std::span<const std::vector<float>> x,
    const std::vector<std::vector<std::string>>* cat_x, std::span<const float> weight,
    const explain::RefMeasure& measure, std::optional<std::span<const explain::FeatureSet>> keep,
    std::span<const std::uint32_t> labels, double tolerance, double deviance_cap) {
  const std::size_t k_classes = tables.classes.size();
  if (k_classes == 0) return NrError::internal("multiclass tables model has no classes");
  // One label and one weight per design row: the base deviance reads both,
  // and a shorter list would drop rows from the budget unseen.
  NR_TRY(prune::check_row_length("y", labels.size(), design.n_rows));
  NR_TRY(prune::check_row_length("weight", weight.size(), design.n_rows));
  // The weights are every class's row mass and scale its curvature.
  NR_TRY(util::check_each_row(weight, "weight", "finite and >= 0", util::finite_nonneg<float>));
  // Rows are binned once with the first class's tables and reused for every class's scoring and
  // cells.
  NR_ASSIGN_OR_RETURN(const data::BinnedMatrix table_design,
                      table_model::serve_binned_for_tables(tables.classes.front(), x, cat_x, nullptr));

  const Clock::time_point logits_start = Clock::now();
  std::vector<std::vector<double>> s(k_classes);
  for (std::size_t k = 0; k < k_classes; ++k) {
    NR_ASSIGN_OR_RETURN(const std::vector<float> raw,
                        tables.classes[k].score_raw_with(table_design, std::nullopt, nullptr));
    s[k].assign(raw.begin(), raw.end());
  }
  stage_line("banding.logits", logits_start);

  const std::size_t n = weight.size();
  std::size_t n_p = n;
  // Probabilities cover only rows every class scored, so n_p is the shortest logit list, capped at
  // the weight count.
  for (const std::vector<double>& sk : s) n_p = std::min(n_p, sk.size());
  std::vector<std::vector<double>> p(k_classes, std::vector<double>(n_p, 0.0));
  for (std::size_t i = 0; i < n_p; ++i) {
    // Subtracting the row's largest logit before exp keeps the softmax from overflowing; logits
    // 1000 and 1001 give 1/(1+e) and e/(1+e).
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < k_classes; ++k) {
      if (s[k][i] > m) m = s[k][i];
    }
    double sum = 0.0;
    for (std::size_t k = 0; k < k_classes; ++k) sum += std::exp(s[k][i] - m);
    for (std::size_t k = 0; k < k_classes; ++k) p[k][i] = std::exp(s[k][i] - m) / sum;
  }
  std::vector<double> w(weight.begin(), weight.end());
  double w_total = 0.0;
  for (const double v : w) w_total += v;
  double deviance = 0.0;
  for (std::size_t i = 0; i < std::min(n, labels.size()); ++i) {
    // Labels with no class are skipped, so those rows add nothing to the base deviance.
    if (labels[i] >= k_classes) continue;
    // Rows beyond n_p and NaN probabilities count as probability 1e-15, adding about 69.1 × w
    // deviance each.
    double prob = i < n_p ? p[labels[i]][i] : 0.0;
    if (std::isnan(prob)) prob = 1e-15;
    deviance += -2.0 * w[i] * std::log(std::max(prob, 1e-15));
  }
  // Row ids are 32-bit, so the list stops at the uint32 maximum.
  std::vector<std::uint32_t> rows(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint32_t>(i);
  std::optional<std::vector<float>> mass;
  // Only the exposure-marginals measure passes the weights to the bag variance as row mass.
  if (measure.tag == explain::RefMeasure::Tag::ExposureMarginals) mass.emplace(weight.begin(), weight.end());
  double quotient = deviance / std::max(w_total, kTiny);
  if (std::isnan(quotient)) quotient = 0.0;
  // With W above kTiny this is deviance_cap × D: D = 200, W = 100 and cap 0.05 allow a rise of 10.
  // A NaN quotient allows nothing.
  const double allowed = deviance_cap * std::max(quotient, 0.0) * w_total;

  BandConfig config;
  config.tolerance = tolerance;
  MulticlassBanding out{tables, {}};
  for (std::size_t k = 0; k < k_classes; ++k) {
    std::vector<double> h(n_p);
    double h_sum = 0.0;
    for (std::size_t i = 0; i < n_p; ++i) {
      // Softmax curvature of class k scaled by row weight; p = 0.2 and w = 1 give 0.16.
      h[i] = (1.0 - p[k][i]) * (w[i] * p[k][i]);
      h_sum += h[i];
    }
    const double h_total = std::max(h_sum, kTiny);
    if (k >= class_models.size()) return NrError::internal(fmt::format("multiclass banding: no class {}", k));

    // Stays infinite when the model has fewer than two bags, so no noise estimate exists for this
    // class.
    double sigma = std::numeric_limits<double>::infinity();
    const engine::Model& cm = class_models[k];
    if (cm.bag_partition && cm.bag_partition->size() >= 2) {
      const Clock::time_point start = Clock::now();
      const double bags = static_cast<double>(cm.bag_partition->size());
      std::optional<std::span<const float>> mass_view;
      if (mass) mass_view = std::span<const float>(*mass);
      NR_ASSIGN_OR_RETURN(const std::vector<double> v,
                          prune::bag_score_variance_for_rows(cm, design, measure, mass_view, keep, rows));
      double sum = 0.0;
      // Curvature-weighted per-row bag variance divided by the bag count, over rows that have both
      // a curvature and a variance.
      for (std::size_t i = 0; i < std::min(h.size(), v.size()); ++i) sum += h[i] * v[i] / bags;
      sigma = std::sqrt(sum / h_total);
      stage_line("banding.bag_variance", start);
    }
    const Clock::time_point cells_start = Clock::now();
    NR_ASSIGN_OR_RETURN(const std::vector<std::vector<std::uint32_t>> cells,
                        tables.classes[k].column_cells(table_design));
    stage_line("banding.class_cells", cells_start);
    // Each class gets 1/K of the allowance per unit of its curvature: allowance 10, H_k 25 and K 4
    // give 0.1.
    const double mse_cap = allowed / (h_total * static_cast<double>(k_classes));
    const BandRows band_rows{cells, h, w, s[k], sigma, mse_cap};
    // Each class is banded from the input bank and only its result lands in the copy, so earlier
    // classes do not change later ones.
    NR_ASSIGN_OR_RETURN(auto banded, band_bank(tables.classes[k].bank, band_rows, config));
    out.model.classes[k].bank = std::move(banded.first);
    out.reports.push_back(std::move(banded.second));
  }
  NR_TRY(out.model.validate());
  return out;
}

}  // namespace norva::banding
