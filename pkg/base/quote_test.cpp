#include "pkg/base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"info", R"("info")"},
      {"0.0.0.0", R"("0.0.0.0")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("\0\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"80 80", R"("80 80")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable non-ASCII stays
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},                               // zero-width space (format)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // language tag (format)
      {"\xff", R"("\xff")"},                                         // not UTF-8
      {"a\xc3", R"("a\xc3")"},                                       // cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kv
