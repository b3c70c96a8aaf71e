// The parsers run on every request; a sound request must not cost a heap allocation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "pkg/http/request_parser.h"

namespace {

// Counts operator new calls made on this thread while counting is on.
thread_local bool counting = false;
thread_local int allocations = 0;

}  // namespace

// g++ takes the replacement pair below for a mismatch of new and free; they are a matched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kv::http {
namespace {

class AllocationCount {
 public:
  AllocationCount() {
    allocations = 0;
    counting = true;
  }
  ~AllocationCount() { counting = false; }
  int count() const { return allocations; }
};

TEST(ParserAllocation, SoundRequestIsParsedWithoutAllocating) {
  // The leading CR LF is an empty line, which Parse skips while it still waits for the request
  // line.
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
    // Each prefix is one byte longer than the last, so Parse has to resume from its saved progress
    // at every possible split, a CR parted from its LF included.
    for (size_t end = 1; end <= input.size(); ++end) {
      outcome = parser.Parse(std::string_view(input).substr(0, end), head);
    }
    for (char c : body) step = reader.Feed(std::string_view(&c, 1));
    parser.Reset();
    reader.Reset();
    // Read before the expectations, so that nothing they allocate is counted.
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
