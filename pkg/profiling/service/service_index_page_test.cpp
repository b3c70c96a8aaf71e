/*
 * Checks the HTML of the index page by searching for fragments in the returned text.
 * RenderIndexPage takes entries of name, count and description plus the name of the profile behind
 * the stack dump link, and passes the texts through EscapeHtml.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/profiling/service/index_page.h"

namespace kv::profiling {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Replacements are not escaped again: "<" gives "&lt;" and not "&amp;lt;". Bytes above 127, here a
// two-byte UTF-8 letter, pass through unchanged.
TEST(EscapeHtml, ReplacesTheFiveSpecialBytesOnly) {
  EXPECT_EQ(EscapeHtml("a&b'c<d>e\"f"), "a&amp;b&#39;c&lt;d&gt;e&#34;f");
  EXPECT_EQ(EscapeHtml("plain text / ? = \xc3\xa9"), "plain text / ? = \xc3\xa9");
  EXPECT_EQ(EscapeHtml(""), "");
}

TEST(RenderIndexPage, HasTitleFirstLineTableAndDescriptions) {
  std::string page = RenderIndexPage({{"heap", 3, "live objects"}, {"threads", 9, "all threads"}}, "threads");
  EXPECT_THAT(page, HasSubstr("<title>/debug/pprof/</title>"));
  EXPECT_THAT(page, HasSubstr("<body>\n/debug/pprof/\n"));
  EXPECT_THAT(page, HasSubstr("debug=1"));
  EXPECT_THAT(page, HasSubstr("<th>Count</th><th>Profile</th>"));
  EXPECT_THAT(page, HasSubstr("<tr><td>3</td><td><a href=\"heap?debug=1\">heap</a></td></tr>"));
  EXPECT_THAT(page, HasSubstr("<tr><td>9</td><td><a href=\"threads?debug=1\">threads</a></td></tr>"));
  EXPECT_THAT(page, HasSubstr("<a href=\"threads?debug=2\">"));
  EXPECT_THAT(page, HasSubstr("Profile Descriptions:"));
  EXPECT_THAT(page, HasSubstr("heap: </div> live objects</li>"));
  EXPECT_LT(page.find(">heap<"), page.find(">threads<")) << "entries keep the order given";
}

// Names land both in an attribute and in link text, so quotes must be escaped as well. The dump
// name is escaped too, even though no entry has it.
TEST(RenderIndexPage, EscapesNamesAndDescriptions) {
  std::string page = RenderIndexPage({{"a<b>&\"'", 1, "x < y & \"z\""}}, "t<");
  EXPECT_THAT(page, HasSubstr("href=\"a&lt;b&gt;&amp;&#34;&#39;?debug=1\">a&lt;b&gt;&amp;&#34;&#39;</a>"));
  EXPECT_THAT(page, HasSubstr("x &lt; y &amp; &#34;z&#34;"));
  EXPECT_THAT(page, HasSubstr("href=\"t&lt;?debug=2\""));
  EXPECT_THAT(page, Not(HasSubstr("a<b>")));
}

}  // namespace
}  // namespace kv::profiling
