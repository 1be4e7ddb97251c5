// Fitted models pinned bit for bit: one small fit per objective, digested
// into a hash of every tree's splits, leaf bits and weight and the intercept,
// followed by the tree count.
// A change that should leave results bit-identical must leave these alone;
// a deliberate change of the fitted models updates the table and says why.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/engine/boost/loop/fit_single.hpp"
#include "core/engine/boost/loop/multiclass_single.hpp"
#include "tests/cpp/engine/boost/fit_fixtures.hpp"

namespace norva::engine::boost {
namespace {

using testing::Family;

// FNV-1a over the fields that decide every score.
struct Digest {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void add(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 0x100000001b3ull;
    }
  }
  void add(const Model& m) {
    add(std::bit_cast<std::uint32_t>(m.f0));
    add(m.trees.size());
    for (const WeightedTree& t : m.trees) {
      add(std::bit_cast<std::uint32_t>(t.weight));
      add(t.tree.depth);
      for (const Split& s : t.tree.splits) add((std::uint64_t{s.axis} << 16) | (s.bin_le << 1) | s.missing_left);
      for (const float v : t.tree.leaves) add(std::bit_cast<std::uint32_t>(v));
    }
  }
  std::string hex() const {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
  }
};

Config small_config() {
  Config c;
  c.n_trees = 12;
  c.learning_rate = 0.2f;
  c.validation_fraction = 0.2f;
  c.early_stopping_rounds = 4;
  return c;
}

// Runs on a three-thread pool: the models do not depend on the width.
template <class F>
std::string digest_on_pool(F&& fit) {
  std::string out;
  tbb::task_arena arena(3);
  arena.execute([&] { out = fit(); });
  return out;
}

TEST(GoldenModel, OneSmallFitPerObjectiveIsUnchanged) {
  const struct {
    Family family;
    bool options;  // weights, exposure, row sampling, L1, quantized histograms, split noise
    const char* digest;
  } cases[] = {
      {Family::SquaredError, false, "bdfd3320a02173cb/12"},
      {Family::SquaredError, true, "a2107de7fec8542d/12"},
      {Family::Logistic, false, "a542eaefa1c7b57b/5"},
      {Family::Poisson, false, "130d71890934aca1/8"},
      {Family::Poisson, true, "29138ecec12c6640/7"},
      {Family::Gamma, false, "2cc562ad69b6b9cd/12"},
      {Family::Tweedie, false, "4c1c29c395a7c903/11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(testing::family_name(c.family)) + (c.options ? " with options" : ""));
    testing::PlantedOptions o;
    o.n_rows = 1500;
    o.family = c.family;
    o.weights = c.options;
    o.exposure = c.options && c.family == Family::Poisson;
    const testing::PlantedData d = testing::make_planted(o);
    Config config = small_config();
    if (c.options) {
      config.subsample = 0.7f;
      config.l1_leaf = 0.5f;
      config.hist_precision = HistPrecision::Quantized;
      config.booster.random_strength = 0.3f;
    }
    const std::string got = digest_on_pool([&] {
      const Result<SingleFit> fit = fit_single_scored(config, d.matrix, d.y, d.spec(testing::family_loss(c.family)), {});
      if (!fit.ok()) return fit.error().display();
      Digest h;
      h.add(fit->model);
      return h.hex() + "/" + std::to_string(fit->model.trees.size());
    });
    EXPECT_EQ(got, c.digest);
  }
}

TEST(GoldenModel, SoftmaxFitIsUnchanged) {
  testing::PlantedOptions o;
  o.n_rows = 1500;
  testing::PlantedData d = testing::make_planted(o);
  // Three classes from the planted predictor's terciles.
  for (float& y : d.y) y = y < -0.2f ? 0.0f : (y < 0.4f ? 1.0f : 2.0f);
  const std::vector<std::string> labels = {"a", "b", "c"};
  const std::string got = digest_on_pool([&] {
    const Result<MultiClassModel> fit =
        fit_multiclass_single(small_config(), d.matrix, d.y, 3, labels, FitSpec(loss::Loss::squared_error()), {});
    if (!fit.ok()) return fit.error().display();
    Digest h;
    std::size_t n_trees = 0;
    for (const Model& m : fit->classes) {
      h.add(m);
      n_trees += m.trees.size();
    }
    return h.hex() + "/" + std::to_string(n_trees);
  });
  EXPECT_EQ(got, "80d858019928fd3f/36");
}

}  // namespace
}  // namespace norva::engine::boost
