/*
 * Pins down the exact bytes an HTTP response turns into, and the rules of the objects those bytes
 * come from. A table of cases runs a filled Response through WriteResponse and compares the whole
 * output, with ResponseSize held to the same length. WriteResponse then serves as the reference
 * for ResponseHeadCache, whose Prepare and Write run over one reused Response. The writer takes
 * its date as ready text, so the expected bytes don't depend on the clock. The formatter of such
 * text is tested at the end against fixed moments, gmtime_r and the running clock.
 */
#include "pkg/http/wire/response_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "pkg/http/wire/date_clock.h"

namespace kv::http {
namespace {

// Passed in place of the current time so that whole responses can be compared literally. The
// expected texts in the table spell the same date out again, so a change here must be made there
// too.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// One row of the table: the members before `wire` are the input, `wire` is the full expected
// output. Rows are filled by position, so a member added in the middle shifts the values of the
// rows below.
struct WriterCase {
  // Becomes the name of the generated test, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Handed to SetStatus as it stands, including 0 and 42, which come out on the wire as 200 and
  // 500.
  int status;
  const char* content_type;  // null: none set
  const char* body;
  std::vector<std::pair<const char*, const char*>> headers;
  ResponseFraming framing;
  const char* wire;
};

class ResponseWriterTable : public testing::TestWithParam<WriterCase> {};

// The headers are added after the body yet must appear before it, so the place of each part in the
// output comes from the writer and not from the order of these calls.
TEST_P(ResponseWriterTable, WritesTheExactWireForm) {
  const WriterCase& c = GetParam();
  Response response;
  response.SetStatus(c.status);
  if (c.content_type != nullptr) response.SetContentType(c.content_type);
  response.AppendBody(c.body);
  for (auto [name, value] : c.headers) ASSERT_TRUE(response.AddHeader(name, value));

  // WriteResponse appends: text already in `out` has to survive in front of the response.
  std::string out = "before|";
  WriteResponse(response, c.framing, kDate, out);
  EXPECT_EQ(out, std::string("before|") + c.wire);
  // The 7 is the length of "before|", as ResponseSize counts the response alone. For a HEAD row it
  // must also leave out the body that Content-Length still announces.
  EXPECT_EQ(ResponseSize(response, c.framing), out.size() - 7);
}

// Status 0 gives 200 and 42 gives 500, while 599 keeps its number and gets a fallback phrase. The
// default text/plain type is written only for a body with bytes in it, but a type that was set is
// written even for an empty one. 101, 204 and 304 drop Content-Length and the body even when bytes
// were appended, yet the Content-Type line stays: 101 with "ignored" still shows the default.
// "<div>x</div>" is 5 + 1 + 6 = 12 bytes, the length the HEAD row repeats without sending them.
INSTANTIATE_TEST_SUITE_P(
    Responses, ResponseWriterTable,
    testing::Values(WriterCase{"GetOfAPage",
                               0,
                               "text/html",
                               "<div>x</div>",
                               {},
                               {},
                               "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                               "Content-Type: text/html\r\nContent-Length: 12\r\n\r\n<div>x</div>"},
                    WriterCase{"HeadKeepsTheLengthButNotTheBody",
                               200,
                               "text/html",
                               "<div>x</div>",
                               {},
                               {.head_request = true},
                               "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                               "Content-Type: text/html\r\nContent-Length: 12\r\n\r\n"},
                    WriterCase{"NotFoundWithTheDefaultType",
                               404,
                               nullptr,
                               "Cannot GET /x",
                               {},
                               {},
                               "HTTP/1.1 404 Not Found\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n\r\n"
                               "Cannot GET /x"},
                    WriterCase{"MethodNotAllowedCarriesAllow",
                               405,
                               "text/plain; charset=utf-8",
                               "Method Not Allowed",
                               {{"Allow", "GET, HEAD"}},
                               {},
                               "HTTP/1.1 405 Method Not Allowed\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
                               "Allow: GET, HEAD\r\n\r\nMethod Not Allowed"},
                    WriterCase{"AddedHeadersKeepTheirOrderBeforeConnectionClose",
                               500,
                               nullptr,
                               "boom",
                               {{"X-Content-Type-Options", "nosniff"}, {"Allow", "GET"}},
                               {.close = true},
                               "HTTP/1.1 500 Internal Server Error\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n"
                               "X-Content-Type-Options: nosniff\r\nAllow: GET\r\nConnection: close\r\n\r\n"
                               "boom"},
                    WriterCase{"Http10KeepAlive",
                               200,
                               nullptr,
                               "ok",
                               {},
                               {.keep_alive = true},
                               "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
                               "Connection: keep-alive\r\n\r\nok"},
                    WriterCase{"EmptyBodyWithoutTypeHasNoContentType",
                               200,
                               nullptr,
                               "",
                               {},
                               {},
                               "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                               "Content-Length: 0\r\n\r\n"},
                    WriterCase{"EmptyBodyWithASetType",
                               200,
                               "application/json",
                               "",
                               {},
                               {},
                               "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                               "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
                    WriterCase{"InformationalHasNoLengthNorBody",
                               101,
                               nullptr,
                               "ignored",
                               {},
                               {},
                               "HTTP/1.1 101 Switching Protocols\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n\r\n"},
                    WriterCase{"NoContentHasNoLengthNorBody",
                               204,
                               nullptr,
                               "",
                               {},
                               {},
                               "HTTP/1.1 204 No Content\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
                    WriterCase{"NotModifiedHasNoLengthNorBody",
                               304,
                               "text/html",
                               "<p>",
                               {},
                               {.close = true},
                               "HTTP/1.1 304 Not Modified\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                               "Content-Type: text/html\r\nConnection: close\r\n\r\n"},
                    WriterCase{"UnknownCode",
                               599,
                               nullptr,
                               "x",
                               {},
                               {},
                               "HTTP/1.1 599 Unknown Status Code\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\n\r\nx"},
                    WriterCase{"CodeOutsideThreeDigitsIsAServerError",
                               42,
                               nullptr,
                               "x",
                               {},
                               {},
                               "HTTP/1.1 500 Internal Server Error\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\n\r\nx"}),
    [](const testing::TestParamInfo<WriterCase>& param) { return std::string(param.param.name); });

// The phrases are compared literally, so rewording one breaks this test: 413, for instance, keeps
// the older "Request Entity Too Large". 299 has no phrase of its own and must yield the fallback
// text, not an empty string.
TEST(ReasonPhrase, NamesTheCodesClientsSee) {
  EXPECT_EQ(ReasonPhrase(100), "Continue");
  EXPECT_EQ(ReasonPhrase(301), "Moved Permanently");
  EXPECT_EQ(ReasonPhrase(400), "Bad Request");
  EXPECT_EQ(ReasonPhrase(408), "Request Timeout");
  EXPECT_EQ(ReasonPhrase(413), "Request Entity Too Large");
  EXPECT_EQ(ReasonPhrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(ReasonPhrase(502), "Bad Gateway");
  EXPECT_EQ(ReasonPhrase(503), "Service Unavailable");
  EXPECT_EQ(ReasonPhrase(299), "Unknown Status Code");
}

// A line break inside a name or value would start a new header line in the output, so either one
// makes AddHeader return false.
TEST(Response, HeadersRefuseLineBreaksAndOverflow) {
  Response response;
  EXPECT_FALSE(response.AddHeader("X-A", "1\r\nSet-Cookie: y"));
  EXPECT_FALSE(response.AddHeader("X\nB", "1"));
  // The value alone takes up kHeaderSpace bytes, which leaves no room for the name, the ": " and
  // the line end that go with it.
  std::string value(Response::kHeaderSpace, 'v');
  EXPECT_FALSE(response.AddHeader("X-Big", value));
  // A refused header must leave nothing behind, not even its name or the part of the value that
  // would have fitted.
  EXPECT_EQ(response.extra_headers(), "");
  // SetContentType returns nothing to check here, so a refusal shows only in the type still
  // counting as unset.
  response.SetContentType("text/html\r\nX: y");
  EXPECT_FALSE(response.content_type_set());
}

// The two matching lines stand on either side of another header, and the name is given in a third
// spelling. This catches a removal that stops at the first match, compares case or cuts into the
// neighbouring line.
TEST(Response, RemoveHeaderDropsEveryLineOfThatNameIgnoringCase) {
  Response response;
  ASSERT_TRUE(response.AddHeader("Allow", "GET"));
  ASSERT_TRUE(response.AddHeader("X-Other", "1"));
  ASSERT_TRUE(response.AddHeader("allow", "HEAD"));
  response.RemoveHeader("ALLOW");
  // The headers are kept in wire form, so the surviving line must still have its own line end.
  EXPECT_EQ(response.extra_headers(), "X-Other: 1\r\n");
}

// The sizes sit on both sides of a change in digit count (9 and 10, 99 and 100) and go on to 65536
// and 4194304, five and seven digits.
TEST(ResponseWriter, ContentLengthHasEveryDigitOfTheBodySize) {
  for (size_t size : {size_t{9}, size_t{10}, size_t{99}, size_t{100}, size_t{65536}, size_t{4194304}}) {
    Response response;
    response.body().assign(size, 'x');
    std::string out;
    // Asking for a HEAD answer keeps the output down to the head, so a failure doesn't print
    // megabytes of body.
    WriteResponse(response, {.head_request = true}, kDate, out);
    // The line ends on both sides make the match exact: a missing or extra digit, or a header
    // following the length, would not be found.
    EXPECT_NE(out.find("\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"), std::string::npos) << out;
    EXPECT_EQ(ResponseSize(response, {.head_request = true}), out.size());
  }
}

// A type given through FixedText must behave like one given as a plain string. The test switches
// between the two forms in both directions, so a value left over from the earlier form would show
// up in content_type().
TEST(Response, FixedContentTypeIsReplacedCopiedAndForgottenLikeAnyOther) {
  Response response;
  response.SetContentType(FixedText("text/html"));
  EXPECT_TRUE(response.content_type_set());
  EXPECT_EQ(response.content_type(), "text/html");
  // Taken while the fixed type is set. Changing the original afterwards must not reach the copy,
  // which is read again below.
  const Response copy = response;
  response.SetContentType("application/json");
  EXPECT_EQ(response.content_type(), "application/json");
  EXPECT_EQ(copy.content_type(), "text/html");
  response.SetContentType(FixedText("text/css"));
  response.SetContentType("bad\r\nX: y");  // refused: the type before it stays
  EXPECT_EQ(response.content_type(), "text/css");
  // After a reset the getter reports the default type although none is set, which is why
  // content_type_set() is checked separately.
  response.Reset();
  EXPECT_FALSE(response.content_type_set());
  EXPECT_EQ(response.content_type(), "text/plain; charset=utf-8");
}

// One cache, one response reused as the engine reuses it: every answer must be byte for byte
// what the writer alone makes, whatever the answer before it was.
TEST(ResponseHeadCache, WritesWhatTheWriterWritesWhateverCameBefore) {
  // One answer in the sequence. The text is compared with what WriteResponse makes of the same
  // input, so a step needs no expected bytes of its own.
  struct Step {
    const char* name;
    int status;
    // Selects how the type reaches the response: not at all, through FixedText, or as a plain
    // string taken from `copied`.
    enum { kNone, kFixedHtml, kFixedPlain, kCopied } type;
    const char* copied;  // kCopied
    std::string body;
    const char* header;  // added as "Allow" when not null
    ResponseFraming framing;
    std::string_view date;
  };
  // One second after kDate and equally long, so a date left over from the earlier answer would
  // change the bytes but not the size.
  constexpr std::string_view kLater = "Sun, 06 Nov 1994 08:49:38 GMT";
  // The order matters, as most steps differ from the one before in a single respect. 2026 and 2027
  // give bodies of 15 bytes each, so only the content changes, while 12026 makes it 16 and changes
  // Content-Length. "text/html" and "text/json" are both 9 bytes, so comparing lengths alone would
  // miss the change. The two empty bodies have the same type text, but only the second, where it
  // was set, gets a Content-Type line. The last two steps differ only in the value of an added
  // header.
  const std::vector<Step> steps = {
      {"first page", 200, Step::kFixedHtml, nullptr, "<div>2026</div>", nullptr, {}, kDate},
      {"the same again", 200, Step::kFixedHtml, nullptr, "<div>2026</div>", nullptr, {}, kDate},
      {"same length, other bytes", 200, Step::kFixedHtml, nullptr, "<div>2027</div>", nullptr, {}, kDate},
      {"other length", 200, Step::kFixedHtml, nullptr, "<div>12026</div>", nullptr, {}, kDate},
      {"next second", 200, Step::kFixedHtml, nullptr, "<div>12026</div>", nullptr, {}, kLater},
      {"HEAD", 200, Step::kFixedHtml, nullptr, "<div>12026</div>", nullptr, {.head_request = true}, kLater},
      {"closing", 200, Step::kFixedHtml, nullptr, "<div>12026</div>", nullptr, {.close = true}, kLater},
      {"HTTP/1.0 keep-alive",
       200,
       Step::kFixedHtml,
       nullptr,
       "<div>12026</div>",
       nullptr,
       {.keep_alive = true},
       kLater},
      {"status set to 200", 0, Step::kFixedHtml, nullptr, "<div>12026</div>", nullptr, {}, kLater},
      {"not found", 404, Step::kFixedPlain, nullptr, "Cannot GET /x", nullptr, {}, kLater},
      {"copied type", 404, Step::kCopied, "text/html", "Cannot GET /x", nullptr, {}, kLater},
      {"copied type changed in place", 404, Step::kCopied, "text/json", "Cannot GET /x", nullptr, {}, kLater},
      {"default type, empty body", 200, Step::kNone, nullptr, "", nullptr, {}, kLater},
      {"the default's text set, empty body", 200, Step::kFixedPlain, nullptr, "", nullptr, {}, kLater},
      {"added header", 405, Step::kFixedPlain, nullptr, "Method Not Allowed", "GET, HEAD", {}, kLater},
      {"added header again", 405, Step::kFixedPlain, nullptr, "Method Not Allowed", "GET", {}, kLater},
  };
  // Both live outside the loop: with a fresh cache or response for each step, nothing stale could
  // ever be served.
  ResponseHeadCache cache;
  Response response;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Clears the previous step's type and headers; without it the last step would carry two Allow
    // lines.
    response.Reset();
    response.SetStatus(step.status);
    if (step.type == Step::kFixedHtml) response.SetContentType(FixedText("text/html"));
    if (step.type == Step::kFixedPlain) response.SetContentType(FixedText("text/plain; charset=utf-8"));
    if (step.type == Step::kCopied) response.SetContentType(step.copied);
    response.body().assign(step.body);
    if (step.header != nullptr) {
      ASSERT_TRUE(response.AddHeader("Allow", step.header));
    }
    std::string expected;
    // The reference answer is made from the same response, framing and date, before the cache is
    // asked.
    WriteResponse(response, step.framing, step.date, expected);
    // Prepare comes first because its result sizes the buffer that Write fills. Both calls get the
    // same response, framing and date.
    const size_t size = cache.Prepare(response, step.framing, step.date);
    // Fatal on purpose: with a wrong size, Write would be given a buffer that doesn't match what
    // it writes.
    ASSERT_EQ(size, expected.size());
    std::string written(size, '\0');
    char* end = cache.Write(response, step.framing, step.date, written.data());
    // Write returns the position after its last byte. The buffer is zero-filled, so a short write
    // shows up here as well as in the comparison of the bytes.
    EXPECT_EQ(static_cast<size_t>(end - written.data()), size);
    EXPECT_EQ(written, expected);
  }
}

// Reuse should save allocations: the contents go, but the body's storage stays for the next
// answer.
TEST(Response, ResetForgetsEverythingButKeepsTheBodyCapacity) {
  Response response;
  response.SetStatus(404);
  response.SetContentType("text/html");
  ASSERT_TRUE(response.AddHeader("Allow", "GET"));
  // 1000 bytes are far more than a std::string holds inside itself, so the capacity compared below
  // belongs to a heap buffer.
  response.AppendBody(std::string(1000, 'x'));
  size_t capacity = response.body().capacity();
  response.Reset();
  // The status goes back to 0, the unset value, and not to 200. It is the writer that turns 0 into
  // 200.
  EXPECT_EQ(response.status(), 0);
  EXPECT_FALSE(response.content_type_set());
  EXPECT_EQ(response.content_type(), "text/plain; charset=utf-8");
  EXPECT_EQ(response.extra_headers(), "");
  EXPECT_EQ(response.body(), "");
  EXPECT_EQ(response.body().capacity(), capacity);
}

// The three moments are an ordinary date, the leap day of a century year divisible by 400, and the
// epoch itself.
TEST(HttpDate, FormatsImfFixdateInUtc) {
  // The buffer has room for the text alone, without a terminating null, so the comparisons pass
  // the size explicitly.
  char text[kHttpDateSize];
  FormatHttpDate(784111777, text);
  EXPECT_EQ(std::string_view(text, kHttpDateSize), "Sun, 06 Nov 1994 08:49:37 GMT");
  FormatHttpDate(951782400, text);  // a leap day
  EXPECT_EQ(std::string_view(text, kHttpDateSize), "Tue, 29 Feb 2000 00:00:00 GMT");
  FormatHttpDate(0, text);
  EXPECT_EQ(std::string_view(text, kHttpDateSize), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// The expected text is built from gmtime_r, which works out the calendar independently of
// FormatHttpDate. Among the fixed moments, 951868800 is 1 March 2000, the day after a leap day,
// and 4107542400 is 1 March 2100, which follows 28 February directly because 2100 is no leap year.
// 2147483647 and 2147483648 lie on either side of the signed 32-bit limit.
TEST(HttpDate, AgreesWithTheCLibraryAcrossCenturies) {
  // Every 1000003 seconds (about 11.6 days, drifting through weekdays and times of day) from
  // 1900 to 2200, plus the turns of the years 2000, 2100 and 2038.
  std::vector<time_t> moments = {946684799,  946684800,  951868800, 4107542399,
                                 4107542400, 2147483647, 2147483648};
  // One step is 11 days, 13:46:43. The start is negative, so dates before 1970 are covered too,
  // where division that rounds toward zero would give the wrong day.
  for (time_t t = -2208988800; t < 7258118400; t += 1000003) moments.push_back(t);
  for (time_t t : moments) {
    tm parts;
    ASSERT_NE(gmtime_r(&t, &parts), nullptr);
    // Indexed by tm_wday and tm_mon, which both count from 0, with Sunday first. The names are
    // spelled out because strftime would take them from the locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char expected[64];
    snprintf(expected, sizeof expected, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
             parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
             parts.tm_sec);
    char text[kHttpDateSize];
    FormatHttpDate(t, text);
    // Fatal, so a broken formatter stops at the first wrong moment, printed as seconds, instead of
    // reporting thousands.
    ASSERT_EQ(std::string_view(text, kHttpDateSize), expected) << t;
  }
}

// The clock may tick between the calls, so the text is matched against a range of seconds and not
// a single one.
TEST(HttpDate, CurrentTextFollowsTheClock) {
  time_t before = time(nullptr);
  // Read between the two clock readings, so its second can't be later than `after`.
  std::string current = CurrentHttpDate();
  time_t after = time(nullptr);
  // `low` and `high` serve only the failure message; the verdict comes from the loop.
  char low[kHttpDateSize];
  char high[kHttpDateSize];
  // The published text may lag the clock by up to a second.
  FormatHttpDate(before - 1, low);
  FormatHttpDate(after, high);
  bool matches = false;
  // If both readings give 100, the texts for 99 and 100 are accepted; if the second gives 101,
  // that one is too.
  for (time_t t = before - 1; t <= after; ++t) {
    char text[kHttpDateSize];
    FormatHttpDate(t, text);
    matches |= current == std::string_view(text, kHttpDateSize);
  }
  EXPECT_TRUE(matches) << current << " not within [" << std::string_view(low, kHttpDateSize) << ", "
                       << std::string_view(high, kHttpDateSize) << "]";
}

}  // namespace
}  // namespace kv::http
