#include "core/util/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norva::util {
namespace {

TEST(OptionText, TrimDropsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  Disabled \t", "Disabled"},
      {"\u3000OFF\u2029", "OFF"},      // ideographic space, paragraph separator
      {"\u0085a\u00a0b\u00a0", "a\u00a0b"},  // inner spaces stay
      {" \u200b x", "\u200b x"},         // zero-width space is not white space
      {"", ""},
      {" \n\t ", ""},
      {"\xe3\x80", "\xe3\x80"},          // a cut sequence is kept byte for byte
      {"x\xc2", "x\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << c.in;
}

TEST(OptionText, LowerTouchesAToZOnly) {
  EXPECT_EQ(ascii_lower("PR\u00c9CIS-Mode_1"), "pr\u00c9cis-mode_1");
  EXPECT_EQ(normalise_option(" Log-Mean\n"), "log-mean");
}

TEST(OptionText, DebugQuotedEscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"quantum", "\"quantum\""},
      {"", "\"\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {std::string("a\x01" "b\tc\x7f", 6), "\"a\\u{1}b\\tc\\u{7f}\""},
      {"a\u0085b", "\"a\\u{85}b\""},  // C1 controls too
      {std::string("\r\n\0", 3), "\"\\r\\n\\0\""},
      {"pr\u00c9cis", "\"pr\u00c9cis\""},
      {"\xff", "\"\xff\""},  // not UTF-8: the byte stands for itself
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.want);
}

}  // namespace
}  // namespace norva::util
