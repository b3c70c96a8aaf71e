/*
 * Tests the text helpers beneath the endpoints as plain functions, with no profiler or socket. A
 * target is split into path and query, the path is cleaned, a query value is found and decoded,
 * and that value is parsed into a number and then into a wait that cannot overflow. The command
 * line redactor is tested here as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "pkg/profiling/service/command_line.h"
#include "pkg/profiling/service/endpoint_path.h"
#include "pkg/profiling/service/endpoint_query.h"

namespace kv::profiling {
namespace {

// A final slash survives, but a final "." or ".." leaves none: "/debug/pprof/.." gives "/debug"
// and "/debug/pprof/../" gives "/debug/". Going up stops at the root, and names that merely begin
// with dots are ordinary.
TEST(CleanPath, CollapsesSlashesAndDotSegments) {
  struct Case {
    std::string_view path;
    std::string_view clean;
  };
  const Case cases[] = {
      {"/debug/pprof/", "/debug/pprof/"},
      {"/debug/pprof/heap", "/debug/pprof/heap"},
      {"/debug/pprof", "/debug/pprof"},
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"//debug/pprof/", "/debug/pprof/"},
      {"/debug/pprof/./heap", "/debug/pprof/heap"},
      {"/debug/pprof/.", "/debug/pprof"},
      {"/debug/pprof/..", "/debug"},
      {"/debug/pprof/../", "/debug/"},
      {"/../../x", "/x"},
      {"/a//b///c//", "/a/b/c/"},
      {"debug/pprof", "/debug/pprof"},
      {"/.../x", "/.../x"},
      {"/a/.hidden", "/a/.hidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CleanPath(c.path), c.clean);
  }
}

// The fragment is cut before the query is looked for, so the "?" in "/s#frag?x" starts no query.
// has_query tells "/s?" from "/s", whose query texts are both empty. A "://" inside a query does
// not make the target absolute.
TEST(SplitTarget, SeparatesPathQueryAndFragment) {
  struct Case {
    std::string_view target;
    std::string_view path;
    std::string_view query;
    bool has_query;
  };
  const Case cases[] = {
      {"/debug/pprof/heap", "/debug/pprof/heap", "", false},
      {"/debug/pprof/heap?debug=1", "/debug/pprof/heap", "debug=1", true},
      {"/s?", "/s", "", true},
      {"/s?a=1#frag", "/s", "a=1", true},
      {"/s#frag?x", "/s", "", false},
      {"/s?a=1?b=2", "/s", "a=1?b=2", true},
      {"http://localhost:6060/debug/pprof/?x", "/debug/pprof/", "x", true},
      {"http://localhost:6060", "/", "", false},
      {"/redirect?to=http://x/y", "/redirect", "to=http://x/y", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    TargetParts parts = SplitTarget(c.target);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
    EXPECT_EQ(parts.has_query, c.has_query);
  }
}

// Keys are decoded before they are compared, and an incomplete escape such as "%2" stays as it is.
// An empty string means the key is there without a value; nullopt means it is missing.
TEST(QueryValue, FindsTheFirstValueDecoded) {
  EXPECT_EQ(QueryValue("seconds=5&debug=1", "debug"), "1");
  EXPECT_EQ(QueryValue("debug=1&debug=2", "debug"), "1");
  EXPECT_EQ(QueryValue("debug", "debug"), "");
  EXPECT_EQ(QueryValue("debug=", "debug"), "");
  EXPECT_EQ(QueryValue("se%63onds=%35", "seconds"), "5");
  EXPECT_EQ(QueryValue("a=x+y%2", "a"), "x y%2");
  EXPECT_EQ(QueryValue("&&seconds=3&", "seconds"), "3");
  EXPECT_EQ(QueryValue("debugx=1", "debug"), std::nullopt);
  EXPECT_EQ(QueryValue("", "debug"), std::nullopt);
}

// One above the largest 64-bit value is refused, not capped, so a caller treats it like any other
// unreadable number.
TEST(ParseDecimal, AcceptsSignedDecimalIntegersOnly) {
  EXPECT_EQ(ParseDecimal("5"), 5);
  EXPECT_EQ(ParseDecimal("+5"), 5);
  EXPECT_EQ(ParseDecimal("-5"), -5);
  EXPECT_EQ(ParseDecimal("007"), 7);
  EXPECT_EQ(ParseDecimal("9223372036854775807"), INT64_MAX);
  for (std::string_view bad : {"", "+", "-", "+-1", "1.0", "0x10", " 1", "1 ", "9223372036854775808"}) {
    EXPECT_EQ(ParseDecimal(bad), std::nullopt) << bad;
  }
}

// An overflowing number is accepted as infinity and left for FractionalSeconds to cap, whereas NaN
// is refused because it has no place in a comparison.
TEST(ParseFractionalSeconds, AcceptsFractionsAndRejectsNaN) {
  EXPECT_EQ(ParseFractionalSeconds("0.5"), 0.5);
  EXPECT_EQ(ParseFractionalSeconds("+2"), 2.0);
  EXPECT_EQ(ParseFractionalSeconds("1e1"), 10.0);
  EXPECT_EQ(ParseFractionalSeconds("-1"), -1.0);
  EXPECT_EQ(ParseFractionalSeconds("1e999"), HUGE_VAL);
  for (std::string_view bad : {"", "nan", "abc", "1s", ".", "0x1"}) {
    EXPECT_EQ(ParseFractionalSeconds(bad), std::nullopt) << bad;
  }
}

// INT64_MAX seconds times 1,000,000,000 would not fit a 64-bit count of nanoseconds, hence the
// cap.
TEST(WaitDurations, SaturateInsteadOfOverflowing) {
  EXPECT_EQ(WholeSeconds(3), std::chrono::seconds(3));
  EXPECT_EQ(WholeSeconds(INT64_MAX), kLongestWait);
  EXPECT_EQ(FractionalSeconds(0.25), std::chrono::milliseconds(250));
  EXPECT_EQ(FractionalSeconds(HUGE_VAL), kLongestWait);
  EXPECT_EQ(FractionalSeconds(1e30), kLongestWait);
}

// Stands in for the program's redactor: hides "secret" in a URL, and only in a value that is one.
std::string HideUrlSecret(std::string_view value) {
  std::string out(value);
  if (!value.starts_with("https://")) return out;
  if (size_t at = out.find("secret"); at != std::string::npos) out.replace(at, 6, "***");
  return out;
}

TEST(RedactCommandLine, HidesSecretsInArgumentsAndOptionValues) {
  using namespace std::string_literals;
  struct Case {
    // Arguments are separated by NUL bytes; the s suffix on the literals keeps them, where a plain
    // literal would end at the first one.
    std::string raw;
    std::string shown;
  };
  const Case cases[] = {
      {"prog\0--config=https://u:secret@h/c\0"s, "prog\0--config=https://u:***@h/c\0"s},
      {"prog\0-config=https://u:secret@h/c\0"s, "prog\0-config=https://u:***@h/c\0"s},
      {"prog\0--config\0https://u:secret@h/c\0"s, "prog\0--config\0https://u:***@h/c\0"s},
      {"prog\0--profile\0"s, "prog\0--profile\0"s},
      {"prog\0\0https://u:secret@h\0"s, "prog\0\0https://u:***@h\0"s},     // empty arguments stay
      {"https://u:secret@h"s, "https://u:***@h"s},                         // no terminator
      {"prog\0x=https://u:secret@h\0"s, "prog\0x=https://u:secret@h\0"s},  // not an option
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(RedactCommandLine(c.raw, HideUrlSecret), c.shown);
  }
  // A null redactor is allowed and leaves the command line as it is.
  EXPECT_EQ(RedactCommandLine("prog\0--config=https://u:secret@h\0"s, nullptr),
            "prog\0--config=https://u:secret@h\0"s);
}

}  // namespace
}  // namespace kv::profiling
