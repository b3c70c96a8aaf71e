#include "pkg/cli/value_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

// Case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv::cli {
namespace {

struct IntegerCase {
  std::string text;
  std::optional<int64_t> value;  // nullopt: rejected with `reason`
  // Looked at only when value is nullopt; most rejected rows rely on this default, and range
  // failures name kOutOfRange.
  std::string_view reason = kParseError;
};

class IntegerRules : public testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerRules, ReadsOrRejectsWithTheRightReason) {
  const IntegerCase& c = GetParam();
  Result<int64_t> got = ParseInteger(c.text);
  if (c.value) {
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, *c.value) << c.text;
  } else {
    ASSERT_FALSE(got.ok()) << c.text << " read as " << *got;
    EXPECT_EQ(got.error().message(), c.reason) << c.text;
    EXPECT_EQ(got.error().kind(), c.reason == kOutOfRange ? ErrorKind::kOutOfRange : ErrorKind::kInvalid)
        << c.text;
  }
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The magnitude of kMin is one more than kMax, so the negative limit needs its own rows.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// "08080" fails because the leading 0 selects octal, which has no digit 8, while "0_10" is octal
// 10, so 8. For 9223372036854775808 the last step compares 922337203685477580 with (limit - 8) /
// 10 = 922337203685477579 and reports overflow; with a minus sign the limit is one higher and the
// same digits fit. The final row pins the order of checks: the whole text is checked for form
// before any range test, so the trailing x wins.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerRules,
    testing::Values(
        // Decimal and signs.
        IntegerCase{"0", 0}, IntegerCase{"8080", 8080}, IntegerCase{"+8080", 8080},
        IntegerCase{"-8080", -8080}, IntegerCase{"-0", 0}, IntegerCase{"+", std::nullopt},
        IntegerCase{"-", std::nullopt}, IntegerCase{"", std::nullopt}, IntegerCase{"--1", std::nullopt},
        IntegerCase{"+-1", std::nullopt},
        // Base prefixes, both cases.
        IntegerCase{"0x1F90", 8080}, IntegerCase{"0X1f90", 8080}, IntegerCase{"-0x10", -16},
        IntegerCase{"0o17620", 8080}, IntegerCase{"0O17", 15}, IntegerCase{"0b1010", 10},
        IntegerCase{"0B11", 3}, IntegerCase{"0x", std::nullopt}, IntegerCase{"0o", std::nullopt},
        IntegerCase{"0b", std::nullopt}, IntegerCase{"0b102", std::nullopt}, IntegerCase{"0o8", std::nullopt},
        IntegerCase{"0xG", std::nullopt}, IntegerCase{"0x-1", std::nullopt},
        // A leading 0 means octal.
        IntegerCase{"010", 8}, IntegerCase{"00", 0}, IntegerCase{"017620", 8080},
        IntegerCase{"08080", std::nullopt}, IntegerCase{"09", std::nullopt},
        // Underscores between digits or right after a prefix, nowhere else.
        IntegerCase{"1_000", 1000}, IntegerCase{"0x_1F90", 8080}, IntegerCase{"0b_1_0", 2},
        IntegerCase{"0_10", 8}, IntegerCase{"-1_0", -10}, IntegerCase{"_1", std::nullopt},
        IntegerCase{"1_", std::nullopt}, IntegerCase{"1__0", std::nullopt}, IntegerCase{"0x_", std::nullopt},
        IntegerCase{"0x1F_", std::nullopt}, IntegerCase{"_", std::nullopt}, IntegerCase{"-_1", std::nullopt},
        // No blanks anywhere, no other characters.
        IntegerCase{" 8080", std::nullopt}, IntegerCase{"8080 ", std::nullopt},
        IntegerCase{"80 80", std::nullopt}, IntegerCase{"- 1", std::nullopt},
        IntegerCase{"8080\n", std::nullopt}, IntegerCase{"1e3", std::nullopt},
        IntegerCase{"1.0", std::nullopt}, IntegerCase{"12a", std::nullopt},
        // The 64-bit signed range; a malformed text is a parse error even when long.
        IntegerCase{"9223372036854775807", kMax}, IntegerCase{"-9223372036854775808", kMin},
        IntegerCase{"0x7fffffffffffffff", kMax}, IntegerCase{"-0x8000000000000000", kMin},
        IntegerCase{"9223372036854775808", std::nullopt, kOutOfRange},
        IntegerCase{"-9223372036854775809", std::nullopt, kOutOfRange},
        IntegerCase{"0x8000000000000000", std::nullopt, kOutOfRange},
        IntegerCase{"99999999999999999999999", std::nullopt, kOutOfRange},
        IntegerCase{"99999999999999999999999x", std::nullopt, kParseError}));

TEST(BooleanTexts, TrueFalseAndNeither) {
  for (const char* text : {"1", "t", "T", "true", "TRUE", "True"})
    EXPECT_EQ(ParseBoolean(text), true) << text;
  // An empty optional does not equal false, so a rejected spelling cannot pass as a false one.
  for (const char* text : {"0", "f", "F", "false", "FALSE", "False"})
    EXPECT_EQ(ParseBoolean(text), false) << text;
  // Spellings match whole and by exact case; "00" reads as an integer but not as a boolean.
  for (const char* text : {"", "yes", "no", "on", "tRUE", "True ", "2", "00", "y"}) {
    EXPECT_EQ(ParseBoolean(text), std::nullopt) << text;
  }
}

TEST(ReadValue, KeepsValuesInTheirCanonicalText) {
  EXPECT_EQ(*ReadValue(OptionKind::kInteger, "0x1F90"), "8080");
  EXPECT_EQ(*ReadValue(OptionKind::kInteger, "-0b1"), "-1");
  EXPECT_EQ(*ReadValue(OptionKind::kBoolean, "T"), "true");
  EXPECT_EQ(*ReadValue(OptionKind::kBoolean, "0"), "false");
  // Texts keep their blanks and a leading dash.
  EXPECT_EQ(*ReadValue(OptionKind::kText, " -x= "), " -x= ");
  // The reasons come through bare, with no option name or input added.
  EXPECT_EQ(ReadValue(OptionKind::kInteger, "x").error().message(), kParseError);
  EXPECT_EQ(ReadValue(OptionKind::kInteger, "9223372036854775808").error().message(), kOutOfRange);
  EXPECT_EQ(ReadValue(OptionKind::kBoolean, "yes").error().message(), kParseError);
}

}  // namespace
}  // namespace kv::cli
