// JSON read throughput of a large single-model document and of a large
// table-model document: MB/s of the record readers alone, of the whole
// decoder (reading, version rules, validation) and of the writer.
//
//   bench_json_read [target_megabytes]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "core/serialize/json_model.hpp"
#include "core/serialize/json_read_model.hpp"
#include "core/serialize/json_read_tables.hpp"
#include "core/serialize/json_reader.hpp"
#include "core/serialize/json_tables.hpp"

using namespace norva;

namespace {

// Runs f `reps` times and returns the fastest wall time in seconds, which is the run least
// disturbed by other work. With reps ≤ 0 it returns 1e300.
template <class F>
double best_seconds(F&& f, int reps) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

// Depth-8 trees over 16 numeric axes of 255 bins, leaves of full f32 precision.
engine::Model large_model(double target_mb) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> leaf(-1.0f, 1.0f);
  engine::Model m;
  constexpr std::uint32_t kAxes = 16;
  for (std::uint32_t a = 0; a < kAxes; ++a) {
    data::BorderGrid g;
    // Each axis has 253 borders, shifted by the axis index so that no two grids are alike; the two
    // further cells bring it to n_bins = 255.
    for (int k = 0; k < 253; ++k) g.borders.push_back(static_cast<float>(k) * 0.37f + static_cast<float>(a));
    g.n_bins = 255;
    m.grids.push_back(std::move(g));
    m.provenance.push_back(AxisProvenance{FeatureId{a}, AxisKind::numeric()});
    m.schema.feature_names.push_back("feature_" + std::to_string(a));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  // About 256 leaf lines of ~25 bytes per tree.
  const auto n_trees = static_cast<std::size_t>(target_mb * 1e6 / (256 * 25.0));
  // The tree count scales with the target: 50 MB gives 50e6 / 6400 ≈ 7812 trees.
  for (std::size_t t = 0; t < n_trees; ++t) {
    engine::WeightedTree wt;
    wt.weight = 0.05f;
    for (std::uint32_t l = 0; l < 8; ++l) {
      // Level l splits on axis (t + l) % 16, so the 8 levels of a tree use 8 distinct consecutive
      // axes. The bin falls in 1 .. 250 and the missing side is a coin flip.
      wt.tree.splits.push_back(engine::Split{(static_cast<std::uint32_t>(t) + l) % kAxes,
                                             static_cast<std::uint8_t>(1 + rng() % 250), (rng() & 1) != 0});
    }
    // Depth 8 gives 2^8 = 256 leaves, the count pushed below.
    wt.tree.depth = 8;
    for (int i = 0; i < 256; ++i) wt.tree.leaves.push_back(leaf(rng));
    m.trees.push_back(std::move(wt));
  }
  // The version is taken after the trees are in place, from the finished model.
  m.schema_version = m.required_schema_version();
  return m;
}

// Numeric raw features of 64 merged cells, an order-1 table per feature and
// order-2 tables over feature pairs until the text reaches the target; cell
// values and supports of full f64 precision.
table_model::TableModel large_table_model(double target_mb) {
  // Each generator here is local with a fixed seed, so both documents come out the same on every
  // run.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::uniform_real_distribution<double> mass(0.0, 500.0);
  table_model::TableModel m;
  constexpr std::uint32_t kRaws = 24;
  constexpr std::uint32_t kCells = 64;
  data::BorderGrid g;
  // 62 borders at 0, 0.25, ..., 15.25, giving 64 cells with the two extra.
  for (std::uint32_t k = 0; k + 2 < kCells; ++k) g.borders.push_back(static_cast<float>(k) * 0.25f);
  g.n_bins = kCells;
  for (std::uint32_t r = 0; r < kRaws; ++r) {
    m.grids.push_back(g);
    m.bank.merged_grids.push_back(g);
    m.provenance.push_back(AxisProvenance{FeatureId{r}, AxisKind::numeric()});
    m.schema.feature_names.push_back("feature_" + std::to_string(r));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  auto axis = [&](std::uint32_t r) {
    explain::AxisId a;
    a.raw = r;
    a.borders = g.borders;
    a.cells = kCells;
    return a;
  };
  // An order-1 table has 64 cells and an order-2 table has 64 × 64 = 4096. Values are uniform in
  // [-1, 1), supports in [0, 500), and every table carries variance 0.5.
  auto table = [&](std::vector<std::uint32_t> raws) {
    explain::EffectTable t;
    std::vector<FeatureId> ids;
    std::vector<std::uint32_t> shape;
    std::size_t cells = 1;
    for (const std::uint32_t r : raws) {
      ids.push_back(FeatureId{r});
      t.axes.push_back(axis(r));
      shape.push_back(kCells);
      cells *= kCells;
    }
    t.u = explain::FeatureSet(ids);
    std::vector<double> values(cells), support(cells);
    for (std::size_t i = 0; i < cells; ++i) {
      values[i] = value(rng);
      support[i] = mass(rng);
    }
    t.values = explain::Tensor::from_parts(shape, std::move(values));
    t.support = explain::Tensor::from_parts(shape, std::move(support));
    t.variance = 0.5;
    return t;
  };
  m.bank.f0 = 0.125;
  for (std::uint32_t r = 0; r < kRaws; ++r) m.bank.tables.push_back(table({r}));
  // About 2 × 4096 cells of ~37 bytes each per order-2 table.
  const auto n_pairs = static_cast<std::size_t>(target_mb * 1e6 / (2 * 4096 * 37.0));
  // Pairs go (0,1), (0,2), ..., (0,23), (1,2), and so on; both loops stop once kRaws + n_pairs
  // tables exist. A 50 MB target asks for 50e6 / 303104 ≈ 164 pairs. The 276 pairs of 24 features
  // run out near 83.7 MB, and above that size the document stops growing.
  for (std::uint32_t a = 0; a < kRaws && m.bank.tables.size() < kRaws + n_pairs; ++a) {
    for (std::uint32_t b = a + 1; b < kRaws && m.bank.tables.size() < kRaws + n_pairs; ++b) {
      m.bank.tables.push_back(table({a, b}));
    }
  }
  return m;
}

// Throughput is document megabytes divided by the best time.
void report(const char* what, double mb, double seconds) {
  std::printf("%-48s %8.1f MB/s  (%.3f s)\n", what, mb / seconds, seconds);
}

void bench_tables(double target_mb) {
  const table_model::TableModel model = large_table_model(target_mb);
  std::string text;
  // Writing is timed first because the readers need its text; the text from the last of the three
  // runs is kept.
  const double write_s = best_seconds(
      [&] {
        auto written = serialize::encode_tables_json(model);
        if (!written.ok()) {
          std::fprintf(stderr, "%s\n", written.error().message().c_str());
          std::abort();
        }
        text = std::move(*written);
      },
      3);
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("tables document: %.1f MB, %zu tables\n", mb, model.bank.tables.size());
  const double records_s = best_seconds(
      [&] {
        // Skips the 9 characters of `"model": ` and stops two characters short of the end, so that
        // the reader sees the table record alone, without the envelope.
        const std::size_t at = text.find("\"model\": ") + 9;
        serialize::JsonReader rm(std::string_view(text).substr(at, text.size() - at - 2));
        if (!serialize::json::read_table_model(rm).ok()) std::abort();
      },
      5);
  const double decode_s = best_seconds(
      [&] {
        // The whole decoder runs on the full text, envelope included.
        if (!serialize::decode_tables_json(text).ok()) std::abort();
      },
      5);
  report("record readers (TableModel)", mb, records_s);
  report("decode_tables_json (read + migrate + validate)", mb, decode_s);
  report("encode_tables_json", mb, write_s);
}

}  // namespace

int main(int argc, char** argv) {
  // The size defaults to 50 MB unless one is given; both documents aim at this size.
  const double target_mb = argc > 1 ? std::strtod(argv[1], nullptr) : 50.0;
  const engine::Model model = large_model(target_mb);
  std::string text;
  // Same order as for the tables: write first, then read back the text the writer produced.
  const double write_s = best_seconds([&] { text = *serialize::encode_model_json(model); }, 3);
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("document: %.1f MB, %zu trees\n", mb, model.trees.size());

  const double records_s = best_seconds(
      [&] {
        // The envelope's "model" value starts after its key; read the record alone.
        const std::size_t at = text.find("\"model\": ") + 9;
        serialize::JsonReader rm(std::string_view(text).substr(at, text.size() - at - 2));
        if (!serialize::json::read_model(rm).ok()) std::abort();
      },
      5);
  const double decode_s = best_seconds(
      [&] {
        // This reads and validates the full document, envelope and all, against the record reader
        // timed above.
        if (!serialize::decode_doc_json(text).ok()) std::abort();
      },
      5);
  report("record readers (Model)", mb, records_s);
  report("decode_doc_json (read + validate)", mb, decode_s);
  report("encode_model_json", mb, write_s);
  // The table document is built and timed after the model document.
  bench_tables(target_mb);
  return 0;
}
