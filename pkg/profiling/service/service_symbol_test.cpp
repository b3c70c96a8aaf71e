/*
 * Checks how the symbol endpoint reads addresses and builds its answer, without a connection.
 * ParseAddressWord is tested alone on single words; SymbolAnswer then gets whole "+"-separated
 * inputs and a lookup that knows two small address ranges. The fixture records each address looked
 * up, so tests can also see which words never got that far.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "pkg/profiling/service/endpoint_symbol.h"

namespace kv::profiling {
namespace {

// The prefix sets the base, and a bare leading 0 means octal: "017" is 15, while "08" fails
// because 8 is no octal digit. A prefix needs digits after it, and values past 64 bits are
// refused, not wrapped.
TEST(ParseAddressWord, ReadsEveryBasePrefix) {
  struct Case {
    std::string_view word;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"0x4012ab", 0x4012ab},
      {"0X4012AB", 0x4012ab},
      {"0o17", 017},
      {"0O17", 017},
      {"017", 017},
      {"0b101", 5},
      {"0B101", 5},
      {"4198400", 4198400},
      {"0", 0},
      {"0xffffffffffffffff", UINT64_MAX},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"0x10000000000000000", std::nullopt},
      {"0b2", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"0o", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"0x1_0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ParseAddressWord(c.word), c.value);
  }
}

class SymbolAnswerTest : public ::testing::Test {
 protected:
  // Knows 0x1000 to 0x10ff and 0x2000 to 0x20ff; other addresses have no name. The default Error
  // stands for input read to its end.
  std::string Answer(std::string_view input, Error read_error = {}) {
    return SymbolAnswer(input, read_error, [this](uint64_t address) -> std::optional<std::string> {
      looked_up_.push_back(address);
      if (address >= 0x1000 && address < 0x1100) return "kv::Alpha()";
      if (address >= 0x2000 && address < 0x2100) return "beta";
      return std::nullopt;
    });
  }
  std::vector<uint64_t> looked_up_;
};

// The count line stays 1 however many addresses are answered. A newline belongs to its word, so
// "0x2000\n" is unreadable.
TEST_F(SymbolAnswerTest, AnswersOneLinePerAddressInAKnownFunction) {
  struct Case {
    std::string_view input;
    std::string_view answer;
  };
  const Case cases[] = {
      {"", "num_symbols: 1\n"},
      {"0x1000", "num_symbols: 1\n0x1000 kv::Alpha()\n"},
      {"0x1000+0x2004", "num_symbols: 1\n0x1000 kv::Alpha()\n0x2004 beta\n"},
      // The same address in every base prints the same lower-case hex.
      {"4096+0o10000+010000+0b1000000000000+0X1000",
       "num_symbols: 1\n0x1000 kv::Alpha()\n0x1000 kv::Alpha()\n0x1000 kv::Alpha()\n0x1000 kv::Alpha()\n"
       "0x1000 kv::Alpha()\n"},
      // Unreadable, too large, zero and unknown words are skipped, the rest still answered.
      {"garbage+0+0x99999999999999999+0x5000+0x2001", "num_symbols: 1\n0x2001 beta\n"},
      {"+++0x2000++", "num_symbols: 1\n0x2000 beta\n"},
      {"0x2000\n", "num_symbols: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Answer(c.input), c.answer);
  }
}

TEST_F(SymbolAnswerTest, ZeroAndUnreadableWordsAreNeverLookedUp) {
  Answer("0+x+0x0+0x2000");
  EXPECT_EQ(looked_up_, (std::vector<uint64_t>{0x2000}));
}

// The "+" proves 0x1000 complete, but "0x20" may be the front of a longer address cut off by the
// failure, so it is not even looked up.
TEST_F(SymbolAnswerTest, AReadFailureEndsTheAnswerAndDropsTheCutWord) {
  EXPECT_EQ(Answer("0x1000+0x20", Error::Failure("connection reset")),
            "num_symbols: 1\n0x1000 kv::Alpha()\nreading request: connection reset\n");
  EXPECT_EQ(Answer("", Error::Failure("bad chunk")), "num_symbols: 1\nreading request: bad chunk\n");
  EXPECT_EQ(looked_up_, (std::vector<uint64_t>{0x1000}));
}

}  // namespace
}  // namespace kv::profiling
