/*
 * Pushes seven ints into a SmallVec with room for three inline, checking order, contiguity and
 * back() after each push, then checks contains, construction from a longer std::vector and
 * emptiness.
 */
#include "core/util/small_vec.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace norva::util {
namespace {

TEST(SmallVec, StaysContiguousPastItsInlineRoom) {
  SmallVec<int, 3> v;
  std::vector<int> want;
  for (int i = 0; i < 7; ++i) {
    v.push_back(10 * i);
    want.push_back(10 * i);
    // Compared after every push, so the step that first outgrows the inline room, i = 3, is
    // reported by its index.
    ASSERT_EQ(std::vector<int>(v.view().begin(), v.view().end()), want) << i;
    EXPECT_EQ(v.back(), 10 * i);
  }
  EXPECT_TRUE(v.contains(40));
  EXPECT_FALSE(v.contains(45));
  const std::vector<int> long_list = {1, 2, 3, 4};
  const SmallVec<int, 3> copied(long_list);
  EXPECT_EQ(copied.size(), 4u);
  EXPECT_EQ(copied[3], 4);
  EXPECT_TRUE((SmallVec<int, 3>().empty()));
}

}  // namespace
}  // namespace norva::util
