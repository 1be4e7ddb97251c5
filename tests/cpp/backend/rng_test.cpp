/*
 * Checks nr_rng, which builds a Pcg128 from a seed, a stream, a purpose and an index: fixed inputs
 * must reproduce fixed first draws, and changing any single input must change the first draw.
 */
#include "core/backend/rng.hpp"

#include <gtest/gtest.h>

#include <array>

namespace norva::backend {
namespace {

TEST(NrRng, ReproducesReferenceDraws) {
  struct Case {
    std::uint64_t seed;
    std::uint32_t stream;
    std::uint8_t purpose;
    std::uint32_t index;
    std::array<std::uint64_t, 3> draws;
  } cases[] = {
      {0, 0, 0, 0, {2354861276966075475ull, 6411218084291373563ull, 13092586260176364081ull}},
      {42, 0, 1, 3, {12734980778520155607ull, 1948071987060255296ull, 8900265372830719168ull}},
      {12345, 7, 2, 11, {10475650326270961581ull, 9702826843174351553ull, 622912214655149203ull}},
  };
  // Three draws per case are compared in order, so each next_u64 must advance the generator the
  // same way on every run.
  for (const auto& c : cases) {
    Pcg128 g = nr_rng(c.seed, c.stream, c.purpose, c.index);
    for (std::uint64_t want : c.draws) EXPECT_EQ(g.next_u64(), want);
  }
}

TEST(NrRng, EveryArgumentChangesTheStream) {
  const std::uint64_t base = nr_rng(1, 2, 3, 4).next_u64();
  EXPECT_NE(nr_rng(9, 2, 3, 4).next_u64(), base);
  EXPECT_NE(nr_rng(1, 9, 3, 4).next_u64(), base);
  EXPECT_NE(nr_rng(1, 2, 9, 4).next_u64(), base);
  EXPECT_NE(nr_rng(1, 2, 3, 9).next_u64(), base);
  EXPECT_EQ(nr_rng(1, 2, 3, 4).next_u64(), base);
}

}  // namespace
}  // namespace norva::backend
