#pragma once
// The boosted model: weighted oblivious trees over binned axes, with the
// axes' border grids and provenance, the link, the exactness mode, the
// schema and an optional out-of-bag correction bank; and the K-class model
// built from one boosted model per class.
//
// A row reaches a leaf of an oblivious tree bit by bit, one bit per level:
//
//   level l tests split l:  bin == 0          -> bit_l = missing_left
//                           1 <= bin <= bin_le -> bit_l = 1
//                           bin > bin_le       -> bit_l = 0
//   leaf index = sum over l of bit_l << l      (level 0 is the lowest bit)
//
// Models are plain records; every operation that changes one builds a new
// value. Copies are deep, runtime-only fields included.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cat/types.hpp"
#include "core/data/binned.hpp"
#include "core/data/grid.hpp"
#include "core/data/ids.hpp"
#include "core/engine/mod/fit_reports.hpp"
#include "core/error/error.hpp"
#include "core/loss/types.hpp"

namespace norva::engine {

/// Deepest tree a model may hold.
inline constexpr unsigned kMaxDepth = 8;
/// Highest document schema version a model may claim.
inline constexpr std::uint32_t kMaxSchemaVersion = 7;

/// One level of an oblivious tree.
struct Split {
  std::uint32_t axis = 0;     // binned axis: index into grids, provenance and a row of bins
  std::uint8_t bin_le = 0;    // value bins b >= 1 with b <= bin_le take bit 1
  bool missing_left = false;  // the bit taken by the missing bin 0
  friend bool operator==(const Split&, const Split&) = default;
};

/// An oblivious tree of depth 1..=8 with max(2^depth, 8) leaf slots.
struct ObliviousTree {
  std::vector<Split> splits;  // level order; split l decides bit l of the leaf index
  std::vector<float> leaves;  // slots from 2^depth on are never addressed
  std::uint8_t depth = 0;     // equals splits.size()

  /// Checked constructor: depth and raw-feature budget (FeatureBudget), split
  /// axes inside `provenance`, then the leaf count.
  static Result<ObliviousTree> try_new(std::vector<Split> splits, std::vector<float> leaves,
                                       std::span<const AxisProvenance> provenance);

  /// Leaf value (without the tree weight) of one row of bins, one per axis.
  Result<float> lookup(std::span<const std::uint8_t> row) const;

  /// Leaf slots a tree of `depth` levels holds: max(2^depth, 8).
  static std::size_t leaf_slots(unsigned depth) { return depth >= 3 ? std::size_t{1} << depth : 8; }

  friend bool operator==(const ObliviousTree&, const ObliviousTree&) = default;
};

/// A tree with its weight; the tree contributes weight × leaf.
struct WeightedTree {
  float weight = 1.0f;
  ObliviousTree tree;
  friend bool operator==(const WeightedTree&, const WeightedTree&) = default;
};

/// `Exact`, or `Approximate` with the reason that explanation reports.
struct ExactnessMode {
  enum class Tag : std::uint8_t { Exact = 0, Approximate = 1 };
  Tag tag = Tag::Exact;
  std::string reason;  // Approximate only

  static ExactnessMode exact() { return {}; }
  static ExactnessMode approximate(std::string reason) { return {Tag::Approximate, std::move(reason)}; }
  bool is_exact() const { return tag == Tag::Exact; }
  friend bool operator==(const ExactnessMode&, const ExactnessMode&) = default;
};

/// One additive correction table over 1..=8 binned axes.
struct CorrectionTable {
  std::vector<std::uint32_t> axes;                      // strictly ascending
  std::vector<std::uint32_t> shape;                     // cells per axis
  std::vector<std::vector<std::uint32_t>> bin_to_cell;  // per axis, the cell of every bin of its grid
  std::vector<double> values;                           // row-major over shape, first axis most significant
  friend bool operator==(const CorrectionTable&, const CorrectionTable&) = default;
};

/// Out-of-bag cell corrections; a row's correction is the f64 sum of its cell
/// in every table, in table order, starting from 0.0.
struct CorrectionBank {
  std::vector<CorrectionTable> tables;
  friend bool operator==(const CorrectionBank&, const CorrectionBank&) = default;
};

/// The descriptive schema shared by boosted and table models.
struct ModelSchema {
  std::vector<std::string> feature_names;  // one per binned axis
  std::vector<AxisKind> feature_kinds;     // one per binned axis, equal to the provenance kinds
  cat::CatEncoderStore cat_encoders;
  std::optional<std::vector<std::string>> class_labels;
  loss::ObjectiveTag objective;  // its link equals the model's link
  friend bool operator==(const ModelSchema&, const ModelSchema&) = default;
};

/// Half-open range [start, end) of tree positions contributed by one bag.
struct BagRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const BagRange&, const BagRange&) = default;
};

