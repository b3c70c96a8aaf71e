// The HTTP/1.1 request parser: pure functions over bytes.
//
// Given the bytes buffered so far, a parser says "done, N bytes used", "need more" or "error, with
// its status and description". It never touches a socket or a clock, allocates nothing except to
// build an error description, and does not rescan bytes it has already examined (it keeps its
// position between calls until Reset). One parser per connection; not thread-safe.
//
// Outcomes never depend on how the input was split: feeding a head in one piece or byte by byte
// gives the same kind, consumed count, status, description and fields.
#pragma once

#include <algorithm>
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
  std::string_view method;             // up to the first blank
  std::string_view target;             // up to the last blank, as received
  bool http11 = false;                 // protocol exactly "HTTP/1.1"; anything else is HTTP/1.0
  bool connection_close = false;       // "Connection" exactly "close"
  bool connection_keep_alive = false;  // "Connection" holds the token keep-alive (any case)
  bool expect_continue = false;        // "Expect" equal to "100-continue", on an HTTP/1.1 request
  std::string_view host;               // "Host" header value; empty when absent
  bool host_repeated = false;          // more than one "Host" line: host is the first's value
  BodyFraming framing = BodyFraming::kNone;
  uint64_t content_length = 0;  // for kContentLength
};

struct ParseOutcome {
  enum class Kind { kDone, kNeedMore, kError };
  Kind kind = Kind::kNeedMore;
  size_t consumed = 0;      // kDone: bytes of the head, leading empty lines included
  int status = 0;           // kError: 400, 413 or 431
  std::string description;  // kError: the response body
};

// Reads one request head. Line ends are CRLF or a bare LF; leading empty lines are skipped.
//
// Failures are decided once the head's final empty line has arrived (or the head has outgrown
// kMaxHeadBytes), in this order: 431 "Request Header Fields Too Large" for a head that does not
// fit; 413 "Request Entity Too Large" for a Content-Length above kMaxBodyBytes; otherwise 400 for
// the first malformed line, or for framing that two readers could take differently
// (Transfer-Encoding with Content-Length, or Transfer-Encoding in an HTTP/1.0 request). A 400
// description is HeadFailureDescription(cause, the head's bytes), so it is the same however the
// bytes arrived, and bytes after the head (a pipelined request) never show in it; neither it nor
// a cause shows the value of a credential header (see MaskCredentials).
class RequestHeadParser {
 public:
  // `buffered` is every byte received since the previous head ended (it starts where the last
  // call's input started and may only have grown). Fills `head` on kDone. Once an outcome other
  // than kNeedMore is reached, later calls repeat it until Reset.
  ParseOutcome Parse(std::string_view buffered, RequestHead& head);
  // Forget all progress; the next Parse starts a new head.
  void Reset();
  // Whether the request line of this head has been read and its method is HEAD (a failure
  // answer to it then carries no body), until Reset.
  bool head_method() const { return at_.head_method; }
  // Whether the head has been parsed whole (kDone), until Reset.
  bool done() const { return at_.phase == Phase::kDone; }
  // The method and target of this head's request line once it has been split, empty before;
  // views into `buffered`, the bytes the last Parse saw. What a failure answer is traced with.
  std::string_view method_in(std::string_view buffered) const {
    return buffered.substr(std::min<size_t>(at_.method.begin, buffered.size()), at_.method.size);
  }
  std::string_view target_in(std::string_view buffered) const {
    return buffered.substr(std::min<size_t>(at_.target.begin, buffered.size()), at_.target.size);
  }

 private:
  enum class Phase : uint8_t { kLeadingLines, kHeaderLines, kDone, kTooLarge, kFailed };
  // A piece of the buffer, kept as offsets so the caller may move its buffer between calls. A
  // head lies within its first kMaxHeadBytes, so 16 bits hold any offset.
  struct Span {
    uint16_t begin = 0;
    uint16_t size = 0;
  };

  static Span SpanOf(size_t begin, size_t size);
  // `has_control`: the line holds a control byte other than a tab.
  void OnLine(std::string_view buffered, size_t begin, size_t end, bool has_control);
  void OnRequestLine(size_t begin, std::string_view line, bool has_control);
  void OnHeaderLine(size_t begin, std::string_view line, bool has_control);
  std::string QuoteHeaderLine(std::string_view line) const;
  void OnHeader(std::string_view name, std::string_view value, Span value_span);
  void OnContentLength(std::string_view value);
  void OnTransferEncoding(std::string_view value);
  void Fail(std::string cause);
  ParseOutcome Finish(std::string_view buffered, size_t head_end, RequestHead& head);
  ParseOutcome Repeat(std::string_view buffered, RequestHead& head) const;

