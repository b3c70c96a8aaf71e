#include "pkg/base/ascii.h"

#include <gtest/gtest.h>

#include <cctype>

namespace kv::ascii {
namespace {

// Every byte, against the C library's classes in the "C" locale (which is ASCII only).
TEST(Ascii, ClassesOfEveryByteAreTheCLocales) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_EQ(IsDigit(c), std::isdigit(b) != 0);
    EXPECT_EQ(IsAlpha(c), std::isalpha(b) != 0);
    EXPECT_EQ(IsAlnum(c), std::isalnum(b) != 0);
    EXPECT_EQ(IsUpper(c), std::isupper(b) != 0);
    EXPECT_EQ(IsLower(c), std::islower(b) != 0);
    EXPECT_EQ(IsHexDigit(c), std::isxdigit(b) != 0);
    EXPECT_EQ(IsControl(c), std::iscntrl(b) != 0);
    EXPECT_EQ(ToLower(c), static_cast<char>(std::tolower(b)));
    EXPECT_EQ(HexValue(c) >= 0, IsHexDigit(c));
    EXPECT_EQ(DigitValue(c) < 36, IsAlnum(c));
  }
}

TEST(Ascii, DigitValues) {
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('9'), 9);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('g'), -1);
  EXPECT_EQ(DigitValue('7'), 7);
  EXPECT_EQ(DigitValue('z'), 35);
  EXPECT_EQ(DigitValue('Z'), 35);
  EXPECT_EQ(DigitValue('_'), 99);
}

TEST(Ascii, EqualsIgnoringCaseFoldsAsciiLettersOnly) {
  EXPECT_TRUE(EqualsIgnoringCase("Transfer-Encoding", "transfer-ENCODING"));
  EXPECT_TRUE(EqualsIgnoringCase("", ""));
  EXPECT_FALSE(EqualsIgnoringCase("chunked", "chunke"));
  EXPECT_FALSE(EqualsIgnoringCase("a-b", "a_b"));
  EXPECT_FALSE(EqualsIgnoringCase("@", "`"));                // 0x40 and 0x60 differ by the case bit only
  EXPECT_FALSE(EqualsIgnoringCase("\xc3\xa9", "\xc3\x89"));  // é and É are not ASCII
  static_assert(EqualsIgnoringCase("HEAD", "head"));
}

}  // namespace
}  // namespace kv::ascii
