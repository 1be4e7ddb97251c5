/*
 * Builds seeded random boosted models with binned matrices to match, plus a slow per-row scorer
 * that tests compare fast kernels against. TestRng steps a counter and mixes it, so each value
 * depends only on the seed and on how many draws came before it. make_random_model draws the
 * intercept, grids, trees and correction tables in a fixed order, then calls random_matrix_for,
 * which runs its own generator. naive_raw_score reads one row through row_bins and adds the tree
 * lookups and the correction delta. Reordering or adding any draw changes every model built from a
 * given seed.
 */
#include "tests/cpp/support/matchers.hpp"
#include "tests/cpp/support/random_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/util/mix.hpp"

namespace norva::test_support {

// The state is a counter stepped by a fixed odd increment, and the output is the mixed counter
// rather than fed-back output, so draw i depends only on the seed and i.
std::uint64_t TestRng::next() {
  state_ += 0x9E3779B97F4A7C15ull;
  return util::splitmix64(state_);
}

// Reduces a full draw modulo the width of the range and shifts it up, so both ends are reachable;
// e.g. between(1, 3) takes next() % 3 in {0, 1, 2} and returns 1, 2 or 3.
std::uint64_t TestRng::between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }

// Keeps the top 53 bits and scales them by 2^-53, giving k / 2^53 for an integer k below 2^53:
// exact in a double and never 1.0.
double TestRng::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

// A linear map of unit(); e.g. uniform(-1, 1) with unit() = 0.25 gives -0.5.
float TestRng::uniform(float lo, float hi) { return lo + static_cast<float>(unit()) * (hi - lo); }

data::BinnedMatrix random_matrix_for(const engine::Model& model, std::size_t n_rows, std::uint64_t seed,
                                     double missing_share) {
  // The XOR gives the matrix its own stream, so make_random_model, which passes its own seed here,
  // does not replay the draws that built the model.
  TestRng rng(seed ^ 0xA5A5A5A5ull);
  data::BinnedMatrix m;
  // The grids and provenance are copied so the matrix passes the scorers' checks that a matrix
  // belongs to its model.
  m.grids = model.grids;
  m.provenance = model.provenance;
  m.n_rows = static_cast<std::uint32_t>(n_rows);
  m.columns.resize(model.grids.size());
  for (std::size_t a = 0; a < model.grids.size(); ++a) {
    const unsigned n_bins = model.grids[a].n_bins;
    auto& col = m.columns[a];
    col.resize(n_rows);
    for (auto& b : col) {
      // Bin 0 is the missing bin, and an axis with fewer than 2 bins has only that bin. Otherwise
      // a row is missing with probability missing_share and takes a bin from 1 to n_bins - 1 if
      // not; e.g. n_bins = 4 gives 1, 2 or 3. Because of short-circuiting, unit() is drawn only
      // when n_bins >= 2.
      b = (n_bins < 2 || rng.unit() < missing_share) ? 0 : static_cast<std::uint8_t>(rng.between(1, n_bins - 1));
    }
  }
  return m;
}

