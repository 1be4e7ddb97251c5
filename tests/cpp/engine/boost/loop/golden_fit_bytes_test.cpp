// Whole fits pinned to their serialised bytes: raw f32 columns are binned,
// a depth-6 model is fitted and written as a binary document, and the FNV-1a
// digest of the grids and bins, of the document and of the final raw scores
// is compared with the table below on pools of 1, 2, 3 and 8 threads.
// Changes to the histogram, row-pass, split-scan or binning code that must
// keep results bit-identical must leave this table alone. The larger case
// crosses the parallel row threshold, so the chunked paths are covered too.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/data/bin.hpp"
#include "core/engine/boost/loop/fit_single.hpp"
#include "core/serialize/binary_codec.hpp"
#include "core/util/mix.hpp"

namespace norva::engine::boost {
namespace {

struct Fnv {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void byte(std::uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::string hex() const {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
  }
};

enum class Kind { SquaredError, Logistic, PoissonExposure, WeightedSquaredError };

struct RawData {
  std::vector<std::vector<float>> columns;
  std::vector<float> y;
  std::optional<std::vector<float>> weights;
  std::optional<std::vector<float>> exposure;
};

// Eight raw columns: uniform values with a few NaN and infinities, a column of
// few distinct values (midpoint borders), one with heavy ties and signed
// zeros, and a wide-range one; the target is a planted function of the first
// four.
RawData make_raw(Kind kind, std::size_t n, std::uint64_t seed) {
  std::uint64_t s = seed;
  auto next = [&] { return util::splitmix64(s += 0x9E3779B97F4A7C15ull); };
  auto unit = [&] { return static_cast<double>(next() >> 11) * 0x1.0p-53; };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  RawData d;
  d.columns.assign(8, std::vector<float>(n));
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < 8; ++f) {
      float v = static_cast<float>(unit());
      if (f == 4) v = static_cast<float>(next() % 7);
      if (f == 5) v = (next() % 3 == 0) ? ((next() & 1) != 0 ? -0.0f : 0.0f) : static_cast<float>(next() % 400) * 0.25f;
      if (f == 6) v = static_cast<float>(std::ldexp(unit() - 0.5, static_cast<int>(next() % 40) - 20));
      const std::uint64_t u = next() % 100;
      if (u < 4) v = nan;
      if (u == 4 && f == 7) v = (next() & 1) != 0 ? inf : -inf;
      d.columns[f][r] = v;
    }
  }
  auto x = [&](std::size_t f, std::size_t r) {
    const float v = d.columns[f][r];
    return std::isfinite(v) ? static_cast<double>(v) : 0.5;
  };
  d.y.resize(n);
  if (kind == Kind::PoissonExposure) d.exposure.emplace(n);
  if (kind == Kind::WeightedSquaredError) d.weights.emplace(n);
  for (std::size_t r = 0; r < n; ++r) {
    const double eta = std::sin(5.0 * x(0, r)) + (x(1, r) > 0.4 ? 0.6 : -0.3) * x(2, r) + 0.4 * x(3, r) * x(0, r);
    switch (kind) {
      case Kind::SquaredError:
      case Kind::WeightedSquaredError:
        d.y[r] = static_cast<float>(eta + unit() - 0.5);
        if (d.weights) (*d.weights)[r] = static_cast<float>(0.25 + 2.0 * unit());
        break;
      case Kind::Logistic:
        d.y[r] = unit() < 1.0 / (1.0 + std::exp(-eta)) ? 1.0f : 0.0f;
        break;
      case Kind::PoissonExposure: {
        const double e = 0.2 + 1.8 * unit();
        (*d.exposure)[r] = static_cast<float>(e);
        const double limit = std::exp(-e * std::exp(eta - 0.7));
        double p = unit();
        float k = 0.0f;
        while (p > limit) {
          k += 1.0f;
          p *= unit();
        }
        d.y[r] = k;
        break;
      }
    }
  }
  return d;
}

loss::Loss loss_of(Kind kind) {
  switch (kind) {
    case Kind::Logistic:
      return loss::Loss::logistic();
    case Kind::PoissonExposure:
      return loss::Loss::poisson();
    default:
      return loss::Loss::squared_error();
  }
}

// "<grid and bin digest> <document digest>/<bytes> <raw digest>", or the error.
std::string fit_digest(const RawData& d, Kind kind, std::uint32_t rounds, bool options) {
  data::BinConfig bc;
  bc.subsample_for_binning = 1000;  // long columns go through the seeded subsample
  std::optional<std::span<const float>> w;
  if (d.weights) w = std::span<const float>(*d.weights);
  const Result<data::BinnedMatrix> m = data::bin::bin_columns(d.columns, w, bc, 11);
  if (!m.ok()) return m.error().display();
  Fnv grid_digest;
  for (std::size_t a = 0; a < m->grids.size(); ++a) {
    grid_digest.u32(m->grids[a].n_bins);
    for (const float b : m->grids[a].borders) grid_digest.u32(std::bit_cast<std::uint32_t>(b));
    for (const std::uint8_t b : m->columns[a]) grid_digest.byte(b);
  }

  Config config;
  config.n_trees = rounds;
  config.learning_rate = 0.3f;
  if (options) {
    config.validation_fraction = 0.2f;
    config.early_stopping_rounds = 5;
    config.l1_leaf = 0.25f;
    config.booster.random_strength = 0.2f;
  }
  const loss::Loss loss = loss_of(kind);
  FitSpec spec(loss);
  if (d.exposure) spec.exposure = std::span<const float>(*d.exposure);
  if (d.weights) spec.weights = std::span<const float>(*d.weights);
  spec.interaction.max_depth = 6;
  spec.seed = 5;
  const Result<SingleFit> fit = fit_single_scored(config, *m, d.y, spec, {});
  if (!fit.ok()) return fit.error().display();
  const Result<std::vector<std::uint8_t>> bytes = serialize::encode_model(fit->model);
  if (!bytes.ok()) return bytes.error().display();
  Fnv doc;
  for (const std::uint8_t b : *bytes) doc.byte(b);
  Fnv raw;
  for (const float v : fit->raw) raw.u32(std::bit_cast<std::uint32_t>(v));
  return grid_digest.hex() + " " + doc.hex() + "/" + std::to_string(bytes->size()) + " " + raw.hex();
}

TEST(GoldenFitBytes, BinnedFitsSerialiseToPinnedBytesOnEveryPoolWidth) {
  const struct {
    Kind kind;
    std::size_t n_rows;
    std::uint32_t rounds;
    bool options;  // holdout with early stopping, L1, split noise
    const char* digest;
  } cases[] = {
      {Kind::SquaredError, 600, 8, false, "34d21c79d7bf6b9f f2a1caf75f723fae/9468 22117861211ca068"},
      {Kind::SquaredError, 2500, 10, true, "62f831e359957565 e16284a4e86ca815/10028 83dead42a84cfb92"},
      {Kind::Logistic, 3000, 10, false, "46fff978c989bc1b e5c3becc9c7e1ac7/10028 5fc06aeff3cf68a4"},
      {Kind::PoissonExposure, 2000, 10, false, "b8c1cabbd69415fa 90a20aa96872bc22/10028 da9f118b5dd2122b"},
      {Kind::PoissonExposure, 3000, 10, true, "dccc4f78ac9a440d 62d42ae4a3f158b6/9748 28639aa1b5308281"},
      {Kind::WeightedSquaredError, 1800, 8, false, "9aad92f5b047ec9b 2bf42457171fcc66/9468 390473d5e8b02d17"},
      {Kind::PoissonExposure, 70000, 4, false, "f79c5b29a9554ed9 b60d30d41faf624a/8348 153f2bc8aa090fa4"},
  };
  for (const auto& c : cases) {
    const RawData d = make_raw(c.kind, c.n_rows, 1000 + c.n_rows + 7 * static_cast<std::uint64_t>(c.kind));
    for (const int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(c.kind)) + ", " + std::to_string(c.n_rows) +
                   " rows, threads " + std::to_string(threads));
      std::string got;
      tbb::task_arena arena(threads);
      arena.execute([&] { got = fit_digest(d, c.kind, c.rounds, c.options); });
      EXPECT_EQ(got, c.digest);
    }
  }
}

}  // namespace
}  // namespace norva::engine::boost
