/*
 * Keeps a weighted running moment of a target ratio per categorical level, plus an index over the
 * levels that yields the channel prior and its Auto strength as single levels change.
 * TrainingMoment accumulates weight, mean and M2 in Welford form and joins two moments.
 * TrainingPriorIndex is a treap over level ids keyed by (mean, id) with fixed hash priorities, and
 * each node caches a Summary of its subtree that is recomputed bottom-up after every split, merge,
 * remove or in-place update. set replaces one level's moment, and prior reads the root summary,
 * using credible to collect only the levels far from the prior. An out-of-range index met during
 * any walk raises an escaped flag that set and prior report as an internal error.
 */
#include "core/cat/training_prior.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/util/checked.hpp"
#include "core/util/float.hpp"
#include "core/util/mix.hpp"

namespace norva::cat {

void TrainingMoment::add(double ratio, double weight) {
  const double total = w + weight;
  // A non-positive total weight resets the moment to empty instead of dividing by it.
  if (total <= 0.0) {
    *this = {};
    return;
  }
  const double d = ratio - mean;
  const double old_w = w;
  w = total;
  // Example: w=2, mean=1, m2=0, adding ratio 4 with weight 1 gives total 3, d=3, mean=2,
  // m2=0+2*9*1/3=6. That matches the values 1, 1, 4.
  mean = mean + d * weight / total;
  m2 = m2 + old_w * (d * d) * weight / total;
}

TrainingMoment TrainingMoment::join(const TrainingMoment& a, const TrainingMoment& b) {
  const double total = a.w + b.w;
  if (total <= 0.0) return {};
  const double d = b.mean - a.mean;
  // Example: a={w 1, mean 0}, b={w 1, mean 2} gives w=2, mean=1, m2=1*4*1/2=2.
  return {total, a.mean + d * b.w / total, a.m2 + b.m2 + a.w * (d * d) * b.w / total};
}

namespace training_prior {

namespace {

constexpr double kTiny = 1e-12;
constexpr double kMaxStrength = 1e6;
constexpr double kCredibleZ = 9.0;
constexpr double kCredibleOffset = 0.0266;
constexpr const char* kEscaped = "prior index escaped";

}  // namespace

Result<TrainingPriorIndex> TrainingPriorIndex::create(std::size_t n_levels) {
  // Level ids must fit in u32, so up to 2^32 levels are allowed.
  if (n_levels > std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
    return NrError::invalid_input("too many categorical levels");
  }
  TrainingPriorIndex index;
  NR_ASSIGN_OR_RETURN(index.nodes_, util::try_alloc<Node>(n_levels, "prior index"));
  for (std::size_t level = 0; level < n_levels; ++level) {
    // The priority is a fixed hash of the level id alone, so the treap's
    // shape never depends on insertion order.
    index.nodes_[level].priority =
        util::splitmix64((std::uint64_t{level} * util::kGoldenGamma) ^ 0xbcb9652190787c9dull);
  }
  return index;
}

// Callers have checked both indices.
bool TrainingPriorIndex::precedes(std::uint64_t a, std::uint64_t b) const {
  // Ties on the mean's total-order key break by id, so every level has a distinct key and the
  // in-order position is fully fixed.
  const std::uint64_t ka = util::total_order_key(nodes_[a].moment.mean);
  const std::uint64_t kb = util::total_order_key(nodes_[b].moment.mean);
  if (ka != kb) return ka < kb;
  return a < b;
}

bool TrainingPriorIndex::heap_before(std::uint64_t a, std::uint64_t b) const {
  // A smaller priority sits nearer the root, with ties broken by id.
  if (nodes_[a].priority != nodes_[b].priority) return nodes_[a].priority < nodes_[b].priority;
  return a < b;
}

// The summary is built as left subtree, then this level (only if its weight is positive), then
// right subtree. Merging in in-order order keeps summaries reproducible bit for bit.
void TrainingPriorIndex::refresh(std::uint64_t x, bool& escaped) {
  if (!valid(x)) {
    escaped = true;
    return;
  }
  Node& n = nodes_[x];
  Summary s;
  if (n.left != kNone) {
    if (!valid(n.left)) {
      escaped = true;
      return;
    }
    s = nodes_[n.left].summary;
  }
  if (n.moment.w > 0.0) s = Summary::merge(s, Summary::of_level(n.moment));
  if (n.right != kNone) {
    if (!valid(n.right)) {
      escaped = true;
      return;
    }
    s = Summary::merge(s, nodes_[n.right].summary);
  }
  n.summary = s;
}

// The left part gets nodes whose key precedes a's current key, and the right part gets the rest. a
// must not be in tree t when inserting.
TrainingPriorIndex::Pair TrainingPriorIndex::split(std::uint64_t t, std::uint64_t a, bool& escaped) {
  if (t == kNone) return {kNone, kNone};
  if (!valid(t) || !valid(a)) {
    escaped = true;
    return {kNone, kNone};
  }
  if (precedes(t, a)) {
    const Pair p = split(nodes_[t].right, a, escaped);
    nodes_[t].right = p.left;
    refresh(t, escaped);
    return {t, p.right};
  }
  const Pair p = split(nodes_[t].left, a, escaped);
  nodes_[t].left = p.right;
  refresh(t, escaped);
  return {p.left, t};
}

// Every key in a must precede every key in b; the root is chosen by heap order.
std::uint64_t TrainingPriorIndex::merge(std::uint64_t a, std::uint64_t b, bool& escaped) {
  if (a == kNone) return b;
  if (b == kNone) return a;
  if (!valid(a) || !valid(b)) {
    escaped = true;
    return kNone;
  }
  if (heap_before(a, b)) {
    nodes_[a].right = merge(nodes_[a].right, b, escaped);
    refresh(a, escaped);
    return a;
  }
  nodes_[b].left = merge(a, nodes_[b].left, escaped);
  refresh(b, escaped);
  return b;
}

// The walk compares a's stored mean with each node, so that mean must still be the one a was
// inserted under.
std::uint64_t TrainingPriorIndex::remove(std::uint64_t t, std::uint64_t a, bool& escaped) {
  if (t == kNone) return kNone;
  if (!valid(t) || !valid(a)) {
    escaped = true;
    return kNone;
  }
  if (t == a) return merge(nodes_[a].left, nodes_[a].right, escaped);
  if (precedes(a, t)) {
    nodes_[t].left = remove(nodes_[t].left, a, escaped);
  } else {
    nodes_[t].right = remove(nodes_[t].right, a, escaped);
  }
  refresh(t, escaped);
  return t;
}

// The treap is a canonical function of the present levels: keys and
// priorities fix its shape, and every summary is recomputed bottom-up from
// its children. When a present level's new mean keeps it between the same
// in-order neighbours, the shape cannot change, so storing the moment and
// refreshing the path to the root yields the very tree (and summaries, bit
// for bit) that removing and re-inserting the level would build.
bool TrainingPriorIndex::update_in_place(std::uint64_t level, const TrainingMoment& moment, bool& escaped) {
  path_.clear();
  std::uint64_t pred = kNone;
  std::uint64_t succ = kNone;
  std::uint64_t x = root_;
  // Descending by key records the path. pred and succ are the last ancestors at which the walk
  // went right and left.
  while (x != level) {
    if (x == kNone || !valid(x)) {
      escaped = true;
      return false;
    }
    path_.push_back(x);
    if (precedes(level, x)) {
      succ = x;
      x = nodes_[x].left;
    } else {
      pred = x;
      x = nodes_[x].right;
    }
  }
  // Nearest neighbours inside the level's own subtrees.
  for (std::uint64_t y = nodes_[level].left; y != kNone; y = nodes_[y].right) {
    if (!valid(y)) {
      escaped = true;
      return false;
    }
    pred = y;
  }
  for (std::uint64_t y = nodes_[level].right; y != kNone; y = nodes_[y].left) {
    if (!valid(y)) {
      escaped = true;
      return false;
    }
    succ = y;
  }
  const TrainingMoment old = nodes_[level].moment;
  nodes_[level].moment = moment;
  // Storing the new moment and then failing restores the old one, because set falls back to
  // remove, which needs the old mean in place.
  if ((pred != kNone && !precedes(pred, level)) || (succ != kNone && !precedes(level, succ))) {
    nodes_[level].moment = old;
    return false;
  }
  refresh(level, escaped);
  // The level is refreshed first, then its ancestors from deepest to the root, so each summary
  // reads already updated children.
  for (std::size_t i = path_.size(); i-- > 0;) refresh(path_[i], escaped);
  return true;
}

Status TrainingPriorIndex::set(std::size_t level, const TrainingMoment& moment) {
  if (!valid(level)) return NrError::internal(kEscaped);
  bool escaped = false;
  // An in-place update is tried only when the level is present both before and after, that is,
  // with positive weight.
  if (nodes_[level].moment.w > 0.0 && moment.w > 0.0 && update_in_place(level, moment, escaped)) {
    if (escaped) return NrError::internal(kEscaped);
    return {};
  }
  if (escaped) return NrError::internal(kEscaped);
  if (nodes_[level].moment.w > 0.0) {
    // Removal walks by the old mean, so it happens before the new moment is stored.
    root_ = remove(root_, level, escaped);
  }
  // Links are cleared, and a level with zero weight stays out of the tree with an empty summary.
  Node& n = nodes_[level];
  n.moment = moment;
  n.left = kNone;
  n.right = kNone;
  n.summary = moment.w > 0.0 ? Summary::of_level(moment) : Summary{};
  if (moment.w > 0.0) {
    const Pair p = split(root_, level, escaped);
    // The tree is split around the new key, then rejoined as left part, the node, and right part.
    root_ = merge(merge(p.left, level, escaped), p.right, escaped);
  }
  if (escaped) return NrError::internal(kEscaped);
  return {};
}

Summary TrainingPriorIndex::root_summary() const {
  if (root_ == kNone || !valid(root_)) return {};
  return nodes_[root_].summary;
}

std::vector<std::uint64_t> TrainingPriorIndex::preorder() const {
  std::vector<std::uint64_t> out;
  std::vector<std::uint64_t> stack;
  if (root_ != kNone) stack.push_back(root_);
  while (!stack.empty()) {
    const std::uint64_t x = stack.back();
    stack.pop_back();
    // Invalid indices are skipped here rather than flagged.
    if (!valid(x)) continue;
    out.push_back(x);
    if (nodes_[x].right != kNone) stack.push_back(nodes_[x].right);
    if (nodes_[x].left != kNone) stack.push_back(nodes_[x].left);
  }
  return out;
}

// Summary of the levels of subtree t with w * (mean - b)^2 > threshold. The
// subtree's mean range and weight range bound every level in it, so whole
// subtrees are rejected (far bound) or accepted (near bound) without descent.
Summary TrainingPriorIndex::credible(std::uint64_t t, double b, double threshold, bool& escaped) const {
  if (t == kNone) return {};
  if (!valid(t)) {
    escaped = true;
    return {};
  }
  const Node& x = nodes_[t];
  const Summary& s = x.summary;
  const double h = std::max(std::fabs(s.min_mean - b), std::fabs(s.max_mean - b));
  // Far bound: h is the largest distance of any mean in the subtree from b, and max_w is its
  // largest weight. If even h^2*max_w does not exceed the threshold, no level qualifies.
  if (threshold >= h * h * s.max_w) return {};
  const double g = std::max({s.min_mean - b, b - s.max_mean, 0.0});
  // Near bound: g is the distance from b to the subtree's mean range, or 0 if b lies inside it. If
  // g^2*min_w already exceeds the threshold, every level qualifies and the cached summary is used.
  if (g * g * s.min_w > threshold) return s;
  Summary out = credible(x.left, b, threshold, escaped);
  const TrainingMoment& m = x.moment;
  const double dev = m.mean - b;
  if (m.w > 0.0 && m.w * (dev * dev) > threshold) out = Summary::merge(out, Summary::of_level(m));
  return Summary::merge(out, credible(x.right, b, threshold, escaped));
}

Result<PriorStrength> TrainingPriorIndex::prior(Smooth smooth) const {
  const Summary s = root_summary();
  // An empty index gives prior 0 and strength 0 for both Fixed and Auto.
  if (root_ == kNone || s.count == 0) return PriorStrength{0.0f, Smooth::fixed(0.0f)};
  const float prior = static_cast<float>(s.mean);
  if (smooth.tag == Smooth::Tag::Fixed) return PriorStrength{prior, smooth};

  // b is the f32 prior widened back to double, so Auto measures deviations from the prior actually
  // returned.
  const double b = static_cast<double>(prior);
  const double k = static_cast<double>(s.count);
  const double total = s.w;
  double m = 0.0;
  // This is the same estimate as batch_auto_strength, rewritten. The credible levels are those
  // with w*(mean-b)^2 > 9*sigma2. With r = sum of w*(mean-b)^2 - (count + 0.0266k)*sigma2 over
  // them, m = sigma2*w/r, capped at 1e6.
  if (s.count >= 3) {
    const double sigma2 = s.within_m2 / std::max(total - k, kTiny);
    if (sigma2 <= kTiny) {
      m = 0.0;
    } else {
      bool escaped = false;
      const Summary v = credible(root_, b, kCredibleZ * sigma2, escaped);
      if (escaped) return NrError::internal(kEscaped);
      if (v.w <= 0.0) {
        m = kMaxStrength;
      } else {
        // Over the credible levels, sum w_l (mean_l - b)^2 equals
        // between_m2 + w (mean - b)^2 of their summary.
        const double dev = v.mean - b;
        const double r = v.between_m2 + v.w * (dev * dev) -
                         (kCredibleOffset * k + static_cast<double>(v.count)) * sigma2;
        if (r / v.w <= kTiny) {
          m = kMaxStrength;
        } else {
          m = std::min(sigma2 * v.w / r, kMaxStrength);
        }
      }
    }
  } else {
    const double dev = s.mean - b;
    const double between = (total * (dev * dev) + s.between_m2) / total;
    const double within = s.within_m2 / total;
    if (between <= kTiny) {
      m = within > kTiny ? kMaxStrength : 0.0;
    } else {
      m = std::min(within / between, kMaxStrength);
    }
  }
  const float mf = static_cast<float>(m);
  // NaN fails the comparison. A negative m is refused unless its magnitude is at most half the
  // smallest float subnormal, in which case it rounds to zero.
  if (!(m >= -0x1p-150) || !std::isfinite(mf)) {
    return NrError::invalid_input("Smooth::Auto produced a non-finite shrinkage strength");
  }
  return PriorStrength{prior, Smooth::fixed(mf)};
}

}  // namespace training_prior
}  // namespace norva::cat
