/*
 * Tests NrError and the Result/Status carriers. Each error factory fixes a kind and a display text
 * of the form prefix, colon, message. The payload stays readable through accessors, invariant
 * texts have exact byte lengths, and NR_ASSIGN_OR_RETURN hands the first error up unchanged.
 */
#include "core/error/error.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/support/matchers.hpp"

namespace norva {
namespace {

TEST(NrError, EachKindDisplaysItsPrefix) {
  struct Case {
    NrError err;
    ErrorKind kind;
    const char* text;
  };
  // The table_budget row shows the display layout: message, then "would materialize N cells
  // (budget L)". The internal row shows that an empty message still keeps the trailing colon and
  // space.
  const Case cases[] = {
      {NrError::invalid_input("m"), ErrorKind::InvalidInput, "invalid input: m"},
      {NrError::dtype_mismatch("f32"), ErrorKind::DtypeMismatch, "dtype mismatch: expected f32"},
      {NrError::shape_mismatch("m"), ErrorKind::ShapeMismatch, "shape mismatch: m"},
      {NrError::invalid_config("m"), ErrorKind::InvalidConfig, "invalid config: m"},
      {NrError::invariant(Invariant::Reconstruction), ErrorKind::Invariant,
       "invariant violated: Reconstruction (ensemble == intercept + \xCE\xA3 tables)"},
      {NrError::exactness("m"), ErrorKind::Exactness, "exactness firewall: m"},
      {NrError::table_budget("x", 5, 3), ErrorKind::TableBudgetExceeded,
       "table budget exceeded: x would materialize 5 cells (budget 3)"},
      {NrError::serialization("m"), ErrorKind::Serialization, "serialization: m"},
      {NrError::internal(""), ErrorKind::Internal, "internal bug: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind);
    EXPECT_EQ(c.err.display(), c.text);
  }
  // The same message under different kinds must compare unequal, so equality includes the kind.
  EXPECT_NE(NrError::invalid_input("m"), NrError::shape_mismatch("m"));
}

TEST(NrError, PayloadIsQueryableWithoutParsing) {
  const NrError budget = NrError::table_budget("order-3 table", 5, 3);
  EXPECT_EQ(budget.message(), "order-3 table");
  // Cells and limit come back in factory argument order: 5 is the would-be cell count and 3 is the
  // limit.
  EXPECT_EQ(budget.budget_cells(), 5u);
  EXPECT_EQ(budget.budget_limit(), 3u);
  EXPECT_EQ(NrError::invariant(Invariant::VarianceSum).invariant_value(), Invariant::VarianceSum);
  EXPECT_EQ(NrError::dtype_mismatch("float32").message(), "float32");
}

TEST(NrError, InvariantTextsAreByteExact) {
  // size() counts bytes, so every byte of each escaped sequence counts toward these totals, and
  // any edit to a text changes its length.
  const std::pair<Invariant, std::size_t> lengths[] = {
      {Invariant::FeatureBudget, 55},   {Invariant::Decomposability, 59}, {Invariant::MassConservation, 42},
      {Invariant::Reconstruction, 50},  {Invariant::VarianceSum, 37},     {Invariant::ThreeWayEqual, 44},
  };
  for (auto [inv, len] : lengths) EXPECT_EQ(invariant_text(inv).size(), len);
  // The literal is split after the escaped bytes because a hex escape consumes every following hex
  // digit. Joined, \xA4 and the digit 3 would read as one escape.
  EXPECT_EQ(invariant_text(Invariant::FeatureBudget), "FeatureBudget (I1: depth-3, \xE2\x89\xA4" "3 distinct raw features)");
  EXPECT_EQ(invariant_text(Invariant::VarianceSum), "VarianceSum (\xCF\x83\xC2\xB2(F) == \xCE\xA3 \xCF\x83\xC2\xB2(f_u))");
}

Result<int> half(int x) {
  // An NrError converts implicitly into a failed Result<int>, and a plain int converts into a
  // success.
  if (x % 2) return NrError::invalid_input("odd");
  return x / 2;
}

Result<int> quarter(int x) {
  // For quarter(6), half(6) gives 3, then half(3) fails with "odd" and the macro returns that
  // error before q is formed. quarter(8) goes 8, 4, 2.
  NR_ASSIGN_OR_RETURN(int h, half(x));
  NR_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  const auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "invalid input: odd");
}

TEST(Result, ErrorSitsBehindOnePointer) {
  // Status must be exactly one pointer wide and Result<double> at most two, so the error payload
  // is held indirectly.
  static_assert(sizeof(Status) == sizeof(void*));
  static_assert(sizeof(Result<double>) <= 2 * sizeof(void*));
  Status ok;
  EXPECT_TRUE(IsOk(ok));
  Status failed = NrError::invalid_input("m");
  const Status copy = failed;  // copies carry their own error
  Status moved = std::move(failed);
  EXPECT_EQ(copy.error(), NrError::invalid_input("m"));
  EXPECT_EQ(moved.error(), NrError::invalid_input("m"));
  Result<std::string> r = NrError::shape_mismatch("s");
  // r2 is copied while r still holds the error, so assigning a value to r afterwards leaves r2's
  // error intact.
  Result<std::string> r2 = r;
  r = std::string("v");
  EXPECT_EQ(*r, "v");
  EXPECT_EQ(r2.error().display(), "shape mismatch: s");
}

}  // namespace
}  // namespace norva
