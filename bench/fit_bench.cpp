// Time of a whole single-output fit: binning once, then the boosting loop.
//
//   bench_fit [n_rows=1000000] [n_features=20] [rounds=100] [depth=6] [threads=0] [loss=se|logistic|poisson]
//             [data=path] [learning_rate=0.1]
//
// threads=0 runs on the default pool. The raw features are uniform f32 columns
// (one value in twenty missing) binned into up to 254 bins; the target is a
// planted function of the first features. With a data file the rows are read
// from it instead (bench/fit_python.py writes one, to time the same fit from
// Python): u64 n_rows, u64 n_features, u64 has_exposure, then the feature
// columns, y and the exposure as f32, all little-endian. Reports the binning
// and fit times in seconds, and the fit's process CPU time per round.

#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/data/bin.hpp"
#include "core/engine/boost/loop/fit_single.hpp"
#include "core/loss/loss.hpp"

namespace {

using norva::bench::arg;
using norva::bench::Rng;

// Reads the rows of a data file; false when it cannot be read.
bool read_rows(const char* path, std::vector<std::vector<float>>& columns, std::vector<float>& y,
               std::optional<std::vector<float>>& exposure) {
  std::ifstream in(path, std::ios::binary);
  std::uint64_t head[3] = {0, 0, 0};
  if (!in.read(reinterpret_cast<char*>(head), sizeof(head))) return false;
  auto read_floats = [&](std::vector<float>& v) {
    v.resize(head[0]);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4)));
  };
  columns.assign(head[1], {});
  for (auto& c : columns) {
    if (!read_floats(c)) return false;
  }
  if (!read_floats(y)) return false;
  if (head[2] != 0 && !read_floats(exposure.emplace())) return false;
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of the whole process, all threads; on a loaded machine the
// one-thread figure stays close to the work done where wall time does not.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

namespace {

// Bins the columns and fits, timing each on a pool of `threads` (0: default).
int run(const std::vector<std::vector<float>>& columns, const std::vector<float>& y,
        const std::optional<std::vector<float>>& exposure, const norva::loss::Loss& loss, const char* loss_name,
        std::uint32_t rounds, std::uint8_t depth, int threads, float learning_rate) {
  norva::engine::Config config;
  config.n_trees = rounds;
  config.learning_rate = learning_rate;
  norva::engine::FitSpec spec(loss);
  if (exposure) spec.exposure = *exposure;
  spec.interaction.max_depth = depth;
  spec.seed = 7;

  tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);
  int status = 0;
  arena.execute([&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto matrix = norva::data::bin::bin_columns(columns, std::nullopt, norva::data::BinConfig{}, 7);
    const double bin_s = seconds_since(t0);
    if (!matrix.ok()) {
      std::fprintf(stderr, "%s\n", matrix.error().display().c_str());
      status = 1;
      return;
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu0 = process_cpu_seconds();
    auto fit = norva::engine::boost::fit_single_scored(config, *matrix, y, spec, {});
    const double fit_s = seconds_since(t1);
    const double fit_cpu = process_cpu_seconds() - cpu0;
    if (!fit.ok()) {
      std::fprintf(stderr, "%s\n", fit.error().display().c_str());
      status = 1;
      return;
    }
    const double dev = static_cast<double>(*loss.deviance(y, fit->raw, std::vector<float>(y.size(), 1.0f)));
    std::printf("rows=%zu features=%zu rounds=%u depth=%u threads=%d loss=%s trees=%zu\n", y.size(), columns.size(),
                rounds, static_cast<unsigned>(depth), threads > 0 ? threads : arena.max_concurrency(), loss_name,
                fit->model.trees.size());
    std::printf("binning %.2f s  fit %.2f s  (%.1f ms/round, cpu %.1f ms/round)  mean deviance %.5f\n", bin_s, fit_s,
                fit_s * 1e3 / rounds, fit_cpu * 1e3 / rounds, dev / static_cast<double>(y.size()));
  });
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = arg(argc, argv, 1, 1000000);
  const std::size_t n_features = arg(argc, argv, 2, 20);
  const auto rounds = static_cast<std::uint32_t>(arg(argc, argv, 3, 100));
  const auto depth = static_cast<std::uint8_t>(arg(argc, argv, 4, 6));
  const int threads = static_cast<int>(arg(argc, argv, 5, 0));
  const char* loss_name = argc > 6 ? argv[6] : "se";
  const char* data_path = argc > 7 ? argv[7] : nullptr;
  const float learning_rate = argc > 8 ? std::strtof(argv[8], nullptr) : 0.1f;

  norva::loss::Loss loss = norva::loss::Loss::squared_error();
  if (std::strcmp(loss_name, "logistic") == 0) loss = norva::loss::Loss::logistic();
  if (std::strcmp(loss_name, "poisson") == 0) loss = norva::loss::Loss::poisson();
  if (data_path != nullptr) {
    std::vector<std::vector<float>> columns;
    std::vector<float> y;
    std::optional<std::vector<float>> exposure;
    if (!read_rows(data_path, columns, y, exposure)) {
      std::fprintf(stderr, "cannot read %s\n", data_path);
      return 1;
    }
    return run(columns, y, exposure, loss, loss_name, rounds, depth, threads, learning_rate);
  }

  Rng rng{42};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::vector<float>> columns(n_features, std::vector<float>(n_rows));
  for (auto& col : columns) {
    for (float& v : col) v = rng.unit() < 0.05 ? nan : static_cast<float>(rng.unit());
  }
  auto x = [&](std::size_t f, std::size_t r) {
    const float v = f < n_features ? columns[f][r] : 0.5f;
    return std::isnan(v) ? 0.5 : static_cast<double>(v);
  };
  std::vector<float> y(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const double eta = std::sin(6.0 * x(0, r)) + (x(1, r) > 0.3 ? 0.5 : -0.5) * x(2, r) + 0.3 * x(3, r) * x(4, r);
    if (std::strcmp(loss_name, "logistic") == 0) {
      y[r] = rng.unit() < 1.0 / (1.0 + std::exp(-eta)) ? 1.0f : 0.0f;
    } else if (std::strcmp(loss_name, "poisson") == 0) {
      const double limit = std::exp(-std::exp(eta - 1.0));
      double p = rng.unit();
      float k = 0.0f;
      while (p > limit) {
        k += 1.0f;
        p *= rng.unit();
      }
      y[r] = k;
    } else {
      y[r] = static_cast<float>(eta + rng.unit() - 0.5);
    }
  }

  return run(columns, y, std::nullopt, loss, loss_name, rounds, depth, threads, learning_rate);
}