RandomModelCase make_random_model(const RandomModelOptions& o) {
  TestRng rng(o.seed);
  engine::Model model;
  model.link = o.link;
  model.schema.objective.link = o.link;
  model.f0 = rng.uniform(-2.0f, 2.0f);
  const bool pair = o.categorical_pair && o.n_axes >= 2;
  for (std::size_t a = 0; a < o.n_axes; ++a) {
    data::BorderGrid g;
    // The max with 2 keeps the range non-empty when max_bins is below 2, so n_bins falls in [2,
    // max(max_bins, 2)].
    g.n_bins = static_cast<std::uint16_t>(rng.between(2, std::max<std::uint16_t>(o.max_bins, 2)));
    // n_bins - 2 borders at 0.5, 1.5, ...; e.g. 5 bins give 0.5, 1.5, 2.5. With bin 0 held for
    // missing values, these borders leave n_bins - 1 value bins, which matches the 1..n_bins-1
    // range that random_matrix_for draws.
    for (unsigned k = 0; k + 2 < g.n_bins; ++k) g.borders.push_back(static_cast<float>(k) + 0.5f);
    model.grids.push_back(std::move(g));
    AxisProvenance p;
    p.raw = FeatureId{static_cast<std::uint32_t>(a)};
    // With the pair option, the last two axes both point at raw feature n_axes - 2, with encoding
    // ids 0 and 1; e.g. n_axes = 6 makes axes 4 and 5 channels 0 and 1 of raw 4. Each channel also
    // gets its own encoder entry.
    if (pair && a + 2 >= o.n_axes) {
      // Two channels of the same raw categorical feature.
      p.raw = FeatureId{static_cast<std::uint32_t>(o.n_axes - 2)};
      p.kind = AxisKind::categorical(TsEncodingId{static_cast<std::uint8_t>(a + 2 - o.n_axes)});
      cat::CatEncoder enc;
      enc.raw = p.raw;
      enc.id = p.kind.encoding;
      model.schema.cat_encoders.encoders.push_back(enc);
    }
    model.provenance.push_back(p);
    model.schema.feature_names.push_back("f" + std::to_string(a));
    model.schema.feature_kinds.push_back(p.kind);
  }
  for (std::size_t t = 0; t < o.n_trees; ++t) {
    const unsigned depth = static_cast<unsigned>(rng.between(o.min_depth, o.max_depth));
    std::vector<engine::Split> splits;
    for (unsigned l = 0; l < depth; ++l) {
      engine::Split s;
      // Each level draws any axis, a threshold bin from 0 to that axis's n_bins - 1, and the
      // missing side from the low bit of one full draw.
      s.axis = static_cast<std::uint32_t>(rng.between(0, o.n_axes - 1));
      s.bin_le = static_cast<std::uint8_t>(rng.between(0, model.grids[s.axis].n_bins - 1u));
      s.missing_left = rng.next() & 1u;
      splits.push_back(s);
    }
    std::vector<float> leaves(engine::ObliviousTree::leaf_slots(depth));
    for (float& v : leaves) v = rng.uniform(-1.0f, 1.0f);
    // try_new checks the splits against the provenance; a failed check is recorded as a test
    // failure.
    auto tree = engine::ObliviousTree::try_new(std::move(splits), std::move(leaves), model.provenance);
    EXPECT_TRUE(tree.ok()) << tree.error().display();
    model.trees.push_back({rng.uniform(0.1f, 1.5f), std::move(*tree)});
  }
  if (o.n_correction_tables > 0) {
    engine::CorrectionBank bank;
    for (std::size_t m = 0; m < o.n_correction_tables; ++m) {
      engine::CorrectionTable ct;
      // Each table spans 1 to 3 distinct axes, and never more axes than the model has.
      const std::size_t order = rng.between(1, std::min<std::size_t>(3, o.n_axes));
      std::vector<std::uint32_t> axes;
      // Redraws until it has `order` distinct axes; this ends because order never exceeds n_axes.
      while (axes.size() < order) {
        const auto a = static_cast<std::uint32_t>(rng.between(0, o.n_axes - 1));
        if (std::find(axes.begin(), axes.end(), a) == axes.end()) axes.push_back(a);
      }
      std::sort(axes.begin(), axes.end());
      std::size_t cells = 1;
      for (std::uint32_t a : axes) {
        // Each axis gets 1 to 4 cells and a random map from every one of its bins, the missing bin
        // 0 included, to a cell. The table holds the product of the shapes; e.g. shapes 2 and 3
        // give 6 values, each in [-0.1, 0.1).
        const auto shape = static_cast<std::uint32_t>(rng.between(1, 4));
        std::vector<std::uint32_t> b2c(model.grids[a].n_bins);
        for (auto& c : b2c) c = static_cast<std::uint32_t>(rng.between(0, shape - 1));
        ct.shape.push_back(shape);
        ct.bin_to_cell.push_back(std::move(b2c));
        cells *= shape;
      }
      ct.axes = std::move(axes);
      for (std::size_t i = 0; i < cells; ++i) ct.values.push_back(rng.unit() * 0.2 - 0.1);
      bank.tables.push_back(std::move(ct));
    }
    model.correction = std::move(bank);
  }
  // Set last, from the finished model with its trees and correction bank in place.
  model.schema_version = model.required_schema_version();
  RandomModelCase out;
  // The matrix is built from the model before it is moved into out.
  out.matrix = random_matrix_for(model, o.n_rows, o.seed, o.missing_share);
  out.model = std::move(model);
  return out;
}

std::vector<std::uint8_t> row_bins(const data::BinnedMatrix& matrix, std::size_t row) {
  std::vector<std::uint8_t> bins(matrix.columns.size());
  for (std::size_t a = 0; a < bins.size(); ++a) bins[a] = matrix.columns[a][row];
  return bins;
}

float naive_raw_score(const engine::Model& model, const data::BinnedMatrix& matrix, std::size_t row,
                      std::optional<float> offset) {
  const std::vector<std::uint8_t> bins = row_bins(matrix, row);
  // The offset and f0 are added in float before widening, so the base carries its own float
  // rounding.
  const float base = offset ? *offset + model.f0 : model.f0;
  double acc = static_cast<double>(base);
  for (const engine::WeightedTree& wt : model.trees) {
    auto leaf = wt.tree.lookup(bins);
    EXPECT_TRUE(IsOk(leaf));
    // Trees are added in double, in model.trees order; a failed lookup is recorded as a test
    // failure.
    acc += static_cast<double>(*leaf) * static_cast<double>(wt.weight);
  }
  auto corr = model.correction_delta(bins);
  EXPECT_TRUE(IsOk(corr));
  // The correction delta is added in double as well, so the result is rounded to float once, at
  // the end.
  return static_cast<float>(acc + *corr);
}

}  // namespace norva::test_support