  // Every connection holds a parser, idle ones included, so its state is kept small. The plain
  // fields sit apart from the message so that starting over is one assignment of constants.
  struct Progress {
    size_t scanned = 0;     // bytes already searched for the end of the head
    size_t line_begin = 0;  // where the line being searched for its end begins
    uint64_t content_length = 0;
    Span method;
    Span target;
    Span host;
    uint16_t consumed = 0;  // kDone and kFailed: bytes of the head
    uint16_t status = 0;    // kFailed
    Phase phase = Phase::kLeadingLines;
    bool http11 = false;
    bool connection_close = false;
    bool connection_keep_alive = false;
    bool expect_continue = false;
    bool host_seen = false;
    bool host_repeated = false;
    bool content_length_seen = false;
    bool transfer_encoding_seen = false;
    bool content_length_too_large = false;
    bool head_method = false;
    bool credential_line = false;  // the last sound header line named a credential
    bool line_control = false;     // the line being scanned holds a control byte but a tab
    bool cr_pending = false;       // the bytes scanned end in a CR whose next byte is still due
  };
  Progress at_;
  // While the head is read: the first malformed line's cause (empty while the head is sound).
  // Once it has failed: the description.
  std::string message_;
};

// Reads a chunked body incrementally, counting its data without storing it.
//
// Chunk-size lines are hex digits, optionally followed by blanks and a ";extension" that is
// ignored; every line (size line, the CRLF after chunk data, trailer lines) must end in CRLF. The
// last chunk (size 0) is followed by trailer lines, skipped up to the empty line. Data beyond
// kMaxBodyBytes in total is a 413; any other malformation a 400. A size line or the trailer
// section longer than kMaxChunkLineBytes is a 400, so a client cannot stream endless framing.
// Outcomes do not depend on how the input is split. Not thread-safe.
class ChunkedBodyReader {
 public:
  static constexpr size_t kMaxChunkLineBytes = 4096;

  struct Step {
    enum class Kind { kNeedMore, kDone, kError };
    Kind kind = Kind::kNeedMore;
    size_t consumed = 0;      // bytes of `input` used by this step (all of it on kNeedMore)
    int status = 0;           // kError: 400 or 413
    std::string description;  // kError
  };
  // Consumes as much of `input` as it can. kDone once the last chunk and trailers are read; the
  // bytes after that belong to the next request. When `sink` is given, the chunk data found in
  // `input` is appended to it. After kDone or kError, later calls repeat the outcome with
  // consumed 0 until Reset.
  Step Feed(std::string_view input, std::string* sink = nullptr);
  uint64_t data_bytes() const { return data_bytes_; }
  void Reset();

 private:
  enum class State : uint8_t {
    kSizeFirstDigit,
    kSizeDigits,
    kSizeBlanks,
    kExtension,
    kSizeLf,
    kData,
    kDataCr,
    kDataLf,
    kTrailerLineStart,
    kTrailerLine,
    kTrailerLf,
    kFinalLf,
    kDone,
    kError,
  };

  // Advances over one framing byte; returns false when it is a failure (error_ is then set).
  bool OnFramingByte(char c);
  bool OnSizeDigit(char c);
  bool OnSizeLineEnd();
  bool CountLineByte();
  bool Fail(int status, const char* description);
  Step Outcome(size_t consumed) const;

  // Held by every connection, idle ones included, so kept small.
  uint64_t chunk_left_ = 0;  // while reading a size line: the size so far; then data still due
  uint64_t data_bytes_ = 0;
  const char* error_ = nullptr;
  uint32_t line_bytes_ = 0;  // bytes of the current size line, or of the whole trailer section
  uint16_t error_status_ = 0;
  State state_ = State::kSizeFirstDigit;
};

// Writes bytes as a double-quoted string with backslash escapes: \" \\ \a \b \f \n \r \t \v, and
// \xNN (lower-case hex) for every other byte outside printable ASCII.
std::string QuoteBytes(std::string_view bytes);
// QuoteBytes of the bytes, or for more than 400 bytes the first 200 and the last 200 bytes, each
// quoted, joined by "...".
std::string QuoteSnippet(std::string_view bytes);
// "error when reading request headers: <cause>. Buffer size=<n>, contents: <QuoteSnippet>": the
// description of a failed head. `buffered` is the bytes received of that head; the contents are
// those of MaskCredentials(buffered), the size is that of what was received.
std::string HeadFailureDescription(std::string_view cause, std::string_view buffered);

// Whether a header line names Cookie, Authorization or Proxy-Authorization (in any letter case,
// blanks before the colon allowed): a value a failure answer must never show, since a script
// that can provoke one would read credentials the browser keeps from it.
bool IsCredentialLine(std::string_view line);
// The same for a header name alone.
bool IsCredentialName(std::string_view name);
// The bytes of a head (or of its first part) with the value of every credential header line,
// and every line folded into one, written as "***"; the request line, names, blanks and line
// ends are kept.
std::string MaskCredentials(std::string_view head);
// One header line, without its line end, as MaskCredentials writes it; `folded_into_credential`
// says that it is a folded line continuing a credential header.
std::string MaskCredentialLine(std::string_view line, bool folded_into_credential);

}  // namespace kv::http
