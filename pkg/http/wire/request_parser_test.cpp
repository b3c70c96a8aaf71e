/*
 * Checks the request head parser and its quoting and masking helpers by comparing complete results
 * with literal expected values. Most parser tests go through ParseEveryWay, which delivers one
 * input whole, byte by byte and split at each position, and requires the same Parsed value from
 * all of them. Capture makes that comparison possible by copying the head's views out of buffers
 * that are about to disappear. Tables of named cases cover accepted and refused heads, and
 * separate tests cover Reset, pipelining, the size limit and the hiding of credentials. The last
 * tests call the quoting, masking and description functions directly.
 */
#include "pkg/http/wire/request_parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kv::http {
namespace {

using Kind = ParseOutcome::Kind;

// A parse result with the head's views copied out, so results of different buffers compare.
struct Parsed {
  // The defaults are part of what the tests assert: an expected value sets only the fields its
  // case is about, so a parser that sets some other field by mistake makes the comparison fail.
  Kind kind = Kind::kNeedMore;
  size_t consumed = 0;
  int status = 0;
  std::string description;
  std::string method;
  std::string target;
  std::string host;
  bool host_repeated = false;
  bool http11 = false;
  bool connection_close = false;
  bool connection_keep_alive = false;
  bool expect_continue = false;
  BodyFraming framing = BodyFraming::kNone;
  uint64_t content_length = 0;

