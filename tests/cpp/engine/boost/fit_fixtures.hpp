/*
 * Generates seeded synthetic fit data for the five loss families. make_planted draws each axis's
 * bins, then optional weights, then optional exposures, then one target per row, all from one
 * TestRng in that order, so a seed always reproduces the same data. Targets come from planted_eta,
 * scaled by signal, through a family-specific sampler. PlantedData::spec hands weights and
 * exposure to a FitSpec as spans. constant_deviance gives the deviance of an intercept-only score
 * to compare fits against.
 */
#pragma once
// Planted synthetic fit data: a binned matrix of uniform bins (a few missing)
// and a target drawn from a known log-odds / log-rate / mean built on the
// first axes, for end-to-end boosting tests.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/fit_inputs.hpp"
#include "core/loss/loss.hpp"
#include "tests/cpp/support/random_model.hpp"

namespace norva::engine::boost::testing {

enum class Family { SquaredError, Logistic, Poisson, Gamma, Tweedie };

inline const char* family_name(Family f) {
  switch (f) {
    case Family::SquaredError:
      return "squared_error";
    case Family::Logistic:
      return "logistic";
    case Family::Poisson:
      return "poisson";
    case Family::Gamma:
      return "gamma";
    case Family::Tweedie:
      return "tweedie";
  }
  // Reached only for a value outside the enum's cases.
  return "?";
}

inline loss::Loss family_loss(Family f) {
  switch (f) {
    case Family::SquaredError:
      return loss::Loss::squared_error();
    case Family::Logistic:
      return loss::Loss::logistic();
    case Family::Poisson:
      return loss::Loss::poisson();
    case Family::Gamma:
      return loss::Loss::gamma();
    case Family::Tweedie:
      // Tweedie uses power 1.5; the factory's wrapped result is unwrapped here.
      return *loss::Loss::tweedie(1.5f);
  }
  return loss::Loss::squared_error();
}

struct PlantedOptions {
  std::size_t n_rows = 4000;
  std::size_t n_axes = 6;
  // Bins are stored as uint8, hence the upper bound.
  std::uint16_t n_bins = 16;  // 2..=255
  std::uint64_t seed = 1;
  Family family = Family::SquaredError;
  bool weights = false;   // weights in [0.5, 2)
  bool exposure = false;  // exposures in [0.5, 2), entering the rate
  double signal = 1.0;    // scale of the planted effects
};

struct PlantedData {
  data::BinnedMatrix matrix;
  std::vector<float> y;
  std::optional<std::vector<float>> weights;
  std::optional<std::vector<float>> exposure;

  /// A spec borrowing this data's weights and exposure.
  FitSpec spec(const loss::Loss& loss) const {
    FitSpec s(loss);
    // The spans point into this object's vectors, so the PlantedData must outlive the returned
    // spec.
    if (weights) s.weights = std::span<const float>(*weights);
    if (exposure) s.exposure = std::span<const float>(*exposure);
    return s;
  }
};

/// The planted linear predictor of a row from its bins.
inline double planted_eta(const data::BinnedMatrix& m, std::size_t r, std::uint16_t n_bins) {
  // Axes past the matrix read as bin 0, so eta is defined with fewer than four axes.
  const auto b = [&](std::size_t a) -> unsigned { return a < m.columns.size() ? m.columns[a][r] : 0u; };
  const unsigned mid = n_bins / 2;
  // With 16 bins, mid is 8. For bins (10, 3, 9, 8): 0.6 − 0.4 + 0.5 + 0.3 × (8/16 − 0.5) = 0.7.
  double eta = 0.6 * (b(0) > mid) - 0.4 * (b(1) <= mid / 2) + 0.5 * (b(2) > mid && b(0) > mid);
  eta += 0.3 * (static_cast<double>(b(3)) / n_bins - 0.5);
  return eta;
}

inline PlantedData make_planted(const PlantedOptions& o) {
  test_support::TestRng rng(o.seed);
  PlantedData d;
  data::BinnedMatrix& m = d.matrix;
  m.n_rows = static_cast<std::uint32_t>(o.n_rows);
  for (std::size_t a = 0; a < o.n_axes; ++a) {
    data::BorderGrid g;
    g.n_bins = o.n_bins;
    // Each grid gets n_bins − 2 borders at 0, 1, …; with 16 bins that is 14 borders.
    for (unsigned k = 0; k + 2 < o.n_bins; ++k) g.borders.push_back(static_cast<float>(k));
    m.grids.push_back(g);
    m.provenance.push_back({FeatureId{static_cast<std::uint32_t>(a)}, AxisKind::numeric()});
    std::vector<std::uint8_t> col(o.n_rows);
    for (auto& v : col) {
      // About 5% of cells take bin 0; the rest come from rng.between(1, n_bins − 1).
      v = rng.unit() < 0.05 ? 0 : static_cast<std::uint8_t>(rng.between(1, o.n_bins - 1u));
    }
    m.columns.push_back(std::move(col));
  }
  if (o.weights) {
    d.weights.emplace(o.n_rows);
    for (float& w : *d.weights) w = rng.uniform(0.5f, 2.0f);
  }
  if (o.exposure) {
    d.exposure.emplace(o.n_rows);
    for (float& e : *d.exposure) e = rng.uniform(0.5f, 2.0f);
  }
  d.y.resize(o.n_rows);
  for (std::size_t r = 0; r < o.n_rows; ++r) {
    const double eta = o.signal * planted_eta(m, r, o.n_bins);
    // Exposure scales only the Poisson and Tweedie rates; the other families ignore e.
    const double e = d.exposure ? static_cast<double>((*d.exposure)[r]) : 1.0;
    double y = 0.0;
    switch (o.family) {
      case Family::SquaredError:
        y = eta + (rng.unit() - 0.5);
        break;
      case Family::Logistic:
        // Bernoulli draw with probability sigmoid(eta).
        y = rng.unit() < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
        break;
      case Family::Poisson: {
        // Knuth's product method; the rates stay small.
        const double limit = std::exp(-e * std::exp(eta - 0.5));
        double p = rng.unit();
        while (p > limit) {
          y += 1.0;
          p *= rng.unit();
        }
        break;
      }
      case Family::Gamma:
        // The factor 0.25 + 1.5U has mean 1, so the target's mean is exp(eta).
        y = std::exp(eta) * (0.25 + 1.5 * rng.unit());
        break;
      case Family::Tweedie: {
        // Compound Poisson-uniform: mostly zeros, positive amounts otherwise.
        const double limit = std::exp(-e * std::exp(eta - 1.0));
        double p = rng.unit();
        while (p > limit) {
          y += 0.5 + rng.unit();
          p *= rng.unit();
        }
        break;
      }
    }
    d.y[r] = static_cast<float>(y);
  }
  return d;
}

/// Weighted deviance of the loss at constant raw scores f0 (+ the data's offsets).
inline double constant_deviance(const loss::Loss& loss, const PlantedData& d, float f0) {
  std::vector<float> raw(d.y.size(), f0);
  if (d.exposure) {
    // Exposure enters as a log offset, matching how it scales the planted rate.
    for (std::size_t r = 0; r < raw.size(); ++r) raw[r] = f0 + std::log((*d.exposure)[r]);
  }
  // Unit weights stand in when the data has none.
  std::vector<float> w = d.weights ? *d.weights : std::vector<float>(d.y.size(), 1.0f);
  return static_cast<double>(*loss.deviance(d.y, raw, w));
}

}  // namespace norva::engine::boost::testing
