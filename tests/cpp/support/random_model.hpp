#pragma once
// Seeded random boosted models with matching binned matrices, and a naive
// per-row scorer built on ObliviousTree::lookup, for tests that compare fast
// kernels against the plain definition.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/data/binned.hpp"
#include "core/engine/mod/model.hpp"
#include "core/loss/types.hpp"

namespace norva::test_support {

/// Small deterministic generator (SplitMix64 over a counter).
class TestRng {
 public:
  explicit TestRng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  /// Uniform integer in [lo, hi].
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi);
  /// Uniform double in [0, 1).
  double unit();
  /// Uniform f32 in [lo, hi).
  float uniform(float lo, float hi);

 private:
  std::uint64_t state_;
};

struct RandomModelOptions {
  std::uint64_t seed = 1;
  std::size_t n_axes = 6;
  std::size_t n_rows = 1000;
  std::size_t n_trees = 20;
  unsigned min_depth = 1;
  unsigned max_depth = 6;
  std::uint16_t max_bins = 16;       // grids get 2..=max_bins bins
  bool categorical_pair = true;      // the last two axes are two channels of one categorical raw feature
  std::size_t n_correction_tables = 0;
  double missing_share = 0.1;        // share of rows in the missing bin 0
  loss::Link link = loss::Link::Identity;
};

struct RandomModelCase {
  engine::Model model;          // valid, schema_version = required version
  data::BinnedMatrix matrix;    // belongs to the model
};

/// A valid random model (built through ObliviousTree::try_new) and a matrix.
RandomModelCase make_random_model(const RandomModelOptions& options);

/// Random bins for the model's grids and provenance.
data::BinnedMatrix random_matrix_for(const engine::Model& model, std::size_t n_rows, std::uint64_t seed,
                                     double missing_share = 0.1);

/// The bins of one row, one per axis.
std::vector<std::uint8_t> row_bins(const data::BinnedMatrix& matrix, std::size_t row);

/// Raw score of one row by the definition: f32 base (offset + f0), then
/// lookup × weight per tree in f64, plus the correction, one f32 rounding.
float naive_raw_score(const engine::Model& model, const data::BinnedMatrix& matrix, std::size_t row,
                      std::optional<float> offset = std::nullopt);

}  // namespace norva::test_support
