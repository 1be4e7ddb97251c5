/*
 * Tests parse_table_budget. An absent overflow text defaults to Factored, and accepted spellings
 * match regardless of case. Every accepted result carries fixed limits of 2,000,000 cells per
 * table and 32,000,000 per bank, and the sparse spellings give sparse fallback at 0.05.
 */
#include "core/explain/cell_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/cpp/support/matchers.hpp"

namespace norva::explain {
namespace {

TEST(TableBudget, PoliciesAndFixedLimits) {
  struct Case {
    std::optional<std::string> text;
    OverflowPolicy want;
  };
  const Case cases[] = {
      {std::nullopt, OverflowPolicy::factored()},        {"Factored", OverflowPolicy::factored()},
      {"FACTOR", OverflowPolicy::factored()},            {"error", OverflowPolicy::error()},
      {"Hard", OverflowPolicy::error()},                 {"SPARSE", OverflowPolicy::sparse_fallback(0.05)},
      {"sparse_fallback", OverflowPolicy::sparse_fallback(0.05)},
  };
  for (const auto& c : cases) {
    auto r = parse_table_budget(c.text);
    ASSERT_TRUE(IsOk(r));
    EXPECT_EQ(*r, (TableCellBudget{c.want, 2'000'000, 32'000'000})) << c.text.value_or("None");
  }
}

// Input is lowered but not trimmed. A leading space, the empty string and the hyphenated form are
// all refused, and the message quotes the lowered text in backticks.
TEST(TableBudget, RefusesWithTheLoweredUntrimmedText) {
  for (const auto& [text, shown] : {std::pair<std::string, std::string>{" factored", "` factored`"},
                                    {"", "``"},
                                    {"Sparse-Fallback", "`sparse-fallback`"}}) {
    auto r = parse_table_budget(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), "invalid config: overflow must be 'factored', 'error', or 'sparse', got " + shown);
  }
}

}  // namespace
}  // namespace norva::explain
