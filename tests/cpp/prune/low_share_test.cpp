/*
 * Table-driven test of drop_low_share, which splits a keep-set into kept and dropped supports
 * using per-support variances, a min_share threshold and a flag allowing main effects to be
 * pruned. Each case pins both output lists, order included. By these cases, a support whose share
 * of the positive variance total reaches min_share anchors itself and every support inside it.
 * While main effects are sticky they stay without holding anything else. A zero or NaN threshold,
 * or no positive variance, keeps everything.
 */
#include "core/prune/low_share.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace norva::prune {
namespace {

using explain::FeatureSet;
using Sets = std::vector<FeatureSet>;
using Variances = std::vector<std::pair<FeatureSet, double>>;

// Builds a FeatureSet from plain ids through a span of FeatureId.
FeatureSet fs(std::initializer_list<std::uint32_t> ids) {
  std::vector<FeatureId> v;
  for (const std::uint32_t id : ids) v.push_back(FeatureId{id});
  return FeatureSet(std::span<const FeatureId>(v));
}

TEST(DropLowShare, Cases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const FeatureSet a = fs({1}), b = fs({2}), ab = fs({1, 2}), c = fs({3}), abc = fs({1, 2, 3}), bc = fs({2, 3});
  struct Case {
    std::string name;
    Sets keep;
    Variances variances;
    bool prune_main_effects;
    double min_share;
    Sets kept;
    Sets dropped;
  };
  // Shares of the total 1.0: a 0.5, b 0.4, ab 0.1, so at 0.2 only ab falls short.
  const Variances pair_light = {{a, 0.5}, {b, 0.4}, {ab, 0.1}};
  // Here ab carries 0.9 of the total and each main effect 0.05, so ab anchors a and b.
  const Variances pair_heavy = {{a, 0.05}, {b, 0.05}, {ab, 0.9}};
  const std::vector<Case> cases = {
      {"sticky main effects do not hold a light pair", {a, b, ab}, pair_light, false, 0.2, {a, b}, {ab}},
      {"a heavy pair holds its prunable main effects", {a, b, ab}, pair_heavy, true, 0.2, {a, b, ab}, {}},
      {"min_share 0 keeps everything", {a, b, ab}, pair_light, true, 0.0, {a, b, ab}, {}},
      {"a NaN min_share keeps everything", {a, b, ab}, pair_light, true, nan, {a, b, ab}, {}},
      {"no positive variance keeps everything", {a, ab}, {{a, 0.0}, {ab, -1.0}, {b, nan}}, true, 0.5, {a, ab}, {}},
      {"no anchor drops everything", {a, b, ab}, pair_light, true, 0.6, {}, {a, b, ab}},
      {"an unlisted support is dropped unless inside an anchor", {a, c, ab}, pair_heavy, true, 0.5, {a, ab}, {c}},
      {"an unlisted main effect stays while main effects are sticky", {c, bc}, pair_heavy, false, 0.5, {c}, {bc}},
      {"a heavy triple holds its pairs, keep-set order kept",
       {bc, c, abc, ab},
       {{abc, 3.0}, {ab, 0.1}, {bc, 0.1}, {c, 0.1}},
       true,
       0.5,
       {bc, c, abc, ab},
       {}},
      {"the last listed variance of a support counts", {a, ab}, {{ab, 9.0}, {a, 1.0}, {ab, 0.0}}, true, 0.1, {a}, {ab}},
      {"negative and NaN variances count 0", {a, b}, {{a, 1.0}, {b, -5.0}, {c, nan}}, true, 0.5, {a}, {b}},
      {"an entry listed twice is judged twice", {ab, a, ab}, pair_light, false, 0.2, {a}, {ab, ab}},
      {"a share equal to min_share anchors", {a, b}, {{a, 0.25}, {b, 0.75}}, true, 0.25, {a, b}, {}},
      {"the empty support lies inside any anchor", {fs({}), a}, {{a, 1.0}}, true, 0.5, {fs({}), a}, {}},
  };
  for (const Case& c : cases) {
    // The flag and threshold are passed straight through; each case's name is printed when a list
    // differs.
    const LowShareSplit got = drop_low_share(c.keep, c.variances, c.prune_main_effects, c.min_share);
    EXPECT_EQ(got.kept, c.kept) << c.name;
    EXPECT_EQ(got.dropped, c.dropped) << c.name;
  }
}

}  // namespace
}  // namespace norva::prune