  // Being defaulted, this compares each member, so a field added to the struct takes part at once.
  // Capture and PrintTo list the fields by hand and must be extended along with it, or the new
  // field stays at its default and is missing from failure messages.
  bool operator==(const Parsed&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as Parsed. The strings go through QuoteBytes to keep a NUL, CR or other control byte visible in
// a failure message; a description, which already holds quoted text, therefore shows up escaped
// twice.
void PrintTo(const Parsed& p, std::ostream* os) {
  *os << "{kind " << static_cast<int>(p.kind) << ", consumed " << p.consumed << ", status " << p.status
      << ", description " << QuoteBytes(p.description) << ", method " << QuoteBytes(p.method) << ", target "
      << QuoteBytes(p.target) << ", host " << QuoteBytes(p.host) << ", repeated " << p.host_repeated
      << ", http11 " << p.http11 << ", close " << p.connection_close << ", keep-alive "
      << p.connection_keep_alive << ", continue " << p.expect_continue << ", framing "
      << static_cast<int>(p.framing) << ", length " << p.content_length << "}";
}

// Must run while the parsed buffer is still alive, because it reads through the head's views.
Parsed Capture(const ParseOutcome& outcome, const RequestHead& head) {
  Parsed p;
  p.kind = outcome.kind;
  p.consumed = outcome.consumed;
  p.status = outcome.status;
  p.description = outcome.description;
  // Parse promises to fill the head only on kDone. For the other outcomes the head fields keep
  // their defaults, so two deliveries that fail alike compare equal whatever was left in their
  // heads.
  if (outcome.kind == Kind::kDone) {
    // Assigning a string_view to a std::string copies the bytes, which is what lets the result
    // outlive the buffer.
    p.method = head.method;
    p.target = head.target;
    p.host = head.host;
    p.host_repeated = head.host_repeated;
    p.http11 = head.http11;
    p.connection_close = head.connection_close;
    p.connection_keep_alive = head.connection_keep_alive;
    p.expect_continue = head.expect_continue;
    p.framing = head.framing;
    p.content_length = head.content_length;
  }
  return p;
}

// The reference result: a fresh parser sees all the bytes in a single call, and the other
// deliveries are measured against it.
Parsed ParseWhole(std::string_view input) {
  RequestHeadParser parser;
  RequestHead head;
  const ParseOutcome outcome = parser.Parse(input, head);
  return Capture(outcome, head);
}

// Delivers the input one byte at a time, like a socket would, into a buffer that grows (and so
// moves) between calls; stops at the first outcome that is not kNeedMore.
Parsed ParseByteByByte(std::string_view input) {
  RequestHeadParser parser;
  RequestHead head;
  std::string buffer;
  // With an empty input the loop never runs and this default, kNeedMore with nothing consumed, is
  // the result, matching what the whole delivery must give for no bytes.
  ParseOutcome outcome;
  for (char c : input) {
    buffer.push_back(c);
    // Parse expects everything received since the previous head and not just the new byte, so the
    // growing buffer is passed each time. When push_back reallocates, the bytes move, which works
    // only because the parser remembers offsets and not pointers.
    outcome = parser.Parse(buffer, head);
    // Stopping here means that bytes after a finished head are never delivered. Equality with the
    // whole delivery, where the parser does see them, then shows that they have no influence on
    // the result.
    if (outcome.kind != Kind::kNeedMore) break;
  }
  return Capture(outcome, head);
}

// Delivers the input in two pieces, split at `at`, the second call seeing a fresh buffer.
Parsed ParseInTwo(std::string_view input, size_t at) {
  RequestHeadParser parser;
  RequestHead head;
  // The substring is copied into its own string so that the first call cannot see the bytes beyond
  // the split, and it has to live until Capture has run in case this piece already decides the
  // outcome.
  const std::string first(input.substr(0, at));
  ParseOutcome outcome = parser.Parse(first, head);
  if (outcome.kind != Kind::kNeedMore) return Capture(outcome, head);
  // A second copy at another address, while the first is still allocated. A parser that held on to
  // a pointer into the first buffer would give views to the wrong storage.
  const std::string whole(input);
  outcome = parser.Parse(whole, head);
  return Capture(outcome, head);
}

// Parses the input whole, then checks that every way of delivering it gives the same result.
Parsed ParseEveryWay(std::string_view input) {
  // The work grows with the square of the input length: n bytes mean n + 1 two-piece runs, each
  // copying the input, on top of the byte-by-byte run. A 4096-byte head therefore costs 4097
  // splits, so keep inputs near that size few.
  const Parsed whole = ParseWhole(input);
  EXPECT_EQ(ParseByteByByte(input), whole) << "byte by byte differs from whole";
  // Both ends are included on purpose. Splitting at 0 makes the first call see an empty buffer,
  // and splitting at the full size makes an undecided parser see the same bytes twice with nothing
  // new.
  for (size_t at = 0; at <= input.size(); ++at) {
    // These checks are EXPECT and not ASSERT because GoogleTest's fatal assertions can only be
    // used in functions returning void, and this one returns the result.
    EXPECT_EQ(ParseInTwo(input, at), whole) << "split at " << at << " differs from whole";
  }
  return whole;
}

std::string Q(std::string_view s) { return QuoteBytes(s); }

// The total must be at least the fixed parts: 23 bytes up to the padding plus 4 at the end, so 27
// without leading lines. A smaller total would wrap the unsigned subtraction below into an
// enormous length. For 4096 the padding is 4069 bytes, and 5 bytes of leading lines reduce it to
// 4064.
std::string HeadOf(size_t total, std::string_view leading = "") {
  // A head of exactly `total` bytes: leading lines, a request line, one padding header, the end.
  const std::string start = std::string(leading) + "GET / HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(total - start.size() - end.size(), 'p') + end;
}

struct ValidCase {
  const char* name;
  std::string input;
  Parsed expected;  // kind is kDone; consumed 0 means the whole input
};

// The starting point for an expected success. It leaves consumed at 0, which the table test
// replaces by the input's size, and all other fields at their defaults, so a bare Done also
// asserts that no host, body framing or connection flag was found.
Parsed Done(std::string method, std::string target, bool http11) {
  Parsed p;
  p.kind = Kind::kDone;
  p.method = std::move(method);
  p.target = std::move(target);
  p.http11 = http11;
  return p;
}

// Takes the value by copy, lets the callable edit it and hands it back, so that a table row can
// state its deviations from Done inside one expression. It is a template because every lambda has
// a type of its own.
template <typename F>
Parsed With(Parsed p, F change) {
  change(p);
  return p;
}

TEST(RequestHeadParser, ParsesValidHeadsTheSameWayHoweverTheyArrive) {
  // Blanks decide how a request line splits. In "GET /index.html" the only blank is both first and
  // last, so there is no protocol and the request counts as HTTP/1.0; "GET HTTP/1.1" makes the
  // protocol text the target for the same reason. The row with control bytes gives its lengths, 23
  // and 6, explicitly because a plain literal would end at its NUL.
  const std::vector<ValidCase> cases = {
      {"plain", "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n",
       With(Done("GET", "/", true), [](Parsed& p) { p.host = "example.org"; })},
      {"bare LF line ends", "GET /a?b=1 HTTP/1.1\nHost: x\n\n",
       With(Done("GET", "/a?b=1", true), [](Parsed& p) { p.host = "x"; })},
      {"leading empty lines", "\r\n\n\r\nHEAD / HTTP/1.1\r\n\r\n", Done("HEAD", "/", true)},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", Done("GET", "/", false)},
      {"no protocol is HTTP/1.0", "GET /index.html\r\n\r\n", Done("GET", "/index.html", false)},
      {"protocol compared exactly", "GET / http/1.1\r\n\r\n", Done("GET", "/", false)},
      {"unknown protocol is HTTP/1.0", "GET / HTTP/2.0\r\n\r\n", Done("GET", "/", false)},
      {"target up to the last blank", "GET /a b HTTP/1.1\r\n\r\n", Done("GET", "/a b", true)},
      {"control bytes in the target are left to the router",
       std::string("GET /\x01x\x7f\0y HTTP/1.1\r\n\r\n", 23),
       Done("GET", std::string("/\x01x\x7f\0y", 6), true)},
      {"method is not judged here", "get / HTTP/1.1\r\n\r\n", Done("get", "/", true)},
      {"absolute-form target", "GET http://h/x HTTP/1.1\r\n\r\n", Done("GET", "http://h/x", true)},
      {"value blanks trimmed", "GET / HTTP/1.1\r\nHost: \t a b \t\r\n\r\n",
       With(Done("GET", "/", true), [](Parsed& p) { p.host = "a b"; })},
      {"first Host kept, the second noted", "GET / HTTP/1.1\r\nHost: one\r\nHost: two\r\n\r\n",
       With(Done("GET", "/", true),
            [](Parsed& p) {
              // A second Host does not fail the parse. The first value stays and the flag reports
              // the repetition, leaving the decision to the caller.
              p.host = "one";
              p.host_repeated = true;
            })},
      {"empty value and no blank after colon", "GET / HTTP/1.1\r\nX-Empty:\r\nhost:h\r\n\r\n",
       With(Done("GET", "/", true), [](Parsed& p) { p.host = "h"; })},
      {"bytes above 0x7f in a value", "GET / HTTP/1.1\r\nX-Name: caf\xc3\xa9\r\n\r\n",
       Done("GET", "/", true)},
      {"Connection close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
       With(Done("GET", "/", true), [](Parsed& p) { p.connection_close = true; })},
      {"Connection close compared exactly", "GET / HTTP/1.1\r\nConnection: Close\r\n\r\n",
       Done("GET", "/", true)},
      {"Connection keep-alive any case", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       With(Done("GET", "/", false), [](Parsed& p) { p.connection_keep_alive = true; })},
      {"Connection keep-alive among tokens", "GET / HTTP/1.0\r\nconnection: upgrade , keep-alive,x\r\n\r\n",
       With(Done("GET", "/", false), [](Parsed& p) { p.connection_keep_alive = true; })},
      {"Connection keep-alive not a prefix", "GET / HTTP/1.0\r\nConnection: keep-alives\r\n\r\n",
       Done("GET", "/", false)},
      {"Expect 100-continue", "PUT /x HTTP/1.1\r\nExpect: 100-Continue\r\n\r\n",
       With(Done("PUT", "/x", true), [](Parsed& p) { p.expect_continue = true; })},
      {"other Expect ignored", "PUT /x HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", Done("PUT", "/x", true)},
      {"Content-Length", "POST / HTTP/1.1\r\nContent-Length: 42\r\n\r\n",
       With(Done("POST", "/", true),
            [](Parsed& p) {
              p.framing = BodyFraming::kContentLength;
              p.content_length = 42;
            })},
      {"Content-Length zero", "POST / HTTP/1.1\r\ncontent-length: 0\r\n\r\n",
       With(Done("POST", "/", true), [](Parsed& p) { p.framing = BodyFraming::kContentLength; })},
      {"identical Content-Length twice",
       "POST / HTTP/1.1\r\nContent-Length: 7\r\nCONTENT-LENGTH: 007\r\n\r\n",
       With(Done("POST", "/", true),
            [](Parsed& p) {
              // Repeated lengths are compared as numbers and not as text, so "7" and "007" agree.
              // Values that differ, such as 5 and 6, are refused in the table of malformed heads.
              p.framing = BodyFraming::kContentLength;
              p.content_length = 7;
            })},
      {"largest Content-Length", "POST / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n",
       With(Done("POST", "/", true),
            [](Parsed& p) {
              // This equals kMaxBodyBytes, so the limit is inclusive; 4194305 in the table of
              // malformed heads is the first value answered with 413.
              p.framing = BodyFraming::kContentLength;
              p.content_length = 4194304;
            })},
      {"chunked any case", "POST / HTTP/1.1\r\nTransfer-Encoding: ChunKed \r\n\r\n",
       With(Done("POST", "/", true), [](Parsed& p) { p.framing = BodyFraming::kChunked; })},
      {"Host in capitals, with a port", "GET / HTTP/1.1\r\nHOST: 127.0.0.1:8080\r\n\r\n",
       With(Done("GET", "/", true), [](Parsed& p) { p.host = "127.0.0.1:8080"; })},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", Done("GET", "/", true)},
      // Names one byte longer, shorter or off from those the parser reads are other headers.
      {"near-miss names are other headers",
       "POST / HTTP/1.1\r\nHosts: a\r\nHos: b\r\nXost: c\r\nContent-Lengths: 5\r\n"
       "Content_Length: 5\r\nXonnection: close\r\nConnectio: close\r\nExpects: 100-continue\r\n"
       "Transfer-Encodinh: gzip\r\n\r\n",
       Done("POST", "/", true)},
      {"tab inside a value", "GET / HTTP/1.1\r\nHost: a\tb\r\n\r\n",
       With(Done("GET", "/", true), [](Parsed& p) { p.host = "a\tb"; })},
      {"protocol alone after the method is the target", "GET HTTP/1.1\r\n\r\n",
       Done("GET", "HTTP/1.1", false)},
      {"protocol twice", "GET /a HTTP/1.1 HTTP/1.1\r\n\r\n", Done("GET", "/a HTTP/1.1", true)},
      {"protocol glued to a word", "GET / XHTTP/1.1\r\n\r\n", Done("GET", "/", false)},
      {"HEAD is matched whole", "HEADS / HTTP/1.1\r\n\r\n", Done("HEADS", "/", true)},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed expected = c.expected;
    // No accepted head is empty, so 0 can stand for "the whole input" without ever hiding a real
    // expectation.
    if (expected.consumed == 0) expected.consumed = c.input.size();
    EXPECT_EQ(ParseEveryWay(c.input), expected);
  }
}

TEST(RequestHeadParser, PipelinedRequestEndsAtTheFirstHead) {
  const std::string first = "GET /one HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string second = "GET /two HTTP/1.1\r\nHost: b\r\n\r\n";
  const std::string both = first + second;
  // The splits fall before, on and after the border between the two requests, so the first head
  // must end at the same byte even when part of the second has already arrived.
  const Parsed parsed = ParseEveryWay(both);
  ASSERT_EQ(parsed.kind, Kind::kDone);
  EXPECT_EQ(parsed.consumed, first.size());
  EXPECT_EQ(parsed.target, "/one");

  // The engine resets and hands over what follows the first head.
  RequestHeadParser parser;
  RequestHead head;
  ASSERT_EQ(parser.Parse(both, head).kind, Kind::kDone);
  // Without this the next call would repeat the first head's outcome and ignore the new bytes.
  parser.Reset();
  const ParseOutcome next = parser.Parse(std::string_view(both).substr(first.size()), head);
  ASSERT_EQ(next.kind, Kind::kDone);
  // Counted from the start of the view passed to this call, not from the start of the combined
  // buffer.
  EXPECT_EQ(next.consumed, second.size());
  EXPECT_EQ(head.target, "/two");
  EXPECT_EQ(head.host, "b");
}

TEST(RequestHeadParser, RepeatsItsOutcomeUntilReset) {
  RequestHeadParser parser;
  RequestHead head;
  const std::string input = "GET /x HTTP/1.1\r\n\r\nGARBAGE";
  ASSERT_EQ(parser.Parse(input, head).kind, Kind::kDone);
  // Clearing the head proves that the repeated call fills it again and does not merely report
  // kDone over what the first call left there.
  head = RequestHead{};
  const ParseOutcome again = parser.Parse(input, head);
  EXPECT_EQ(again.kind, Kind::kDone);
  // The request line has 15 bytes, and its line end and the empty line add 4. The trailing word
  // belongs to whatever comes next and is not counted.
  EXPECT_EQ(again.consumed, 19u);
  EXPECT_EQ(head.target, "/x");

  RequestHeadParser failing;
  const std::string bad = "GET\r\n\r\n";
  const ParseOutcome first = failing.Parse(bad, head);
  const ParseOutcome second = failing.Parse(bad, head);
  EXPECT_EQ(first.kind, Kind::kError);
  EXPECT_EQ(second.kind, Kind::kError);
  EXPECT_EQ(second.description, first.description);
  failing.Reset();
  // Reset has to clear the stored failure as well as the position; otherwise this sound head would
  // be answered with the old error.
  EXPECT_EQ(failing.Parse("GET / HTTP/1.1\r\n\r\n", head).kind, Kind::kDone);
}

TEST(RequestHeadParser, IncompleteHeadNeedsMore) {
  // Two entries matter most. "GET" with its line end is already malformed, yet no error may be
  // reported until the empty line closes the head. The entry ending in a lone CR must stay
  // undecided, since the next byte determines whether that CR is part of a line end.
  for (const char* input : {"", "\r\n", "GET / HTTP/1.1", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\n\r",
                            "GET / HTTP/1.1\r\nHost: x\r\n", "GET\r\n"}) {
    SCOPED_TRACE(Q(input));
    EXPECT_EQ(ParseEveryWay(input).kind, Kind::kNeedMore);
  }
}

TEST(RequestHeadParser, NamedCausesHaveTheirExactDescriptions) {
  struct Case {
    std::string input;
    std::string description;
  };
  // The whole text is spelled out here, so any change of wording fails. In the second case the
  // cause quotes the offending line alone, while the size of 18 and the contents include the
  // leading empty line. A tab, which is accepted inside a value, makes a header name invalid.
  const std::vector<Case> cases = {
      {"GET\r\n\r\n",
       "error when reading request headers: cannot find http request method in \"GET\". "
       "Buffer size=7, contents: \"GET\\r\\n\\r\\n\""},
      {"\r\n /x HTTP/1.1\r\n\r\n",
       "error when reading request headers: cannot find http request method in "
       "\" /x HTTP/1.1\". Buffer size=18, contents: \"\\r\\n /x HTTP/1.1\\r\\n\\r\\n\""},
      {"GET  HTTP/1.1\n\n",
       "error when reading request headers: requestURI cannot be empty in \"GET  HTTP/1.1\". "
       "Buffer size=15, contents: \"GET  HTTP/1.1\\n\\n\""},
      {"GET / HTTP/1.1\r\nBad\tKey: v\r\n\r\n",
       "error when reading request headers: invalid header key \"Bad\\tKey\". "
       "Buffer size=30, contents: \"GET / HTTP/1.1\\r\\nBad\\tKey: v\\r\\n\\r\\n\""},
      {"GET / HTTP/1.1\r\nBad Key: v\r\n\r\n",
       "error when reading request headers: invalid header key \"Bad Key\". "
       "Buffer size=30, contents: \"GET / HTTP/1.1\\r\\nBad Key: v\\r\\n\\r\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Q(c.input));
    const Parsed parsed = ParseEveryWay(c.input);
    EXPECT_EQ(parsed.kind, Kind::kError);
    EXPECT_EQ(parsed.status, 400);
    EXPECT_EQ(parsed.description, c.description);
  }
}

TEST(RequestHeadParser, DescriptionQuotesOnlyTheHeadNotWhatFollows) {
  const std::string head = "GET\r\n\r\n";
  // In the whole delivery the parser holds 25 bytes when it fails, but the description must report
  // only the 7 of the failed head. Otherwise its text would depend on how much of the next request
  // had arrived.
  const Parsed parsed = ParseEveryWay(head + "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(parsed.description,
            "error when reading request headers: cannot find http request method in \"GET\". "
            "Buffer size=7, contents: \"GET\\r\\n\\r\\n\"");
}

TEST(RequestHeadParser, LongHeadIsQuotedAsItsFirstAndLast200Bytes) {
  // The input has 616 bytes, over the 400 that are quoted in full. Its first 12 bytes leave room
  // for 188 letters in the first 200, and the 4 bytes of line ends leave 196 in the last 200.
  const std::string input = "GET\r\nX-Pad: " + std::string(300, 'a') + std::string(300, 'b') + "\r\n\r\n";
  const Parsed parsed = ParseEveryWay(input);
  ASSERT_EQ(parsed.status, 400);
  EXPECT_EQ(parsed.description,
            "error when reading request headers: cannot find http request method in \"GET\". "
            "Buffer size=" +
                std::to_string(input.size()) + ", contents: \"GET\\r\\nX-Pad: " + std::string(188, 'a') +
                "\"...\"" + std::string(196, 'b') + "\\r\\n\\r\\n\"");
}

TEST(RequestHeadParser, MalformedHeadsAreRefused) {
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string cause_part;  // a piece the cause must hold ("" for 413, whose text is fixed)
  };
  // The length is given because a literal that starts with a NUL would otherwise convert to an
  // empty string.
  const std::string nul("\0", 1);
  // Size and syntax are told apart at the edge of 64 bits: 18446744073709551615 still fits and is
  // merely too large, so it gets 413, while one more does not fit and is a malformed number, so it
  // gets 400. Transfer-Encoding next to Content-Length is refused in either order, even with a
  // length of 0.
  const std::vector<Case> cases = {
      {"empty target", "GET \r\n\r\n", 400, "requestURI cannot be empty in \"GET \""},
      {"bare CR in request line", "GET /\r HTTP/1.1\r\n\r\n", 400, "CR"},
      {"bare CR ending a line", "GET / HTTP/1.1\r\r\n\r\n", 400, "CR"},
      {"bare CR in a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400, "CR"},
      {"bare CR as a line", "GET / HTTP/1.1\r\n\r\r\n\r\n", 400, "CR"},
      {"line without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400, "\"NoColon\""},
      {"empty header name", "GET / HTTP/1.1\r\n: v\r\n\r\n", 400, "\": v\""},
      {"folded line", "GET / HTTP/1.1\r\nX: a\r\n  b\r\n\r\n", 400, "\"  b\""},
      {"folded line with tab", "GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", 400, "\"\\tb\""},
      {"blank before colon", "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", 400,
       "invalid header key \"Content-Length \""},
      {"NUL in header name", "GET / HTTP/1.1\r\nX" + nul + "Y: v\r\n\r\n", 400, "\"X\\x00Y\""},
      {"NUL in header value", "GET / HTTP/1.1\r\nX: a" + nul + "b\r\n\r\n", 400, "\"X\""},
      {"DEL in header value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", 400, "\"X\""},
      {"control byte past a line's first eight bytes",
       "GET / HTTP/1.1\r\nX-Long: abcdefghijklmnop\x01q\r\n\r\n", 400, "\"X-Long\""},
      {"CR inside a header name", "POST / HTTP/1.1\r\nContent\rLength: 5\r\n\r\n", 400, "CR"},
      {"two blanks before the protocol", "GET  HTTP/1.1\r\n\r\n", 400,
       "requestURI cannot be empty in \"GET  HTTP/1.1\""},
      {"vertical tab in header name", "GET / HTTP/1.1\r\nX\vY: 1\r\n\r\n", 400, "\"X\\vY\""},
      {"signed Content-Length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400, "\"+5\""},
      {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "\"-1\""},
      {"blank inside Content-Length", "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", 400, "\"1 2\""},
      {"letters in Content-Length", "POST / HTTP/1.1\r\nContent-Length: 5a\r\n\r\n", 400, "\"5a\""},
      {"hex Content-Length", "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", 400, "\"0x10\""},
      {"listed Content-Length", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", 400, "\"5, 5\""},
      {"empty Content-Length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400, "\"\""},
      {"overflowing Content-Length", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", 400,
       "\"18446744073709551616\""},
      {"two different Content-Length", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       400, "5 and 6"},
      {"Content-Length with chunked",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "Transfer-Encoding and Content-Length"},
      {"chunked with Content-Length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", 400,
       "Transfer-Encoding and Content-Length"},
      {"other Transfer-Encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400, "\"gzip\""},
      {"chunked not alone", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400,
       "\"gzip, chunked\""},
      {"chunked in an HTTP/1.0 request",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n", 400,
       "Transfer-Encoding is not allowed in an HTTP/1.0 request"},
      {"chunked in a request without protocol", "POST /\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "HTTP/1.0"},
      {"Transfer-Encoding twice",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "Transfer-Encoding"},
      {"first failure decides", "GET / HTTP/1.1\r\nNoColon\r\nBad Key: v\r\n\r\n", 400, "\"NoColon\""},
      {"Content-Length past the limit", "POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", 413, ""},
      {"largest number past the limit", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
       413, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = ParseEveryWay(c.input);
    EXPECT_EQ(parsed.kind, Kind::kError);
    EXPECT_EQ(parsed.status, c.status);
    // A 413 carries a fixed text and quotes none of the request, so the checks on prefix, contents
    // and cause do not apply.
    if (c.status == 413) {
      EXPECT_EQ(parsed.description, "Request Entity Too Large");
    } else {
      const std::string prefix = "error when reading request headers: ";
      // Built from the plain input, which is right only for heads of at most 400 bytes without
      // credential headers. A longer head would be shortened and a credential masked, so such
      // cases belong in the tests written for them.
      const std::string suffix =
          ". Buffer size=" + std::to_string(c.input.size()) + ", contents: " + Q(c.input);
      // Guards the subtraction in the suffix check, which would wrap for a description that is too
      // short. Demanding strictly more than both parts also ensures that some cause stands between
      // them.
      ASSERT_GT(parsed.description.size(), prefix.size() + suffix.size());
      EXPECT_EQ(parsed.description.substr(0, prefix.size()), prefix);
      EXPECT_EQ(parsed.description.substr(parsed.description.size() - suffix.size()), suffix);
      EXPECT_NE(parsed.description.find(c.cause_part), std::string::npos) << parsed.description;
    }
  }
}

TEST(RequestHeadParser, CredentialValuesNeverShowInADescription) {
  struct Case {
    const char* name;
    std::string input;
    std::string cause;     // "" when the cause is the invalid header key "Bad Key"
    std::string contents;  // the quoted contents the description ends with
  };
  // A credential header is valid by itself, so this line is appended to provoke the failure whose
  // description is examined. Cases that are malformed on their own, such as the folded line, leave
  // it out.
  const std::string bad = "Bad Key: v\r\n\r\n";
  // The cause and the contents both have to be masked, since either could repeat the value. A bare
  // CR does not end a line, so the text after it is still part of the cookie and disappears too.
  // An empty value is also written as "***", which keeps the answer from telling whether there was
  // one.
  const std::vector<Case> cases = {
      {"the three credential headers",
       "GET / HTTP/1.1\r\nCookie: id=s3cr3t\r\nAuthorization: Basic dXNlcjpw\r\n"
       "Proxy-Authorization: Bearer t0k3n\r\nAccept: */*\r\n" +
           bad,
       "",
       Q("GET / HTTP/1.1\r\nCookie: ***\r\nAuthorization: ***\r\nProxy-Authorization: ***\r\n"
         "Accept: */*\r\n" +
         bad)},
      {"any letter case, bare line ends, a blank before the colon",
       "GET / HTTP/1.1\ncOOKIE: a=1\nauthorization :\tx\n" + bad, "invalid header key \"authorization \"",
       Q("GET / HTTP/1.1\ncOOKIE: ***\nauthorization :\t***\n" + bad)},
      {"a line folded into a credential", "GET / HTTP/1.1\r\nCookie: a=1\r\n  b=2\r\n\r\n",
       "folded header line \"  ***\" is not supported", Q("GET / HTTP/1.1\r\nCookie: ***\r\n  ***\r\n\r\n")},
      {"a bare CR inside a credential", "GET / HTTP/1.1\r\nCookie: a=1\rb=2\r\n\r\n",
       "bare CR in header line \"Cookie: ***\"", Q("GET / HTTP/1.1\r\nCookie: ***\r\n\r\n")},
      {"names that only look alike stay", "GET / HTTP/1.1\r\nX-Cookie: a\r\nCookies: b\r\n" + bad, "",
       Q("GET / HTTP/1.1\r\nX-Cookie: a\r\nCookies: b\r\n" + bad)},
      {"an empty value", "GET / HTTP/1.1\r\nCookie:\r\n" + bad, "",
       Q("GET / HTTP/1.1\r\nCookie:***\r\n" + bad)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = ParseEveryWay(c.input);
    ASSERT_EQ(parsed.status, 400);
    // The size is that of the bytes received, although the masked contents are of a different
    // length.
    EXPECT_EQ(parsed.description, "error when reading request headers: " +
                                      (c.cause.empty() ? "invalid header key \"Bad Key\"" : c.cause) +
                                      ". Buffer size=" + std::to_string(c.input.size()) +
                                      ", contents: " + c.contents);
  }
}

TEST(RequestHeadParser, ALongHeadIsMaskedBeforeItIsCut) {
  // The cookie's value spans the place where the first 200 bytes end.
  const std::string input =
      "GET\r\nCookie: " + std::string(400, 's') + "\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\n";
  // Cutting first would leave 187 bytes of the cookie in the opening 200, after the 13 bytes
  // before it. Masking first shrinks the 726-byte head to 329 bytes, which is then short enough to
  // be quoted whole.
  const Parsed parsed = ParseEveryWay(input);
  ASSERT_EQ(parsed.status, 400);
  // Two adjacent letters are searched for because single ones occur in the fixed wording, for
  // example in "size".
  EXPECT_EQ(parsed.description.find("ss"), std::string::npos) << parsed.description;
  EXPECT_NE(parsed.description.find("Cookie: ***\\r\\nX-Pad: "), std::string::npos);
}

TEST(RequestHeadParser, KnowsAHeadMethodOnceTheRequestLineIsRead) {
  struct Case {
    std::string input;
    bool head_method;
  };
  // The flag depends on the request line alone and not on the outcome: it holds for heads that end
  // in 400, 413 or 431 and for one still waiting for more. In the oversized case the request line
  // was read before the limit was reached. The method is compared in exact case, so "head" does
  // not count.
  const std::vector<Case> cases = {
      {"HEAD / HTTP/1.1\r\nBad Key: v\r\n\r\n", true},
      {"HEAD / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", true},
      {"HEAD / HTTP/1.1\r\nX-Pad: " + std::string(kMaxHeadBytes, 'p'), true},
      {"HEAD / HTTP/1.1\r\n", true},
      {"GET / HTTP/1.1\r\nBad Key: v\r\n\r\n", false},
      {"HEAD / HTTP/1.1", false},  // the request line has not ended yet
      {"HEAD\r\n\r\n", false},     // no method is found in it
      {"head / HTTP/1.1\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Q(c.input));
    RequestHeadParser parser;
    RequestHead head;
    (void)parser.Parse(c.input, head);
    EXPECT_EQ(parser.head_method(), c.head_method);
    parser.Reset();
    EXPECT_FALSE(parser.head_method());
  }
}

TEST(RequestHeadParser, HeadOf4096BytesFitsAnd4097DoesNot) {
  // The second round starts with 5 bytes of empty lines. They count toward the limit like any
  // other byte of the head, so the same totals must fit and fail.
  for (const std::string& leading : {std::string(), std::string("\r\n\n\r\n")}) {
    SCOPED_TRACE(Q(leading));
    const std::string fits = HeadOf(4096, leading);
    ASSERT_EQ(fits.size(), 4096u);
    const Parsed ok = ParseEveryWay(fits);
    EXPECT_EQ(ok.kind, Kind::kDone);
    EXPECT_EQ(ok.consumed, 4096u);
    // What follows the head does not count toward it.
    EXPECT_EQ(ParseEveryWay(fits + "GET / HTTP/1.1\r\n\r\n").consumed, 4096u);

    const Parsed too_large = ParseEveryWay(HeadOf(4097, leading));
    EXPECT_EQ(too_large.kind, Kind::kError);
    EXPECT_EQ(too_large.status, 431);
    EXPECT_EQ(too_large.description, "Request Header Fields Too Large");
  }
}

TEST(RequestHeadParser, FullBufferWithoutTheEndOfTheHeadIsTooLarge) {
  const std::string head = HeadOf(5000);
  // One byte below the limit the parser still waits. The 4096th byte without an end of the head
  // settles it as 431, with no need to see byte 4097.
  EXPECT_EQ(ParseWhole(head.substr(0, 4095)).kind, Kind::kNeedMore);
  const Parsed full = ParseWhole(head.substr(0, 4096));
  EXPECT_EQ(full.status, 431);
  // The limit is judged first: a malformed line does not matter once the head cannot fit, and
  // lines past the limit are never read.
  EXPECT_EQ(ParseEveryWay("NOBLANK\r\n" + head).status, 431);
  EXPECT_EQ(ParseEveryWay(HeadOf(4100) + "Bad Key: v\r\n\r\n").status, 431);
  // This length alone would be answered with 413, but the size of the head is judged before
  // anything its lines say.
  EXPECT_EQ(ParseEveryWay("GET / HTTP/1.1\r\nContent-Length: 9999999\r\n" + head).status, 431);
}

TEST(RequestHeadParser, CarriageReturnAtTheLimitIsTooLarge) {
  // The head's last LF would be byte 4097.
  const std::string head = HeadOf(4097);
  // The cut leaves a CR as byte 4096 with its LF still due. Waiting for that LF would admit a head
  // of 4097 bytes, so the pending CR must not postpone the verdict.
  const Parsed parsed = ParseEveryWay(head.substr(0, 4096));
  EXPECT_EQ(parsed.status, 431);
}

TEST(QuoteBytes, EscapesLikeAQuotedString) {
  EXPECT_EQ(QuoteBytes(""), "\"\"");
  EXPECT_EQ(QuoteBytes("GET / HTTP/1.1"), "\"GET / HTTP/1.1\"");
  // The length of 16 carries the NUL through. The sample includes both edges of printable ASCII:
  // the blank and the tilde stay as they are, while 0x1f and 0x7f just outside are written in hex,
  // as are the bytes from 0x80 up.
  EXPECT_EQ(QuoteBytes(std::string("\"\\\a\b\f\n\r\t\v\0\x1f\x7f\x80\xff~ ", 16)),
            "\"\\\"\\\\\\a\\b\\f\\n\\r\\t\\v\\x00\\x1f\\x7f\\x80\\xff~ \"");
}

TEST(QuoteBytes, SnippetKeepsUpTo400BytesWhole) {
  const std::string exact(400, 'x');
  EXPECT_EQ(QuoteSnippet(exact), "\"" + exact + "\"");
  // At 401 bytes exactly one byte, the "m" in the middle, is dropped. The dots stand between two
  // separately quoted strings, so they cannot be mistaken for dots in the data.
  const std::string longer = std::string(200, 'a') + "m" + std::string(200, 'z');
  EXPECT_EQ(QuoteSnippet(longer), "\"" + std::string(200, 'a') + "\"...\"" + std::string(200, 'z') + "\"");
}

TEST(MaskCredentials, KeepsEverythingButTheValues) {
  EXPECT_EQ(MaskCredentials(""), "");
  EXPECT_EQ(MaskCredentials("\r\nCookie: x\r\nCookie: y\r\n"), "\r\nCookie: x\r\nCookie: ***\r\n")
      << "the first line is the request line, whatever it holds";
  // The last line has no line end yet and must be masked all the same, because a description can
  // be made from a head that was cut off.
  EXPECT_EQ(MaskCredentials("GET / HTTP/1.1\r\nAuthorization: Basic abc"),
            "GET / HTTP/1.1\r\nAuthorization: ***")
      << "a line still arriving";
  // A folded line takes its treatment from the header it continues, so one that follows Host is
  // kept.
  EXPECT_EQ(MaskCredentials("GET / HTTP/1.1\r\nHost: a\r\n \tfolded\r\n"),
            "GET / HTTP/1.1\r\nHost: a\r\n \tfolded\r\n");
  // Only the value is replaced; both blanks after the colon remain. For a folded line the flag has
  // to carry that knowledge, since the line itself names no header.
  EXPECT_EQ(MaskCredentialLine("Proxy-Authorization:  Bearer x", false), "Proxy-Authorization:  ***");
  EXPECT_EQ(MaskCredentialLine("\t more", true), "\t ***");
  EXPECT_EQ(MaskCredentialLine("Accept: */*", false), "Accept: */*");
}

TEST(HeadFailureDescription, HasTheHeadFailureForm) {
  // The cause is inserted as given, without quoting, so callers quote any request bytes they put
  // into it.
  EXPECT_EQ(HeadFailureDescription("unexpected end of input", "GET / HT"),
            "error when reading request headers: unexpected end of input. Buffer size=8, "
            "contents: \"GET / HT\"");
  // Empty contents still produce the full form with a size of 0 and a pair of quotes.
  EXPECT_EQ(HeadFailureDescription("x", ""),
            "error when reading request headers: x. Buffer size=0, contents: \"\"");
}

}  // namespace
}  // namespace kv::http
