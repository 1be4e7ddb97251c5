/*
 * Checks how allocation failures become errors. try_grow runs an operation and maps std::bad_alloc
 * to an internal error, either named by a label or given outright. try_reserve covers reserving a
 * vector, and try_allocating gives a plain yes-or-no result.
 */
#include "core/util/checked.hpp"

#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "tests/cpp/support/matchers.hpp"

namespace norva::util {
namespace {

TEST(TryGrow, TurnsAFailedAllocationIntoTheGivenError) {
  std::vector<double> v;
  // A label yields the message "<label> allocation failed" under the internal-bug kind.
  const Status by_label = try_grow("row buffer", [] { throw std::bad_alloc(); });
  ASSERT_FALSE(by_label.ok());
  EXPECT_EQ(by_label.error().display(), "internal bug: row buffer allocation failed");

  // Asking for more than max_size makes std::vector::reserve throw std::length_error, which is
  // reported with the same message as a failed allocation.
  const Status too_long = try_reserve(v, v.max_size() + std::size_t{1}, "row buffer");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "row buffer allocation failed");

  const Status given = try_grow(NrError::internal("scoring bank allocation failed"), [] { throw std::bad_alloc(); });
  ASSERT_FALSE(given.ok());
  EXPECT_EQ(given.error().message(), "scoring bank allocation failed");

  // A Status returned by the operation itself is passed on; success is success.
  const Status inner = try_grow(NrError::internal("unused"), []() -> Status { return NrError::invalid_input("x"); });
  // The operation's own error passes through; the supplied internal error is used only on
  // bad_alloc.
  EXPECT_EQ(inner.error(), NrError::invalid_input("x"));
  EXPECT_TRUE(IsOk(try_grow(NrError::internal("unused"), [&] { v.assign(3, 1.0); })));
  EXPECT_EQ(v.size(), 3u);

  EXPECT_FALSE(try_allocating([] { throw std::bad_alloc(); }));
  EXPECT_TRUE(try_allocating([] {}));
}

}  // namespace
}  // namespace norva::util
