// The response writer: serialises a Response into its HTTP/1.1 wire form.
//
// Layout: the status line ("HTTP/1.1 <code> <reason>"), "Date", "Content-Type" (when the body is
// non-empty or a type was set), "Content-Length" (except for 1xx, 204 and 304), the added headers
// in order, "Connection: keep-alive" or "Connection: close" as the framing says, an empty line and
// the body (left out for HEAD, 1xx, 204 and 304). No "Server" header, ever. Pure functions; safe
// from any thread. Used by the engine and by any other service that answers HTTP.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/http/wire/date_clock.h"
#include "pkg/http/wire/exchange.h"

namespace kv::http {

// What the connection, rather than the handler, decides about one response.
struct ResponseFraming {
  bool head_request = false;  // the request was HEAD: no body bytes, same Content-Length
  bool close = false;         // the connection closes after this response: "Connection: close"
  bool keep_alive = false;    // an HTTP/1.0 connection stays open: "Connection: keep-alive"
};

// The standard reason phrase of `code`, or "Unknown Status Code".
std::string_view ReasonPhrase(int code);

// The exact number of bytes WriteResponseTo writes for these arguments.
size_t ResponseSize(const Response& response, const ResponseFraming& framing);

// Writes the response at `out`, which must have room for ResponseSize bytes; `date` is the
// "Date" text of exactly kHttpDateSize bytes. Returns the end of what was written.
char* WriteResponseTo(const Response& response, const ResponseFraming& framing, std::string_view date,
                      char* out);

// Writes answers as WriteResponseTo does, keeping the head (all but the body) of the last one.
// An answer whose status, content type, body length and framing are those of the last one, on
// the same "Date" text, with no added headers, gets the kept head copied whole; only its body is
// its own. Heads with added headers, or with a content type copied into the response (whose bytes
// may change while its place does not), are never kept. One per thread; not thread-safe.
class ResponseHeadCache {
 public:
  // The exact size of the answer (ResponseSize), which it remembers for Write.
  size_t Prepare(const Response& response, const ResponseFraming& framing, std::string_view date);
  // Writes the answer last given to Prepare at `out`, which has room for the size Prepare
  // returned; the response must not have changed in between.
  char* Write(const Response& response, const ResponseFraming& framing, std::string_view date, char* out);

 private:
  static constexpr size_t kMaxHead = 256;

  bool Holds(const Response& response, const ResponseFraming& framing, std::string_view date) const;

  bool prepared_hit_ = false;  // Prepare found the kept head to be that answer's
  size_t head_size_ = 0;       // 0: nothing kept
  int status_ = 0;
  std::string_view content_type_;
  bool content_type_set_ = false;  // the same text may be the default and a type set to it
  size_t body_size_ = 0;
  ResponseFraming framing_;
  bool sends_body_ = false;
  char date_[kHttpDateSize] = {};
  char head_[kMaxHead];
};

// Appends the response to `out`.
void WriteResponse(const Response& response, const ResponseFraming& framing, std::string_view date,
                   std::string& out);

}  // namespace kv::http
