#pragma once
// Per-level moments and the prior index of the leakage-free training
// encodings.
//
// The leave-one-out and ordered schemes need, once per row, the pooled mean
// of all other levels (the prior) and an Auto shrinkage strength estimated
// from the same levels. TrainingPriorIndex keeps the present levels in a
// treap ordered by (level mean, level id) and heap-ordered by a fixed hashed
// priority per level; every node carries the Summary of its subtree, so a
// level's moment is replaced in expected O(log L) and the prior is read at
// the root. Because keys and priorities fix the treap uniquely, the shape and
// every summary depend only on the present levels, never on the order in
// which their moments were stored.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/cat/types.hpp"
#include "core/error/error.hpp"

namespace norva::cat {

/// Weighted moments of a set of rows of one level: total weight, weighted
/// mean of the ratios wy / w, and weighted squared deviations from it.
struct TrainingMoment {
  double w = 0.0;
  double mean = 0.0;
  double m2 = 0.0;

  /// Adds one row with ratio `ratio` and weight `weight` (> 0).
  void add(double ratio, double weight);
  /// The moment of the union of a (first) and b.
  static TrainingMoment join(const TrainingMoment& a, const TrainingMoment& b);
};

namespace training_prior {

/// Aggregate of a set of present levels.
struct Summary {
  double w = 0.0;
  double mean = 0.0;
  double between_m2 = 0.0;
  double within_m2 = 0.0;
  std::uint64_t count = 0;
  double min_mean = 0.0;
  double max_mean = 0.0;
  double min_w = 0.0;
  double max_w = 0.0;

  /// The summary of one present level.
  static Summary of_level(const TrainingMoment& m) { return {m.w, m.mean, 0.0, m.m2, 1, m.mean, m.mean, m.w, m.w}; }
  /// The summary of the union of two disjoint level sets.
  static Summary merge(const Summary& a, const Summary& b);
};

namespace detail {
// Minimum and maximum that return the other side when one is NaN (as
// fmin/fmax do), written out so that they inline in the hot walks.
inline double min_keep(double a, double b) { return b < a || a != a ? b : a; }
inline double max_keep(double a, double b) { return b > a || a != a ? b : a; }
}  // namespace detail

inline Summary Summary::merge(const Summary& a, const Summary& b) {
  if (a.count == 0) return b;
  if (b.count == 0) return a;
  Summary out;
  const double total = a.w + b.w;
  if (total > 0.0) {
    const double d = b.mean - a.mean;
    out.w = total;
    out.mean = a.mean + d * b.w / total;
    out.between_m2 = a.between_m2 + b.between_m2 + a.w * (d * d) * b.w / total;
  }
  out.within_m2 = a.within_m2 + b.within_m2;
  out.count = a.count + b.count;
  // A NaN on the b side keeps a's value.
  out.min_mean = detail::min_keep(a.min_mean, b.min_mean);
  out.max_mean = detail::max_keep(a.max_mean, b.max_mean);
  out.min_w = detail::min_keep(a.min_w, b.min_w);
  out.max_w = detail::max_keep(a.max_w, b.max_w);
  return out;
}

/// A prior and the shrinkage strength to use with it (always Fixed).
struct PriorStrength {
  float prior = 0.0f;
  Smooth strength = Smooth::fixed(0.0f);
};

class TrainingPriorIndex {
 public:
  /// An index of `n_levels` absent levels.
  static Result<TrainingPriorIndex> create(std::size_t n_levels);

  /// Stores a level's moment; the level is in the tree exactly when w > 0.
  Status set(std::size_t level, const TrainingMoment& moment);

  /// The pooled mean of the present levels and the strength for `smooth`.
  Result<PriorStrength> prior(Smooth smooth) const;

  /// Summary of every present level (the empty summary without any).
  Summary root_summary() const;

  /// Level ids in pre-order; with the (mean, id) order it fixes the shape.
  std::vector<std::uint64_t> preorder() const;

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  struct Node {
    std::uint64_t left = kNone;
    std::uint64_t right = kNone;
    TrainingMoment moment;
    Summary summary;
    std::uint64_t priority = 0;
  };
  struct Pair {
    std::uint64_t left;
    std::uint64_t right;
  };

  // Internal operations run on validated indices; an index outside the node
  // list (which a correct tree never holds) raises `escaped` instead of being
  // followed, and the public caller turns it into an internal error.
  bool valid(std::uint64_t i) const { return i < nodes_.size(); }
  bool precedes(std::uint64_t a, std::uint64_t b) const;
  bool heap_before(std::uint64_t a, std::uint64_t b) const;
  void refresh(std::uint64_t x, bool& escaped);
  Pair split(std::uint64_t t, std::uint64_t a, bool& escaped);
  std::uint64_t merge(std::uint64_t a, std::uint64_t b, bool& escaped);
  std::uint64_t remove(std::uint64_t t, std::uint64_t a, bool& escaped);
  Summary credible(std::uint64_t t, double b, double threshold, bool& escaped) const;
  bool update_in_place(std::uint64_t level, const TrainingMoment& moment, bool& escaped);

  std::vector<Node> nodes_;
  std::uint64_t root_ = kNone;
  std::vector<std::uint64_t> path_;  // scratch of update_in_place, reused across calls
};

}  // namespace training_prior
}  // namespace norva::cat
