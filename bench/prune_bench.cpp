// Time and peak memory of one held-out pruning of a boosted model into a
// table model, stage by stage.
//
//   bench_prune [n_trees=500] [n_features=20] [depth=6] [n_rows=1000000] [n_sel=200000] [threads=0]
//               [per_tree=2] [bins=64] [n_folds=5]
//
// threads=0 runs on the default pool. The model is random: every tree has the
// given depth and splits on `per_tree` raw features (2: an interaction limit
// of 2, so every effect is a table of order one or two; 3 and more need the
// factored effects of the explanation). Targets are Poisson counts around the
// model's own mean; the selection rows are the last n_sel rows. Runs
// prune_model_to_tables_pinned with NORVA_PROFILE set, so the per-stage lines
// go to standard error, and prints the total wall time, the effect and kept
// counts and the peak resident set.

#include <sys/resource.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/prune/prune_model.hpp"

namespace {

using norva::bench::arg;
using norva::bench::random_rows;
using norva::bench::Rng;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double peak_rss_gib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / (1024.0 * 1024.0);  // ru_maxrss is in KiB
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norva;
  const std::size_t n_trees = arg(argc, argv, 1, 500);
  const std::size_t n_features = arg(argc, argv, 2, 20);
  const auto depth = static_cast<unsigned>(arg(argc, argv, 3, 6));
  const std::size_t n_rows = arg(argc, argv, 4, 1'000'000);
  const std::size_t n_sel = arg(argc, argv, 5, 200'000);
  const int threads = static_cast<int>(arg(argc, argv, 6, 0));
  const std::size_t per_tree = arg(argc, argv, 7, 2);
  const auto bins = static_cast<std::uint16_t>(arg(argc, argv, 8, 64));
  const std::size_t n_folds = arg(argc, argv, 9, 5);

  Rng rng{11};
  engine::Model model;
  model.link = loss::Link::Log;
  model.schema.objective = {loss::Link::Log, loss::LossId::Poisson, std::nullopt};
  for (std::size_t f = 0; f < n_features; ++f) {
    data::BorderGrid g;
    g.n_bins = bins;
    for (unsigned k = 0; k + 2 < bins; ++k) g.borders.push_back(static_cast<float>(k) + 0.5f);
    model.grids.push_back(g);
    model.provenance.push_back({FeatureId{static_cast<std::uint32_t>(f)}, AxisKind::numeric()});
    std::string name = "x";
    name += std::to_string(f);
    model.schema.feature_names.push_back(std::move(name));
    model.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  model.f0 = -0.5f;
  for (std::size_t t = 0; t < n_trees; ++t) {
    std::vector<std::uint32_t> feats;
    for (std::size_t k = 0; k < per_tree; ++k) feats.push_back(static_cast<std::uint32_t>(rng.below(n_features)));
    std::vector<engine::Split> splits;
    for (unsigned l = 0; l < depth; ++l) {
      engine::Split s;
      s.axis = feats[rng.below(feats.size())];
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
  std::vector<float> raw(n_rows);
  if (!model.score_trees_prevalidated(rows, std::nullopt, raw).ok()) return 1;
  std::vector<float> y(n_rows), w(n_rows, 1.0f);
  for (std::size_t i = 0; i < n_rows; ++i) {
    // Poisson draw by inversion around the model's own mean.
    const double mean = std::exp(static_cast<double>(raw[i]));
    double p = std::exp(-mean), cdf = p, u = rng.unit();
    int k = 0;
    while (u > cdf && k < 50) {
      ++k;
      p *= mean / k;
      cdf += p;
    }
    y[i] = static_cast<float>(k);
  }
  std::vector<std::size_t> sel;
  for (std::size_t i = n_rows - n_sel; i < n_rows; ++i) sel.push_back(i);

  setenv("NORVA_PROFILE", "1", 1);
  const loss::Loss loss = loss::Loss::poisson();
  auto run = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    prune::PruneConfig cfg;
    auto r = prune::prune_model_to_tables_pinned(model, rows, y, w, std::nullopt, loss,
                                                 explain::RefMeasure::product_marginals(1.0f), true, sel, n_folds,
                                                 cfg, nullptr);
    const double secs = seconds_since(t0);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      std::exit(1);
    }
    std::printf("prune total %8.3f s  effects %zu  kept %zu  path %zu  peak RSS %.2f GiB\n", secs,
                r->second.table_scores.size(), r->second.kept.size(), r->second.path.size(), peak_rss_gib());
  };
  if (threads > 0) {
    tbb::task_arena arena(threads);
    arena.execute(run);
  } else {
    run();
  }
  return 0;
}
