// Time of one explanation of a boosted model into a purified table bank, and
// of its verification gates.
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
// then on (verify=0 skips that run), and reports the wall time of each, the
// table, factored-effect and box counts, the process's peak resident memory
// and the gates' share of the verified run (with NORVA_PROFILE set, the
// driver's phase lines go to standard error, verify_raw among them). Then
// each gate is timed alone on the bank, the best of three runs: the mass
// check, the shared pass over the check points as the driver runs it
// (reconstruction, three-way equality and the exact variance), the variance
// check on it (its sampled draws, when the points are sampled), and
// reconstruction, variance sum and three-way equality each with its own pass.
//
// Deep interactions, held as factored effects:
//
//   bench_explain 500 20 8 200000 0 64 0 0
//
// 1000 trees of depth 6 on 20 features of at most 3 each, 100000 rows, 8 threads:
//
//   bench_explain 1000 20 6 100000 8 64 3

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/explain/bank_point_checks.hpp"
#include "core/explain/cell_budget.hpp"
#include "core/explain/decomposition_checks.hpp"
#include "core/explain/driver.hpp"
#include "core/explain/purity_checks.hpp"
#include "core/explain/weights.hpp"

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
  const explain::RefMeasure measure = explain::RefMeasure::product_marginals(1.0f);
  auto fail = [](const NrError& e) {
    std::fprintf(stderr, "%s\n", e.display().c_str());
    std::exit(1);
  };
  double secs = 0.0;
  auto run = [&](bool verify) {
    const auto t0 = std::chrono::steady_clock::now();
    auto bank = explain::explain_bank_with_mass(model, rows, measure, budget, verify, std::nullopt);
    secs = seconds_since(t0);
    if (!bank.ok()) fail(bank.error());
    std::size_t boxes = 0;
    for (const explain::FactoredEffect& e : bank->factored) boxes += e.boxes.size();
    std::printf("verify %-3s  %8.3f s  tables %zu  factored %zu  boxes %zu  peak rss %.0f MiB\n", verify ? "on" : "off",
                secs, bank->tables.size(), bank->factored.size(), boxes, peak_rss_mib());
    return std::move(bank).value();
  };
  // Each gate alone, on the bank of an explanation without verification.
  auto gates = [&](const explain::TableBank& bank) {
    auto merged = explain::MergedGrids::from_model(model);
    if (!merged.ok()) fail(merged.error());
    auto weights = explain::build_weights(rows, merged->axes, measure, std::nullopt);
    if (!weights.ok()) fail(weights.error());
    // The best of three runs: the least disturbed by other work on the machine.
    auto timed = [&](const char* name, auto&& gate) {
      double best = 0.0;
      for (int k = 0; k < 3; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        const Status st = gate();
        const double secs = seconds_since(t0);
        if (!st.ok()) fail(st.error());
        best = k == 0 ? secs : std::min(best, secs);
      }
      std::printf("  %-44s %9.1f ms\n", name, best * 1000.0);
    };
    timed("mass conservation", [&] { return explain::check_mass_conservation(model, *weights, bank.f0); });
    std::optional<explain::BankPointChecks> points;
    timed("shared point pass", [&]() -> Status {
      points.reset();
      auto evaluated = explain::BankPointChecks::run(
          model, bank, {.reconstruction = true, .three_way = true, .variance = &*weights});
      if (!evaluated.ok()) return evaluated.error();
      points.emplace(std::move(evaluated).value());
      return points->reconstruction();
    });
    timed(points->sampled() ? "variance sum on it (2^20 draws)" : "variance sum on it",
          [&] { return explain::check_variance_sum(model, bank, *weights, *points); });
    timed("three-way equality on it", [&] { return points->three_way(); });
    timed("reconstruction alone", [&] { return explain::check_reconstruction(model, bank); });
    timed("variance sum alone", [&] { return explain::check_variance_sum(model, bank, *weights); });
    timed("three-way equality alone", [&] { return explain::check_three_way_equal(model, bank); });
  };
  auto all = [&] {
    const explain::TableBank bank = run(false);
    run(false);
    const double off = secs;
    if (verify_run) {
      run(true);
      std::printf("gates in the verified run (on - off)  %8.3f s  = %.1f x the run without them\n", secs - off,
                  secs / off);
    }
    std::printf("gates alone:\n");
    gates(bank);
  };
  if (threads > 0) {
    tbb::task_arena arena(threads);
    arena.execute(all);
  } else {
    all();
  }
  return 0;
}
