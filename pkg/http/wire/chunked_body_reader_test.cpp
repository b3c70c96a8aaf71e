/*
 * Tests ChunkedBodyReader on complete, unfinished, broken and oversized bodies. Most cases go
 * through FeedInPieces, which drives a fresh reader over chosen splits and gathers the steps into
 * one Read. FeedEveryWay builds on it to demand the same Read for every split in two and for
 * single bytes, so a result that depends on how the input arrives fails the test. Large inputs use
 * a few chosen cuts or one whole feed instead. The last test drives a reader directly to check its
 * final states and Reset.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/wire/request_parser.h"

namespace kv::http {
namespace {

using Kind = ChunkedBodyReader::Step::Kind;

// What one run over an input added up to. The defaulted equality compares every field, the decoded
// body included, so two ways of feeding must agree on all of it.
struct Read {
  Kind kind = Kind::kNeedMore;
  size_t consumed = 0;  // over all Feed calls
  int status = 0;
  std::string description;
  uint64_t data_bytes = 0;
  std::string body;

  bool operator==(const Read&) const = default;
};

// GoogleTest calls this to print a Read when a comparison fails. It gives the body's size rather
// than its bytes, as bodies here reach 4 MiB.
void PrintTo(const Read& r, std::ostream* os) {
  *os << "{kind " << static_cast<int>(r.kind) << ", consumed " << r.consumed << ", status " << r.status
      << ", description \"" << r.description << "\", data " << r.data_bytes << ", body of " << r.body.size()
      << " bytes}";
}

// Feeds the input in pieces that end at the given offsets (the last piece ends at the input's
// end), stopping at the first step that is not kNeedMore, as a connection would.
Read FeedInPieces(std::string_view input, const std::vector<size_t>& cuts) {
  // The cuts must be in ascending order and within the input, because each piece runs from the
  // previous end. Equal offsets are fine and feed an empty piece.
  ChunkedBodyReader reader;
  Read read;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t end : ends) {
    const ChunkedBodyReader::Step step = reader.Feed(input.substr(from, end - from), &read.body);
    read.consumed += step.consumed;
    read.kind = step.kind;
    read.status = step.status;
    read.description = step.description;
    if (step.kind != Kind::kNeedMore) break;
    // A reader that asked for more while leaving bytes behind would lose them, since the next
    // piece starts at end.
    EXPECT_EQ(step.consumed, end - from) << "kNeedMore must use all of its input";
    from = end;
  }
  read.data_bytes = reader.data_bytes();
  return read;
}

Read FeedWhole(std::string_view input) { return FeedInPieces(input, {}); }

// Feeds the input whole, then checks that byte by byte and every split in two agree with it.
Read FeedEveryWay(std::string_view input) {
  const Read whole = FeedWhole(input);
  std::vector<size_t> every_byte;
  for (size_t at = 1; at < input.size(); ++at) every_byte.push_back(at);
  EXPECT_EQ(FeedInPieces(input, every_byte), whole) << "byte by byte differs from whole";
  // Offsets 0 and input.size() are included on purpose: they put an empty piece before or after
  // the input. The work grows with the square of the length, so this suits short inputs only.
  for (size_t at = 0; at <= input.size(); ++at) {
    EXPECT_EQ(FeedInPieces(input, {at}), whole) << "split at " << at << " differs from whole";
  }
  return whole;
}

TEST(ChunkedBodyReader, ReadsBodiesTheSameWayHoweverTheyArrive) {
  struct Case {
    const char* name;
    std::string input;
    std::string body;
  };
  // The chunk of size b holds 11 bytes, five CRLF pairs and a lone CR, so its data must be taken
  // by count. The last case does the same with data that looks like the start of a final chunk.
  const std::vector<Case> cases = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"no data", "0\r\n\r\n", ""},
      {"several chunks, hex of either case",
       "3\r\nabc\r\nA\r\n0123456789\r\nb\r\n\r\n\r\n\r\n\r\n\r\n\r\r\n0\r\n\r\n",
       "abc0123456789\r\n\r\n\r\n\r\n\r\n\r"},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello"},
      {"extensions ignored", "5;name=value;x\r\nhello\r\n0;last=\"yes\"\r\n\r\n", "hello"},
      {"blanks before extension or line end", "5 \t;ext\r\nhello\r\n0  \r\n\r\n", "hello"},
      {"trailers skipped", "2\r\nhi\r\n0\r\nX-Sum: 1\r\nY: two words\r\n\r\n", "hi"},
      {"data holding framing bytes", "4\r\n0\r\n\r\r\n0\r\n\r\n", "0\r\n\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = FeedEveryWay(c.input);
    EXPECT_EQ(read.kind, Kind::kDone);
    EXPECT_EQ(read.consumed, c.input.size());
    EXPECT_EQ(read.body, c.body);
    EXPECT_EQ(read.data_bytes, c.body.size());
  }
}

TEST(ChunkedBodyReader, StopsAtTheEndOfTheBody) {
  const std::string body = "1\r\nx\r\n0\r\n\r\n";
  const Read read = FeedEveryWay(body + "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read.kind, Kind::kDone);
  // The body is 11 bytes long, and the request after it must stay unread even when both arrive in
  // one piece.
  EXPECT_EQ(read.consumed, body.size());
}

TEST(ChunkedBodyReader, UnfinishedBodiesNeedMore) {
  // The inputs stop at different points of the framing. The last three have already seen the
  // zero-size chunk but still lack the complete blank line that ends the body.
  for (const char* input : {"", "5", "5\r", "5\r\nhel", "5\r\nhello", "5\r\nhello\r\n", "5\r\nhello\r\n0\r\n",
                            "0\r\nX: y\r\n", "0\r\n\r"}) {
    SCOPED_TRACE(QuoteBytes(input));
    EXPECT_EQ(FeedEveryWay(input).kind, Kind::kNeedMore);
  }
}

TEST(ChunkedBodyReader, RefusesBrokenFraming) {
  struct Case {
    const char* name;
    std::string input;
    size_t consumed;  // bytes before the offending one
  };
  // The count locates the refused byte: in "5\r\nhelloX" the size line takes 3 bytes and the data
  // 5, so X is at offset 8. In "0x5" the 0 is a valid digit and the x is refused at 1. The NUL
  // case passes an explicit length because a string built from the bare literal would end at the
  // NUL.
  const std::vector<Case> cases = {
      {"non-hex size", "g\r\n", 0},
      {"non-hex after digits", "5x\r\nhello\r\n", 1},
      {"signed size", "+5\r\nhello\r\n", 0},
      {"0x prefix", "0x5\r\nhello\r\n", 1},
      {"empty size", "\r\nhello\r\n", 0},
      {"empty size before extension", ";x\r\n", 0},
      {"blank before size", " 5\r\nhello\r\n", 0},
      {"digits after blank", "5 5\r\nhello\r\n", 2},
      {"bare LF after size", "5\nhello\r\n0\r\n\r\n", 1},
      {"CR without LF after size", "5\rhello", 2},
      {"bare LF in extension", "5;a\nhello", 3},
      {"control byte in extension", "5;a\x01\r\nhello", 3},
      {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", 8},
      {"data followed by bare LF", "5\r\nhello\n0\r\n\r\n", 8},
      {"size overflows 64 bits", "10000000000000000\r\n", 16},
      {"many f", "fffffffffffffffff\r\n", 16},
      {"bare LF ending trailer", "0\r\nX: y\n\r\n", 7},
      {"bare LF ending body", "0\r\n\n", 3},
      {"CR not followed by LF at the end", "0\r\n\rX", 4},
      {"NUL in trailer", std::string("0\r\nX: \0\r\n\r\n", 10), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = FeedEveryWay(c.input);
    EXPECT_EQ(read.kind, Kind::kError);
    EXPECT_EQ(read.status, 400);
    EXPECT_FALSE(read.description.empty());
    EXPECT_EQ(read.consumed, c.consumed);
  }
}

TEST(ChunkedBodyReader, DataUpToTheLimitIsReadAndPastItRefused) {
  const std::string limit_hex = "400000";  // 4194304
  const std::string full = limit_hex + "\r\n" + std::string(4194304, 'd') + "\r\n0\r\n\r\n";
  // The size line is 8 bytes, so the data spans offsets 8 to 4194312. The cuts fall inside the
  // size, between its CR and LF, after one data byte, far into the data, and before each of the
  // last two data bytes.
  const Read read = FeedInPieces(full, {1, 7, 9, 100000, 4194310, 4194311});
  EXPECT_EQ(read.kind, Kind::kDone);
  EXPECT_EQ(read.data_bytes, 4194304u);
  EXPECT_EQ(read.consumed, full.size());
  EXPECT_EQ(FeedWhole(full), read);

  struct Case {
    const char* name;
    std::string input;
  };
  // 3fffff is 4194303, which leaves room for one byte when the second chunk asks for 2. The
  // sixteen f digits fit in 64 bits, so that size is refused as too large with 413, not as an
  // overflow with 400.
  const std::vector<Case> cases = {
      {"one chunk past the limit", "400001\r\n"},
      {"second chunk passes the limit", "3fffff\r\n" + std::string(4194303, 'd') + "\r\n2\r\n"},
      {"huge size", "ffffffffffffffff\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last cut leaves the final LF alone in its piece, and that is the byte on which the size
    // is judged.
    const Read refused = FeedInPieces(c.input, {3, c.input.size() - 1});
    EXPECT_EQ(refused.kind, Kind::kError);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.description, "Request Entity Too Large");
    EXPECT_EQ(FeedWhole(c.input), refused);
  }
}

TEST(ChunkedBodyReader, EndlessFramingIsRefused) {
  const std::string long_extension = "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n";
  const Read extension = FeedWhole(long_extension);
  EXPECT_EQ(extension.kind, Kind::kError);
  EXPECT_EQ(extension.status, 400);
  // The byte that would exceed the limit is not consumed, so the count equals the limit exactly.
  EXPECT_EQ(extension.consumed, ChunkedBodyReader::kMaxChunkLineBytes);

  std::string trailers = "0\r\n";
  // Each line is only 8 bytes, but together they make 8000, and the limit covers the trailer
  // section as a whole.
  for (int i = 0; i < 1000; ++i) trailers += "X-T: 1\r\n";
  trailers += "\r\n";
  const Read trailer = FeedWhole(trailers);
  EXPECT_EQ(trailer.kind, Kind::kError);
  EXPECT_EQ(trailer.status, 400);

  // Both limits apply per line or section, not to the body as a whole.
  std::string many_chunks;
  // The size lines add up to 14000 bytes, yet each has only 7 and the count starts afresh for
  // every one.
  for (int i = 0; i < 2000; ++i) many_chunks += "1;ext\r\nx\r\n";
  many_chunks += "0\r\n\r\n";
  EXPECT_EQ(FeedWhole(many_chunks).kind, Kind::kDone);
}

TEST(ChunkedBodyReader, RepeatsItsOutcomeUntilReset) {
  ChunkedBodyReader reader;
  EXPECT_EQ(reader.Feed("0\r\n\r\n").kind, Kind::kDone);
  // A finished reader takes nothing more, even from input that would begin a valid body.
  const ChunkedBodyReader::Step again = reader.Feed("5\r\nhello");
  EXPECT_EQ(again.kind, Kind::kDone);
  EXPECT_EQ(again.consumed, 0u);

  reader.Reset();
  EXPECT_EQ(reader.Feed("z").kind, Kind::kError);
  // The error also sticks: a valid body gets the earlier status again until Reset.
  const ChunkedBodyReader::Step failed = reader.Feed("0\r\n\r\n");
  EXPECT_EQ(failed.kind, Kind::kError);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.consumed, 0u);

  reader.Reset();
  EXPECT_EQ(reader.data_bytes(), 0u);
  // No sink is passed here, so this also checks that data is counted when it is not stored.
  EXPECT_EQ(reader.Feed("2\r\nok\r\n0\r\n\r\n").kind, Kind::kDone);
  EXPECT_EQ(reader.data_bytes(), 2u);
}

}  // namespace
}  // namespace kv::http
