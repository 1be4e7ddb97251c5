// Pins the exact bits of pruning walks: the path (dropped sets, mean and se of
// every point), the table scores and the chosen point, per objective, on folds
// of more than one 8192-row chunk, with and without offsets, and on the
// screened walk. Any change to how deviances are summed shows up here.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/prune/walk.hpp"
#include "tests/cpp/prune/prune_fixture.hpp"

namespace norva::prune {
namespace {

using testing::bank_case;
using testing::BankCase;
using testing::folds_of;
using testing::Ids;

// FNV-1a over every number of a report that the walk computes.
struct Digest {
  // Running hash state, updated one byte at a time by add.
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Feeds v's eight bytes low byte first, each XORed in and then multiplied, so both the value and
  // its byte order reach the hash.
  void add(std::uint64_t v) {
    for (int b = 0; b < 8; ++b) {
      h ^= (v >> (8 * b)) & 0xffu;
      h *= 0x100000001b3ull;
    }
  }
  // Doubles go in by bit pattern, so a change in the last bit of any deviance changes the digest.
  void add(double v) { add(std::bit_cast<std::uint64_t>(v)); }
  void add(const FeatureSet& u) {
    // The order goes in first, so the boundary between consecutive sets is part of the hash.
    add(static_cast<std::uint64_t>(u.order()));
    for (const FeatureId id : u.ids()) add(static_cast<std::uint64_t>(id.value));
  }
};

// Hashes, in report order, each path point's counts, dropped set, mean and se, then every table
// score, then the kept count and the delta against the full set.
std::uint64_t digest(const PruneReport& rep) {
  Digest d;
  for (const PrunePoint& p : rep.path) {
    d.add(static_cast<std::uint64_t>(p.n_tables));
    d.add(static_cast<std::uint64_t>(p.n_boxes));
    // The full-set point has no dropped set and adds nothing for it.
    if (p.dropped) d.add(*p.dropped);
    d.add(p.mean_deviance);
    d.add(p.se);
  }
  for (const PruneTableScore& s : rep.table_scores) {
    d.add(s.mean_gain);
    d.add(s.se_gain);
    d.add(static_cast<std::uint64_t>(s.selected));
  }
  d.add(static_cast<std::uint64_t>(rep.kept.size()));
  d.add(rep.delta_vs_full);
  return d.h;
}

std::string hex(double v) {
  char buf[64];
  // %a prints the double in hexadecimal exactly, so comparing the strings compares bits.
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// 11 tables and 3 factored effects, 14 effects in all.
const std::vector<Ids> kTables = {{0}, {1}, {2}, {3}, {0, 1}, {1, 2}, {2, 3}, {0, 3}, {0, 1, 2}, {4}, {1, 4}};
const std::vector<Ids> kFactored = {{1, 2, 4}, {0, 1, 3}, {0, 2, 3, 4}};

enum class Target { AsIs, Counts, Binary, Positive };

// The fixture's targets mapped into the objective's domain.
void retarget(BankCase& c, Target t) {
  for (float& y : c.y) {
    switch (t) {
      case Target::AsIs: break;
      // Counts are non-negative integers, e.g. y=2 gives floor(exp(0.6)) = 1; Positive keeps the
      // unfloored value, which is always above 0.
      case Target::Counts: y = std::floor(std::exp(0.3f * y)); break;
      case Target::Binary: y = y > 0.5f ? 1.0f : 0.0f; break;
      case Target::Positive: y = std::exp(0.3f * y); break;
    }
  }
}

// One pinned walk: objective, target mapping, fold count, whether offsets and main-effect pruning
// are on, then the expected digest, path length, drop count and first-drop mean as %a text.
struct Pinned {
  const char* name;
  loss::Loss loss;
  Target target;
  std::size_t n_folds;
  bool offsets;
  bool main_effects;
  std::uint64_t digest;
  std::size_t path_size;
  std::size_t n_dropped;
  const char* first_drop_mean;
};

void check(const Pinned& p, const BankCase& base) {
  BankCase c = base;
  retarget(c, p.target);
  std::vector<PruneFold> folds = folds_of(c, p.n_folds);
  if (p.offsets) {
    for (PruneFold& f : folds) {
      std::vector<float> off(f.y.size());
      // Offsets cycle with r mod 7, from -0.03 at r=0 up to 0.03 at r=6.
      for (std::size_t r = 0; r < off.size(); ++r) off[r] = 0.01f * static_cast<float>(r % 7) - 0.03f;
      f.offset = std::move(off);
    }
  }
  PruneConfig cfg;
  cfg.prune_main_effects = p.main_effects;
  // A nonzero box penalty, so the chosen point and the kept set depend on the objective's box term
  // as well.
  cfg.lambda_boxes = 1e-5;
  // The same pins must hold under 1, 3 and 8 threads.
  for (const int threads : {1, 3, 8}) {
    tbb::task_arena arena(threads);
    auto r = arena.execute([&] { return prune_bank(c.bank, {}, folds, p.loss, cfg); });
    ASSERT_TRUE(r.ok()) << p.name << ": " << r.error().display();
    const PruneReport& rep = r->second;
    EXPECT_EQ(digest(rep), p.digest) << p.name << " with " << threads << " threads: 0x" << std::hex << digest(rep);
    EXPECT_EQ(rep.path.size(), p.path_size) << p.name;
    EXPECT_EQ(rep.dropped.size(), p.n_dropped) << p.name;
    // Guards the path[1] read below: the full point plus at least one drop.
    ASSERT_GE(rep.path.size(), 2u) << p.name;
    EXPECT_EQ(hex(rep.path[1].mean_deviance), p.first_drop_mean) << p.name;
  }
}

TEST(PruneWalkBits, PathsAreBitIdenticalToThePinnedOnes) {
  // One 20000-row case shared by every pinned walk; check copies it before retargeting.
  const BankCase wide = bank_case(21, 5, kTables, kFactored, 20000);
  const std::vector<Pinned> cases = {
      {"squared error, 2 folds of 10000 rows", loss::Loss::squared_error(), Target::AsIs, 2, false, false,
       0x54ae7355a6e13825ull, 10, 4, "0x1.74ab58b867a1ap-1"},
      {"squared error with offsets, one fold", loss::Loss::squared_error(), Target::AsIs, 1, true, true,
       0xe31c2d01a7b01b44ull, 15, 4, "0x1.74b41dcd450d8p-1"},
      {"poisson with offsets", loss::Loss::poisson(), Target::Counts, 2, true, false, 0x69e771cf1879a450ull, 10, 8,
       "0x1.2f7a8abc98a36p+3"},
      {"poisson, 3 folds", loss::Loss::poisson(), Target::Counts, 3, false, true, 0xf1c5615db943c98bull, 15, 11,
       "0x1.2f56f065203f4p+3"},
      {"logistic", loss::Loss::logistic(), Target::Binary, 2, false, false, 0x54423965666e9c0bull, 10, 3,
       "0x1.8adee8f2680ffp-1"},
      {"gamma with offsets", loss::Loss::gamma(), Target::Positive, 2, true, false, 0x155cc0854835158aull, 10, 9,
       "0x1.8a6da544094f2p+1"},
      {"tweedie 1.5", *loss::Loss::tweedie(1.5f), Target::Counts, 2, false, true, 0xc73b0a24978f0d6full, 15, 10,
       "0x1.a1cd8cf449c76p+1"},
  };
  for (const Pinned& p : cases) check(p, wide);
}

TEST(PruneWalkBits, ScreenedWalkIsBitIdenticalToThePinnedOne) {
  std::vector<Ids> singles;
  for (std::uint32_t r = 0; r < 1000; ++r) singles.push_back({r});
  // 1000 single-axis tables on 60 rows; with main effects prunable the path has 1001 points, the
  // full set plus every drop.
  const BankCase c = bank_case(13, 1000, singles, {}, 60, 0.05);
  check({"screened poisson", loss::Loss::poisson(), Target::Counts, 2, false, true, 0x30a5bb057f4bfb1bull, 1001, 72,
         "0x1.1c15407e29705p+41"},
        c);
}

// A candidate whose drop overflows f32 fails the walk with the loss's own
// message for the lowest failing effect, fold and row.
TEST(PruneWalkBits, FailingCandidatesReportTheLossError) {
  BankCase c = bank_case(4, 5, kTables, kFactored, 300);
  retarget(c, Target::Counts);
  // Tables 5 and 6 get 1e39 and -1e39 in every cell, values beyond float range.
  for (const auto& [t, v] : {std::pair<std::size_t, double>{5, 1e39}, {6, -1e39}}) {
    const std::vector<std::size_t> shape = c.bank.tables[t].values.shape();
    const std::size_t cells = static_cast<std::size_t>(c.bank.tables[t].values.len());
    // Rebuilt with the table's own shape, so only the values change.
    c.bank.tables[t].values = *explain::Tensor::from_vec(shape, std::vector<double>(cells, v));
  }
  PruneConfig cfg;
  auto r = prune_bank(c.bank, {}, folds_of(c, 2), loss::Loss::poisson(), cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "invalid input: poisson raw[0] must be finite, got -inf");

  BankCase neg = bank_case(4, 5, kTables, kFactored, 300);
  retarget(neg, Target::Counts);
  // The error names the row within its fold: row 151 of 300 shows up as y[75].
  neg.y[151] = -1.0f;
  auto rn = prune_bank(neg.bank, {}, folds_of(neg, 2), loss::Loss::poisson(), cfg);
  ASSERT_FALSE(rn.ok());
  EXPECT_EQ(rn.error().display(), "invalid input: poisson: y[75] must be >= 0, got -1");
}

}  // namespace
}  // namespace norva::prune
