/*
 * Tests the four row gathers (float, string, bool and group id), which build a new vector by
 * copying the source entry at each row a list names. The first test checks list order, repeated
 * rows and an empty list. The second checks that a row past the end is refused with a message
 * naming that row and the source length. The per-row gathers report this as an internal error, and
 * the group gather reports it as a shape mismatch.
 */
#include "core/fit/fold_gather.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::fit {
namespace {

using Rows = std::vector<std::uint32_t>;

// In every case `at` equals `rows`, so a gather that sorts the rows, drops repeats or pads its
// output fails the element checks.
TEST(FoldGather, TakesRowsInListOrderWithRepeats) {
  // The -0.0f entry is compared bitwise below, so the gather must keep its sign bit, not just an
  // equal value.
  const std::vector<float> f = {10.0f, -0.0f, 12.5f};
  const std::vector<std::string> s = {"a", "bb", ""};
  const std::vector<bool> b = {true, false, true};
  const std::vector<std::uint32_t> g = {7, 8, 9};

  struct Case {
    Rows rows;
    std::vector<std::size_t> at;  // the source index expected at each position
  };
  // The empty row list must give four empty outputs and no error.
  const Case cases[] = {{{2, 0, 2}, {2, 0, 2}}, {{1}, {1}}, {{}, {}}, {{0, 1, 2, 1, 0}, {0, 1, 2, 1, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rows));
    NR_ASSERT_OK_AND_ASSIGN(auto got_f, gather_f32(f, c.rows));
    NR_ASSERT_OK_AND_ASSIGN(auto got_s, gather_str(s, c.rows));
    NR_ASSERT_OK_AND_ASSIGN(auto got_b, gather_bool(b, c.rows));
    NR_ASSERT_OK_AND_ASSIGN(auto got_g, gather_groups(g, c.rows));
    // Sizes are asserted before indexing, so a short result ends the case instead of reading past
    // the end of the output.
    ASSERT_EQ(got_f.size(), c.at.size());
    ASSERT_EQ(got_s.size(), c.at.size());
    ASSERT_EQ(got_b.size(), c.at.size());
    ASSERT_EQ(got_g.size(), c.at.size());
    for (std::size_t i = 0; i < c.at.size(); ++i) {
      // Bit equality keeps the sign of -0.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got_f[i]), std::bit_cast<std::uint32_t>(f[c.at[i]]));
      EXPECT_EQ(got_s[i], s[c.at[i]]);
      EXPECT_EQ(got_b[i], b[c.at[i]]);
      EXPECT_EQ(got_g[i], g[c.at[i]]);
    }
  }
}

TEST(FoldGather, NamesTheFirstEscapingRowAndTheLength) {
  const std::vector<float> f = {1.0f, 2.0f, 3.0f};
  const std::vector<std::string> s = {"a", "b", "c"};
  const std::vector<bool> b = {true, false, true};
  const std::vector<std::uint32_t> g = {7, 8, 9};

  struct Case {
    Rows rows;
    const char* fold;    // display of the per-row gathers' error
    const char* groups;  // display of the bag group gather's error
  };
  // In {1, 9, 4} both 9 and 4 escape a length of 3, but 9 comes first in list order, so 9 is the
  // row named. 4294967295 is the largest uint32 and must be printed in full.
  const Case cases[] = {
      {{0, 3}, "internal bug: fold gather row 3 out of range (len 3)", "shape mismatch: bag_groups len 3 has no row 3"},
      {{1, 9, 4}, "internal bug: fold gather row 9 out of range (len 3)",
       "shape mismatch: bag_groups len 3 has no row 9"},
      {{4294967295u}, "internal bug: fold gather row 4294967295 out of range (len 3)",
       "shape mismatch: bag_groups len 3 has no row 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rows));
    EXPECT_TRUE(IsNrError(gather_f32(f, c.rows), ErrorKind::Internal, c.fold));
    EXPECT_TRUE(IsNrError(gather_str(s, c.rows), ErrorKind::Internal, c.fold));
    EXPECT_TRUE(IsNrError(gather_bool(b, c.rows), ErrorKind::Internal, c.fold));
    // The group gather names the same row, but under ShapeMismatch and with its own wording.
    EXPECT_TRUE(IsNrError(gather_groups(g, c.rows), ErrorKind::ShapeMismatch, c.groups));
  }

  // An empty source has no row at all.
  EXPECT_TRUE(IsNrError(gather_f32({}, Rows{0}), ErrorKind::Internal,
                        "internal bug: fold gather row 0 out of range (len 0)"));
  // Even row 0 escapes a source of length 0, for both kinds of gather.
  EXPECT_TRUE(IsNrError(gather_groups({}, Rows{0}), ErrorKind::ShapeMismatch,
                        "shape mismatch: bag_groups len 0 has no row 0"));
}

}  // namespace
}  // namespace norva::fit
