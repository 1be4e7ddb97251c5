// What the machine gives the histogram scatter on many threads, with nothing
// shared: every thread adds its own 8192 rows (already in cache) into its own
// seven 256-cell axis rows of (g, h) pairs and counts, over and over, as the
// fit's scatter does. No pool, no joins, no shared cells: the speed-up from
// one thread to T is the most any histogram build can reach on T threads of
// this machine (cores that share their load and store ports, as hyperthreads
// do, show it at once).
//
//   bench_scatter_ceiling [max_threads=8] [passes=4000]
//
// Prints row × axis updates per second per thread and the speed-up over one
// thread for 1, 2, 4, ... max_threads threads.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"

using norva::bench::arg;
using norva::bench::Rng;

namespace {

constexpr std::size_t kRows = 8192;
constexpr std::size_t kAxes = 7;
constexpr std::size_t kBins = 256;

typedef double GhPair __attribute__((vector_size(16)));

struct Block {
  std::vector<std::uint8_t> bins;  // kAxes columns of kRows
  std::vector<float> g;
  std::vector<float> h;
  std::vector<GhPair> cells;
  std::vector<std::uint32_t> count;
  double sink = 0.0;
};

Block make_block(std::uint64_t seed) {
  Rng rng{seed};
  Block b;
  b.bins.resize(kAxes * kRows);
  for (auto& x : b.bins) x = static_cast<std::uint8_t>(rng.below(255));
  b.g.resize(kRows);
  b.h.resize(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    b.g[r] = rng.unit_f32() - 0.5f;
    b.h[r] = rng.unit_f32();
  }
  b.cells.assign(kAxes * kBins, GhPair{0.0, 0.0});
  b.count.assign(kAxes * kBins, 0);
  return b;
}

void scatter(Block& b, std::size_t passes) {
  std::array<const std::uint8_t*, kAxes> col{};
  for (std::size_t j = 0; j < kAxes; ++j) col[j] = b.bins.data() + j * kRows;
  for (std::size_t p = 0; p < passes; ++p) {
    for (std::size_t r = 0; r < kRows; ++r) {
      const GhPair v = {static_cast<double>(b.g[r]), static_cast<double>(b.h[r])};
#pragma GCC unroll 7
      for (std::size_t j = 0; j < kAxes; ++j) {
        const std::size_t c = j * kBins + col[j][r];
        b.cells[c] += v;
        b.count[c] += 1;
      }
    }
  }
  b.sink = b.cells[3][0] + b.count[5];
}

// Seconds for `threads` threads to each scatter their own block.
double run(std::size_t threads, std::size_t passes) {
  std::vector<Block> blocks;
  for (std::size_t t = 0; t < threads; ++t) blocks.push_back(make_block(100 + t));
  std::vector<std::thread> pool;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back([&, t] { scatter(blocks[t], passes); });
  for (auto& th : pool) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t max_threads = std::max<std::size_t>(arg(argc, argv, 1, 8), 1);
  const std::size_t passes = std::max<std::size_t>(arg(argc, argv, 2, 4000), 1);
  const double updates = static_cast<double>(passes * kRows * kAxes);
  run(1, passes / 4 + 1);  // warm-up
  std::printf("threads  upd/s/thread  speed-up\n");
  std::vector<std::size_t> counts;
  for (std::size_t t = 1; t < max_threads; t *= 2) counts.push_back(t);
  counts.push_back(max_threads);
  double one = 0.0;
  for (const std::size_t t : counts) {
    double best = 1e300;
    for (int rep = 0; rep < 5; ++rep) best = std::min(best, run(t, passes));
    const double per_thread = updates / best;
    if (t == 1) one = per_thread;
    std::printf("%-8zu %.3e     %.2fx\n", t, per_thread, per_thread * static_cast<double>(t) / one);
  }
  return 0;
}
