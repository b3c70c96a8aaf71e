/*
 * Checks how text is written as a log value. A table of input and expected output runs through
 * AppendLogValue, and separate tests look at its two halves: IsBareLogValue, which decides on
 * quotes, and AppendQuoted, which adds them regardless.
 */
#include "pkg/utils/log_value.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pkg/base/quote.h"

namespace kv::utils {
namespace {

using namespace std::string_literals;

// The written text includes the surrounding quotes, if the input gets them.
struct QuoteCase {
  std::string input;
  std::string written;
};

class LogValueTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(LogValueTest, IsWrittenBareOrQuotedWithItsEscapes) {
  // Starting from a filled string shows that the value is appended and the earlier text kept.
  std::string out = "name=";
  AppendLogValue(out, GetParam().input);
  EXPECT_EQ(out, "name=" + GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LogValueTest,
    ::testing::Values(
        // Bare: empty, or only letters, digits and - . _ / @ ^ +
        QuoteCase{"", ""}, QuoteCase{"0.0.0.0", "0.0.0.0"}, QuoteCase{"kestrel-vitrine", "kestrel-vitrine"},
        QuoteCase{"a_b/c@d^e+f.G9", "a_b/c@d^e+f.G9"}, QuoteCase{"-12", "-12"},
        // Anything else is quoted.
        QuoteCase{"0.0.0.0:8080", "\"0.0.0.0:8080\""}, QuoteCase{"logger setup", "\"logger setup\""},
        QuoteCase{"<nil>", "\"<nil>\""}, QuoteCase{"a=b", "\"a=b\""}, QuoteCase{"~", "\"~\""},
        QuoteCase{"say \"hi\"", "\"say \\\"hi\\\"\""}, QuoteCase{"C:\\dir", "\"C:\\\\dir\""},
        QuoteCase{"it's", "\"it's\""},
        // Control characters: the short escapes, then \xNN.
        QuoteCase{"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""}, QuoteCase{"\x01", "\"\\x01\""},
        QuoteCase{"\x1b[31m", "\"\\x1b[31m\""}, QuoteCase{"\x1f", "\"\\x1f\""},
        QuoteCase{"\x7f", "\"\\x7f\""}, QuoteCase{"a\0b"s, "\"a\\x00b\""},
        // Bytes that are not valid UTF-8, one escape per byte.
        QuoteCase{"\xff", "\"\\xff\""}, QuoteCase{"\xc3", "\"\\xc3\""},
        QuoteCase{"\xe2\x82", "\"\\xe2\\x82\""}, QuoteCase{"\xc0\xaf", "\"\\xc0\\xaf\""},  // overlong "/"
        QuoteCase{"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                                  // a surrogate
        QuoteCase{"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},                         // past U+10FFFF
        QuoteCase{"\x80z", "\"\\x80z\""},
        // Non-printable characters: \u below U+10000, \U above.
        QuoteCase{"a\u200bb", "\"a\\u200bb\""}, QuoteCase{"\u00a0", "\"\\u00a0\""},
        QuoteCase{"\u2028", "\"\\u2028\""}, QuoteCase{"\u0085", "\"\\u0085\""},
        QuoteCase{"\ue000", "\"\\ue000\""}, QuoteCase{"\U000E0001", "\"\\U000e0001\""},
        QuoteCase{"\U0010FFFF", "\"\\U0010ffff\""}, QuoteCase{"\xcd\xb8", "\"\\u0378\""},  // unassigned
        // Printable non-ASCII stays as it is (letters, marks, numbers, punctuation, symbols).
        QuoteCase{"café", "\"café\""}, QuoteCase{"e\u0301", "\"e\u0301\""}, QuoteCase{"\u2167", "\"\u2167\""},
        QuoteCase{"«x»", "\"«x»\""}, QuoteCase{"€ \U0001F600", "\"€ \U0001F600\""},
        QuoteCase{"日本語", "\"日本語\""}));

TEST(IsBareLogValueTest, AllowsOnlyTheBareAlphabet) {
  EXPECT_TRUE(IsBareLogValue(""));
  EXPECT_TRUE(IsBareLogValue("ABCxyz019-._/@^+"));
  // The space and the ASCII punctuation left over once the seven allowed marks are taken out,
  // tried one at a time so that a failure names the character.
  for (char c : std::string_view(" !\"#$%&'()*,:;<=>?[\\]`{|}~")) {
    EXPECT_FALSE(IsBareLogValue(std::string(1, c))) << c;
  }
  // Letters outside ASCII do not count as bare, even when printable.
  EXPECT_FALSE(IsBareLogValue("caf\xc3\xa9"));
}

// The choice to leave a text bare belongs to AppendLogValue alone; called directly, AppendQuoted
// wraps even an empty text, giving two quotes.
TEST(AppendQuotedTest, QuotesEvenBareTexts) {
  std::string out;
  AppendQuoted(out, "info");
  AppendQuoted(out, "");
  EXPECT_EQ(out, "\"info\"\"\"");
}

}  // namespace
}  // namespace kv::utils
