/*
 * Checks that level names and level numbers convert both ways. Two parameterised suites feed
 * ParseLevel texts it must accept or refuse, and plain tests cover its failure message and
 * LevelName, ending with a round trip through both functions.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkg/utils/logger.h"

namespace kv::utils {
namespace {

struct LevelCase {
  std::string text;
  LogLevel level;
};

// Holds no state; it only gives each case to the test body through GetParam.
class ParseLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(ParseLevelTest, ReadsTheNameInAnyLetterCase) {
  const Result<LogLevel> parsed = ParseLevel(GetParam().text);
  // Stops the case here on failure, so that *parsed is not read when there is no level.
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(*parsed, GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(Names, ParseLevelTest,
                         ::testing::Values(LevelCase{"panic", kPanicLevel}, LevelCase{"fatal", kFatalLevel},
                                           LevelCase{"error", kErrorLevel}, LevelCase{"warn", kWarnLevel},
                                           LevelCase{"warning", kWarnLevel}, LevelCase{"WARNING", kWarnLevel},
                                           LevelCase{"info", kInfoLevel}, LevelCase{"debug", kDebugLevel},
                                           LevelCase{"DEBUG", kDebugLevel}, LevelCase{"Debug", kDebugLevel},
                                           LevelCase{"dEbUg", kDebugLevel}, LevelCase{"trace", kTraceLevel},
                                           // Unicode lower-casing: U+0130 (capital I with dot) lowers to "i".
                                           LevelCase{"\u0130NFO", kInfoLevel}));

class UnknownLevelTest : public ::testing::TestWithParam<std::string> {};

TEST_P(UnknownLevelTest, IsRefused) { EXPECT_FALSE(ParseLevel(GetParam()).ok()); }

// Near misses: stray blanks, shortened or longer words, a level's number, and bytes that
// lower-casing does not turn into ASCII letters. The last text needs its explicit length of 5,
// since a plain literal would end at the zero byte and become the accepted "info".
INSTANTIATE_TEST_SUITE_P(Texts, UnknownLevelTest,
                         ::testing::Values("", " info", "info ", "inf", "information", "verbose", "warnings",
                                           "4", "de\xffug", "\xef\xbd\x89nfo" /* fullwidth i */, "info\n",
                                           std::string("info\0", 5)));

TEST(ParseLevelTest, FailureQuotesTheTextAndListsTheNames) {
  // The newline must come back escaped, which keeps the message on one line.
  const Result<LogLevel> parsed = ParseLevel("ver bose\n");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(),
            "unknown log level \"ver bose\\n\" (accepted: panic, fatal, error, warn, warning, info, debug, "
            "trace)");
}

TEST(LevelNameTest, NamesEveryLevel) {
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (LogLevel level = kPanicLevel; level <= kTraceLevel; ++level) EXPECT_EQ(LevelName(level), names[level]);
  // 7 is the first value past trace.
  EXPECT_EQ(LevelName(7), "unknown");
  // Every name reads back as its own level.
  for (LogLevel level = kPanicLevel; level <= kTraceLevel; ++level) {
    // Level 3 has two accepted spellings; LevelName returns "warning", which has to be one of
    // them.
    const Result<LogLevel> parsed = ParseLevel(LevelName(level));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, level);
  }
}

}  // namespace
}  // namespace kv::utils