/// Training-time bin column of one categorical axis.
struct TrainingCatBins {
  std::uint32_t axis = 0;
  std::vector<std::uint8_t> bins;
  friend bool operator==(const TrainingCatBins&, const TrainingCatBins&) = default;
};

/// The boosted model. The first nine fields are persisted in this order; the
/// rest are runtime-only, never persisted and absent after loading.
struct Model {
  float f0 = 0.0f;                           // intercept on the link scale
  std::vector<WeightedTree> trees;           // model order is the summation order
  std::vector<data::BorderGrid> grids;       // one per binned axis
  std::vector<AxisProvenance> provenance;    // one per binned axis
  loss::Link link = loss::Link::Identity;
  ExactnessMode mode;
  ModelSchema schema;
  std::uint32_t schema_version = 2;          // from required_schema_version() up to 7
  std::optional<CorrectionBank> correction;  // added to every score

  std::optional<std::vector<BagRange>> bag_partition;            // per outer bag, its trees
  std::optional<std::vector<float>> bag_f0;                      // per outer bag, its own intercept
  std::optional<std::vector<std::vector<bool>>> bag_membership;  // per bag, one flag per fit row
  std::optional<std::vector<TrainingCatBins>> training_cat_bins;
  std::optional<std::vector<BagFitReport>> fit_reports;  // bag order
  std::optional<DeltaStepGateReport> delta_step_gate;

  /// Lowest document schema version able to hold the trees (2 without trees).
  std::uint32_t required_schema_version() const;

  /// First violated invariant, checked field by field in a fixed order.
  Status validate() const;

  /// Whether `matrix` belongs to this model: columns, grids, provenance, bins.
  Status validate_binned_matrix(const data::BinnedMatrix& matrix) const;

  /// Raw score of every row into out (n_rows entries) through the compiled
  /// scorer; `matrix` must have passed validate_binned_matrix.
  Status score_trees_prevalidated(const data::BinnedMatrix& matrix, std::optional<std::span<const float>> offset,
                                  std::span<float> out) const;

  /// Predictions (inverse link of the raw scores), one per row.
  Result<std::vector<float>> predict_binned(const data::BinnedMatrix& matrix,
                                            std::optional<std::span<const float>> offset) const;

  /// Raw scores of the listed rows into out[r] (out has n_rows entries; the
  /// other entries keep their values). Runs on the calling thread.
  Status score_trees_rows(const data::BinnedMatrix& matrix, std::span<const std::uint32_t> rows,
                          std::span<float> out) const;

  /// The correction of one row of bins (one per axis); 0.0 without a bank.
  Result<double> correction_delta(std::span<const std::uint8_t> row) const;
};

/// K boosted models over the same grids and provenance, combined by softmax.
struct MultiClassModel {
  std::vector<Model> classes;             // at least 2
  std::vector<std::string> class_labels;  // one per class
  std::uint32_t schema_version = 2;

  /// The largest required version over the classes (2 without classes).
  std::uint32_t required_schema_version() const;

  /// Version, class count and labels, then every class and its agreement with class 0.
  Status validate() const;

  /// Raw scores, n_rows × K row-major (entry j × K + i is row j, class i).
  Result<std::vector<float>> predict_raw(const data::BinnedMatrix& matrix) const;

  /// Softmax probabilities in the layout of predict_raw.
  Result<std::vector<float>> predict_proba(const data::BinnedMatrix& matrix) const;
};

/// Number of distinct raw features behind the splits' axes; splits whose axis
/// lies outside `provenance` are skipped.
std::size_t distinct_raw_count(std::span<const Split> splits, std::span<const AxisProvenance> provenance);

/// The record readers' constructor: checks depth against the split count, the
/// depth range and the leaf count only. Failures are serialization errors
/// whose message the reader turns into its own decode error.
Result<ObliviousTree> finish_oblivious_tree(std::vector<Split> splits, std::vector<float> leaves, std::uint8_t depth);

}  // namespace norva::engine
