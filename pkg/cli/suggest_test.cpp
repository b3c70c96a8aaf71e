#include "pkg/cli/suggest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/cli/application.h"
#include "pkg/cli/test_application.h"

namespace kv::cli {
namespace {

TEST(JaroWinkler, ScoresWorkedByHand) {
  // port/prot: 4 matches, one transposition, shared prefix "p".
  EXPECT_NEAR(JaroWinkler("port", "prot"), (2.0 + 3.0 / 4) / 3 + 0.1 * (1 - (2.0 + 3.0 / 4) / 3), 1e-12);
  // profile/prot: 3 matches in order, prefix "pro".
  const double jaro = (3.0 / 7 + 3.0 / 4 + 1.0) / 3;
  EXPECT_NEAR(JaroWinkler("profile", "prot"), jaro + 0.3 * (1 - jaro), 1e-12);
  // At or below 0.7 the Winkler bonus is not applied: h/help is 0.75 Jaro, x/xyzw is 0.75 too;
  // ab/ba: window 0, no matches.
  EXPECT_DOUBLE_EQ(JaroWinkler("ab", "ba"), 0.0);
  EXPECT_NEAR(JaroWinkler("h", "help"), 0.75 + 0.1 * 0.25, 1e-12);
  const double low = (1.0 / 3 + 1.0 / 3 + 1.0) / 3;  // 0.555...: one match of three bytes each
  EXPECT_NEAR(JaroWinkler("abc", "axy"), low, 1e-12);
  // The bonus counts at most four leading bytes.
  const double long_jaro = (6.0 / 7 + 6.0 / 6 + 1.0) / 3;
  EXPECT_NEAR(JaroWinkler("abcdefg", "abcdef"), long_jaro + 0.4 * (1 - long_jaro), 1e-12);
  // Empty texts.
  EXPECT_DOUBLE_EQ(JaroWinkler("", ""), 1.0);
  EXPECT_DOUBLE_EQ(JaroWinkler("a", ""), 0.0);
  EXPECT_DOUBLE_EQ(JaroWinkler("", "a"), 0.0);
  EXPECT_DOUBLE_EQ(JaroWinkler("same", "same"), 1.0);
}

TEST(JaroWinkler, MatchesEachTypedByteOnceInsideTheWindow) {
  // aaaa vs aa: window 1; only two of a's bytes find a partner.
  EXPECT_NEAR(JaroWinkler("aaaa", "aa"), (2.0 / 4 + 1.0 + 1.0) / 3 + 0.2 * (1 - (2.0 / 4 + 2.0) / 3), 1e-12);
  // The window is measured on the longer text: "abcdx" vs "x" has window 1, x at 4 is too far.
  EXPECT_DOUBLE_EQ(JaroWinkler("abcdx", "x"), 0.0);
}

TEST(BestCandidate, FirstHighestAboveZero) {
  EXPECT_EQ(BestCandidate({"help", "h", "help", "h"}, "hlep"), "help");
  EXPECT_EQ(BestCandidate({"ab", "ab"}, "ab"), "ab");
  EXPECT_EQ(BestCandidate({"xb", "xa"}, "x"), "xb");  // a tie keeps the first
  EXPECT_EQ(BestCandidate({"zzz", "qqq"}, "abc"), std::nullopt);
  EXPECT_EQ(BestCandidate({}, "abc"), std::nullopt);
}

TEST(SuggestFlag, ForThePortfolioOptions) {
  const std::vector<Option> options = FullOptionList(testing_app::PortfolioApp());
  const struct {
    const char* typed;
    std::optional<std::string> suggestion;
  } cases[] = {
      {"prot", "--port"},       {"adress", "--address"}, {"loglevel", "--log.level"},
      {"verbose", "--version"}, {"x", std::nullopt},     {"hepl", "--help"},
      {"conf", "--config"},     {"V", std::nullopt},     {"vv", "-v"},
  };
  for (const auto& c : cases) EXPECT_EQ(SuggestFlag(options, c.typed), c.suggestion) << c.typed;
}

TEST(SuggestCommand, OnlyTheHelpCommandsNames) {
  EXPECT_EQ(SuggestCommand("hlep"), "help");
  EXPECT_EQ(SuggestCommand("foo"), std::nullopt);
  EXPECT_EQ(SuggestCommand("hh"), "h");
}

}  // namespace
}  // namespace kv::cli
