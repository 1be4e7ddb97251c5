#pragma once
// Assertions on Result and Status that say why they fail:
//
//   ASSERT_TRUE(IsOk(r));                 // prints the error's display text
//   EXPECT_TRUE(IsNrError(r, ErrorKind::InvalidInput, "invalid input: ..."));
//   NR_ASSERT_OK_AND_ASSIGN(auto v, f());  // binds the value or fails the test
//
// NR_ASSERT_OK_AND_ASSIGN returns from the enclosing function on failure, so
// it belongs in test bodies and in helpers that return void.

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "core/error/error.hpp"

namespace norva::test_support {

inline const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::DtypeMismatch: return "DtypeMismatch";
    case ErrorKind::ShapeMismatch: return "ShapeMismatch";
    case ErrorKind::InvalidConfig: return "InvalidConfig";
    case ErrorKind::Invariant: return "Invariant";
    case ErrorKind::Exactness: return "Exactness";
    case ErrorKind::TableBudgetExceeded: return "TableBudgetExceeded";
    case ErrorKind::Serialization: return "Serialization";
    case ErrorKind::Internal: return "Internal";
  }
  return "?";
}

/// Success of a Result or Status; a failure shows the error.
template <class R>
::testing::AssertionResult IsOk(const R& r) {
  if (r.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed with " << kind_name(r.error().kind()) << " \""
                                       << r.error().display() << "\"";
}

/// A failure of exactly this kind and display text.
template <class R>
::testing::AssertionResult IsNrError(const R& r, ErrorKind kind, std::string_view display) {
  if (r.ok()) return ::testing::AssertionFailure() << "succeeded, wanted " << kind_name(kind) << " \"" << display << "\"";
  if (r.error().kind() == kind && r.error().display() == display) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed with " << kind_name(r.error().kind()) << " \"" << r.error().display()
                                       << "\", wanted " << kind_name(kind) << " \"" << display << "\"";
}

}  // namespace norva::test_support

namespace norva {
using test_support::IsNrError;
using test_support::IsOk;
}  // namespace norva

#define NR_ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, expr)      \
  auto tmp = (expr);                                      \
  ASSERT_TRUE(::norva::test_support::IsOk(tmp)) << #expr; \
  lhs = std::move(tmp).value()

/// `NR_ASSERT_OK_AND_ASSIGN(auto x, f())` binds the value or fails the test
/// with the error's text.
#define NR_ASSERT_OK_AND_ASSIGN(lhs, expr) \
  NR_ASSERT_OK_AND_ASSIGN_IMPL(NR_CONCAT(nr_assert_result_, __COUNTER__), lhs, expr)
