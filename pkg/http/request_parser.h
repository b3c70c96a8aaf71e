// The HTTP/1.1 request parser: pure functions over bytes.
//
// Given the bytes buffered so far, a parser says "done, N bytes used", "need more" or "error, with
// its status and description". It never touches a socket or a clock, allocates nothing except to
// build an error description, and does not rescan bytes it has already examined (it keeps its
// position between calls until Reset). One parser per connection; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::http {

inline constexpr size_t kMaxHeadBytes = 4096;       // the whole head must fit in the input buffer
inline constexpr uint64_t kMaxBodyBytes = 4194304;  // largest request body

enum class BodyFraming { kNone, kContentLength, kChunked };

// What the engine and the router need of one request head. The views point into the input buffer
// passed to Parse and stay valid while those bytes do.
struct RequestHead {
  std::string_view method;  // up to the first blank
  std::string_view target;  // up to the last blank, as received
  bool http11 = false;      // protocol exactly "HTTP/1.1"; anything else is HTTP/1.0
  bool connection_close = false;       // "Connection" exactly "close"
  bool connection_keep_alive = false;  // "Connection" holds the token keep-alive (any case)
  bool expect_continue = false;        // "Expect" equal to "100-continue"
  std::string_view host;               // "Host" header value; empty when absent
  BodyFraming framing = BodyFraming::kNone;
  uint64_t content_length = 0;         // for kContentLength
};

struct ParseOutcome {
  enum class Kind { kDone, kNeedMore, kError };
  Kind kind = Kind::kNeedMore;
  size_t consumed = 0;       // kDone: bytes of the head, leading empty lines included
  int status = 0;            // kError: 400, 413 or 431
  std::string description;   // kError: the response body
};

class RequestHeadParser {
 public:
  // `buffered` is every byte received since the previous head ended (it starts where the last
  // call's input started and may only have grown). Fills `head` on kDone.
  ParseOutcome Parse(std::string_view buffered, RequestHead& head);
  // Forget all progress; the next Parse starts a new head.
  void Reset();

 private:
  size_t scanned_ = 0;  // bytes already searched for the end of the head
};

// Reads a chunked body incrementally, counting its data without storing it.
class ChunkedBodyReader {
 public:
  struct Step {
    enum class Kind { kNeedMore, kDone, kError };
    Kind kind = Kind::kNeedMore;
    size_t consumed = 0;      // bytes of `input` used by this step (all of it on kNeedMore)
    int status = 0;           // kError: 400 or 413
    std::string description;  // kError
  };
  // Consumes as much of `input` as it can. kDone once the last chunk and trailers are read.
  Step Feed(std::string_view input);
  uint64_t data_bytes() const { return data_bytes_; }
  void Reset();

 private:
  int state_ = 0;
  uint64_t chunk_left_ = 0;
  uint64_t data_bytes_ = 0;
  size_t line_bytes_ = 0;
};

}  // namespace kv::http
