// The parsers run on every request; a sound request must not cost a heap allocation.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pkg/base/allocation_counter.h"
#include "pkg/http/wire/request_parser.h"

namespace kv::http {
namespace {

using kv::testing::AllocationCount;

TEST(ParserAllocation, SoundRequestIsParsedWithoutAllocating) {
  // Both inputs are built before the counter exists, so their own allocations are not counted.
  const std::string input =
      "\r\nPOST /upload?x=1 HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n"
      "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\nX-Other: y\r\n\r\n";
  const std::string body = "5;ext\r\nhello\r\n3\r\nabc\r\n0\r\nTrailer: t\r\n\r\n";
  RequestHeadParser parser;
  RequestHead head;
  ChunkedBodyReader reader;
  ParseOutcome outcome;
  ChunkedBodyReader::Step step;
  int count = 0;
  {
    AllocationCount counter;
    // Growing the buffer by one byte per call makes the parser resume at every position, including
    // between a CR and its LF. It must never shrink, since Parse then starts over.
    for (size_t end = 1; end <= input.size(); ++end) {
      outcome = parser.Parse(std::string_view(input).substr(0, end), head);
    }
    for (char c : body) step = reader.Feed(std::string_view(&c, 1));
    parser.Reset();
    reader.Reset();
    // Read while the counter is still in scope and before the expectations, so both Reset calls
    // are measured but nothing the test framework does.
    count = counter.count();
  }
  EXPECT_EQ(outcome.kind, ParseOutcome::Kind::kDone);
  EXPECT_EQ(head.framing, BodyFraming::kChunked);
  EXPECT_EQ(step.kind, ChunkedBodyReader::Step::Kind::kDone);
  EXPECT_EQ(reader.data_bytes(), 0u);  // Reset forgot the count
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace kv::http
