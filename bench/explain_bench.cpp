// Time of one explanation of a boosted model into a purified table bank.
//
//   bench_explain [n_trees=1000] [n_features=20] [depth=6] [n_rows=200000] [threads=0] [bins=64] [limit=2] [verify=1]
//
// threads=0 runs on the default pool. The model is random: every tree has
// the given depth and splits on at most `limit` raw features drawn for it (as
// a model grown with that interaction limit; limit=0 draws every split's
// feature from all of them), each feature's grid has `bins` bins and every
// split threshold is drawn from it, so the merged grids keep most borders.
// The rows are uniform over the bins (one in twenty missing). Explains under
// ProductMarginals(1) with the Factored policy, verification off twice and
// then on (verify=0 skips that run: its checks evaluate every box at up to
// 2^20 points), and reports the wall time of each, the table, factored-effect and
// box counts, and the process's peak resident memory.
//
// Deep interactions, held as factored effects:
//
//   bench_explain 500 20 8 200000 0 64 0 0

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/explain/cell_budget.hpp"
#include "core/explain/driver.hpp"

namespace {

using norva::bench::arg;
using norva::bench::random_rows;
using norva::bench::Rng;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Peak resident set size (VmHWM) in MiB, or -1 where it cannot be read.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return static_cast<double>(std::strtoull(line.c_str() + 6, nullptr, 10)) / 1024.0;
  }
  return -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norva;
  const std::size_t n_trees = arg(argc, argv, 1, 1000);
  const std::size_t n_features = arg(argc, argv, 2, 20);
  const auto depth = static_cast<unsigned>(arg(argc, argv, 3, 6));
  const std::size_t n_rows = arg(argc, argv, 4, 200000);
  const int threads = static_cast<int>(arg(argc, argv, 5, 0));
  const auto bins = static_cast<std::uint16_t>(arg(argc, argv, 6, 64));
  const std::size_t limit = arg(argc, argv, 7, 2);
  const bool verify_run = arg(argc, argv, 8, 1) != 0;

  Rng rng{7};
  engine::Model model;
  for (std::size_t f = 0; f < n_features; ++f) {
    data::BorderGrid g;
    g.n_bins = bins;
    for (unsigned k = 0; k + 2 < bins; ++k) g.borders.push_back(static_cast<float>(k) + 0.5f);
    model.grids.push_back(g);
    model.provenance.push_back({FeatureId{static_cast<std::uint32_t>(f)}, AxisKind::numeric()});
    model.schema.feature_names.push_back(fmt::format("x{}", f));
    model.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  model.f0 = 0.1f;
  for (std::size_t t = 0; t < n_trees; ++t) {
    std::vector<std::uint32_t> drawn;
    for (std::size_t k = 0; k < limit; ++k) drawn.push_back(static_cast<std::uint32_t>(rng.below(n_features)));
    std::vector<engine::Split> splits;
    for (unsigned l = 0; l < depth; ++l) {
      engine::Split s;
      s.axis = drawn.empty() ? static_cast<std::uint32_t>(rng.below(n_features)) : drawn[rng.below(drawn.size())];
      s.bin_le = static_cast<std::uint8_t>(1 + rng.below(bins - 2));
      s.missing_left = (rng.next() & 1u) != 0;
      splits.push_back(s);
    }
    std::vector<float> leaves(engine::ObliviousTree::leaf_slots(depth));
    for (float& v : leaves) v = static_cast<float>(rng.unit() * 0.2 - 0.1);
    auto tree = engine::ObliviousTree::try_new(std::move(splits), std::move(leaves), model.provenance);
    if (!tree.ok()) {
      std::fprintf(stderr, "%s\n", tree.error().display().c_str());
      return 1;
    }
    model.trees.push_back({0.1f, std::move(*tree)});
  }
  model.schema_version = model.required_schema_version();

  const data::BinnedMatrix rows = random_rows(model, n_rows, bins, rng);

  const explain::TableCellBudget budget{explain::OverflowPolicy::factored(), 2'000'000, 32'000'000};
  auto run = [&](bool verify) {
    const auto t0 = std::chrono::steady_clock::now();
    auto bank = explain::explain_bank_with_mass(model, rows, explain::RefMeasure::product_marginals(1.0f), budget,
                                                verify, std::nullopt);
    const double secs = seconds_since(t0);
    if (!bank.ok()) {
      std::fprintf(stderr, "%s\n", bank.error().display().c_str());
      std::exit(1);
    }
    std::size_t boxes = 0;
    for (const explain::FactoredEffect& e : bank->factored) boxes += e.boxes.size();
    std::printf("verify %-3s  %8.3f s  tables %zu  factored %zu  boxes %zu  peak rss %.0f MiB\n", verify ? "on" : "off",
                secs, bank->tables.size(), bank->factored.size(), boxes, peak_rss_mib());
  };
  auto both = [&] {
    run(false);
    run(false);
    if (verify_run) run(true);
  };
  if (threads > 0) {
    tbb::task_arena arena(threads);
    arena.execute(both);
  } else {
    both();
  }
  return 0;
}
