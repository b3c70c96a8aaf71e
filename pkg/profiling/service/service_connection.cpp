#include "pkg/profiling/service/service_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <thread>

#include "pkg/base/trace_events.h"
#include "pkg/http/wire/date_clock.h"
#include "pkg/http/wire/exchange.h"
#include "pkg/http/wire/request_parser.h"
#include "pkg/http/wire/response_writer.h"
#include "pkg/http/wire/service_unavailable.h"
#include "pkg/profiling/service/endpoint.h"
#include "pkg/utils/bounded_write.h"
#include "pkg/utils/logger.h"

namespace kv::profiling {
namespace {

constexpr size_t kReadChunk = 4096;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A span of the execution trace, written as one complete event when it ends. While no trace is
// recording, Start costs one relaxed load and the end a compare. A span that began before the
// recording did is left out, so every event written has its true start.
class TraceSpan {
 public:
  explicit TraceSpan(std::string_view name) : name_(name) {}
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;
  ~TraceSpan() { Finish(); }

  // Marks the start unless the span has already started; callable once per loop turn.
  void Start() {
    if (start_ns_ == 0 && trace::Enabled()) start_ns_ = trace::NowNanos();
  }
  void Finish() {
    if (start_ns_ == 0) return;
    trace::Complete(name_, start_ns_, kServiceTraceCategory);
    start_ns_ = 0;
  }

 private:
  std::string_view name_;
  int64_t start_ns_ = 0;
};

// One request in the execution trace: a "request" event from its first byte until its answer is
// written, with method, path (without the query), status and bytes in and out as args. Left out
// when it began before the recording did.
class RequestTrace {
 public:
  // Marks the start unless the request has already started; callable once per loop turn.
  void Start() {
    if (start_ns_ == 0 && trace::Enabled()) start_ns_ = trace::NowNanos();
  }
  void Finish(std::string_view method, std::string_view target, int status, uint64_t bytes_in,
              uint64_t bytes_out) {
    if (start_ns_ == 0) return;
    trace::Request(start_ns_, kServiceTraceCategory,
                   {.method = method,
                    .path = target.substr(0, target.find('?')),
                    .status = status == 0 ? 200 : status,
                    .bytes_in = bytes_in,
                    .bytes_out = bytes_out});
    start_ns_ = 0;
  }

 private:
  int64_t start_ns_ = 0;
};

enum class ReadOutcome { kData, kEnd, kFailed };

ReadOutcome ReadMore(int fd, std::string& in) {
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      in.append(chunk, static_cast<size_t>(n));
      return ReadOutcome::kData;
    }
    if (n == 0) return ReadOutcome::kEnd;
    if (errno != EINTR) return ReadOutcome::kFailed;
  }
}

Error SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// "2006/01/02 15:04:05 text": the plain line for failures that have no other place to go. A
// standard error nobody reads (a full pipe) costs this connection's thread the logger's wait at
// most, never the thread for good; a text too long for the line is cut.
void ReportOnStandardError(const Error& error) {
  std::time_t now = std::time(nullptr);
  std::tm local = {};
  ::localtime_r(&now, &local);
  char line[1024];
  size_t size = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
  const std::string_view text = error.message().substr(0, sizeof line - size - 1);
  std::memcpy(line + size, text.data(), text.size());
  size += text.size();
  line[size++] = '\n';
  utils::WriteBefore(STDERR_FILENO, std::string_view(line, size),
                     std::chrono::steady_clock::now() + utils::kLogWriteWait);
}

// One warning record a second at most, each saying how many connections ended since the last.
// The record itself may find no memory either; its count then goes to the next one.
void ReportAllocationFailure() {
  static std::atomic<uint64_t> pending{0};
  static std::atomic<int64_t> last_second{0};
  pending.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t last = last_second.load(std::memory_order_relaxed);
  if (now <= last || !last_second.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    return;
  }
  const uint64_t count = pending.exchange(0, std::memory_order_relaxed);
  try {
    if (utils::Logger != nullptr) {
      utils::Logger->Log(utils::kWarnLevel, "allocation failed",
                         {{"closed", static_cast<int64_t>(count)}, {"service", std::string("pprof")}});
    }
  } catch (const std::bad_alloc&) {
    pending.fetch_add(count, std::memory_order_relaxed);
  }
}

// The body of one request, read (and, for chunked framing, decoded) after its head. Only a body
// that an endpoint reads is stored; any other is checked and counted, then dropped.
struct Body {
  std::string bytes;        // when kept
  uint64_t bytes_read = 0;  // of the body's data, kept or not
  Error error;              // why reading stopped early
};

// Every byte of a chunked body counts against the body limit, its framing too: chunk sizes and
// extensions are bytes the connection has to read all the same.
constexpr uint64_t kMaxBodyWireBytes = http::kMaxBodyBytes;
constexpr std::string_view kTooLargeBody = "Request Entity Too Large";

class Connection {
 public:
  Connection(UniqueFd socket, ProfilerSource& profiler) : socket_(std::move(socket)), profiler_(profiler) {}

  // An allocation that fails while a request is served ends this connection only. Answers are
  // composed whole before they are sent, so none is ever half-sent and the 503 can go out.
  void Run() {
    try {
      while (ServeOne()) {
        // An idle connection holds no buffer: the next request's bytes take a new one.
        if (in_.empty()) std::string().swap(in_);
        std::string().swap(out_);
      }
    } catch (const std::bad_alloc&) {
      char date[http::kHttpDateSize];
      http::CopyHttpDate(date);
      http::SendServiceUnavailable(socket_.get(), std::string_view(date, sizeof date),
                                   http::Unavailable::kOutOfMemory);
      ReportAllocationFailure();
    }
  }

 private:
  // Returns whether the connection stays open for another request.
  bool ServeOne() {
    http::RequestHead head;
    http::ParseOutcome outcome;
    parser_.Reset();
    // Reading starts with the request's first byte: the wait for it on an idle connection is
    // not part of the request.
    RequestTrace traced;
    if (!in_.empty()) traced.Start();
    for (;;) {
      outcome = parser_.Parse(in_, head);
      if (outcome.kind != http::ParseOutcome::Kind::kNeedMore) break;
      if (ReadMore(socket_.get(), in_) != ReadOutcome::kData) return false;
      traced.Start();
    }
    if (outcome.kind == http::ParseOutcome::Kind::kError) {
      http::Response response;
      response.SetStatus(outcome.status);
      response.SetContentType(kTextContentType);
      response.AppendBody(outcome.description);
      http::ResponseFraming framing{
          .head_request = parser_.head_method(), .close = true, .keep_alive = false};
      Send(response, framing, false);
      traced.Finish(parser_.method_in(in_), parser_.target_in(in_), outcome.status, in_.size(), out_.size());
      return false;
    }
    // The head's views point into in_, which reading the body consumes: keep copies.
    const std::string method(head.method);
    const std::string target(head.target);
    const std::string host(head.host);
    const bool body_arrived = in_.size() > outcome.consumed;
    in_.erase(0, outcome.consumed);
    Body body = ReadBody(head, body_arrived, EndpointReadsBody(method, target));

    SocketClientWatch watch(socket_.get());
    EndpointRequest request{method, target, body.bytes, body.error, host, head.host_repeated};
    EndpointResponse answer = ServeProfilingRequest(request, profiler_, watch);

    // A body that could not be read whole leaves the stream's framing unknown.
    bool close = head.connection_close || (!head.http11 && !head.connection_keep_alive) || body.error ||
                 answer.client_gone;
    http::ResponseFraming framing{
        .head_request = method == "HEAD", .close = close, .keep_alive = !close && !head.http11};
    bool report_failure = answer.report_write_failure;
    const http::Response response = ToHttpResponse(std::move(answer));
    const bool sent = Send(response, framing, report_failure);
    traced.Finish(method, target, response.status(), outcome.consumed + body.bytes_read, out_.size());
    return sent && !close;
  }

  // Reads the body that follows the head at the front of in_, consuming it from in_; keeps its
  // bytes only when `keep`.
  Body ReadBody(const http::RequestHead& head, bool body_arrived, bool keep) {
    Body body;
    if (head.framing == http::BodyFraming::kNone) return body;
    if (head.expect_continue && !body_arrived) {
      if (Error failed = SendAll(socket_.get(), kContinue)) {
        body.error = failed;
        return body;
      }
    }
    if (head.framing == http::BodyFraming::kContentLength) {
      // The parser has already refused lengths above kMaxBodyBytes.
      auto left = static_cast<size_t>(head.content_length);
      for (;;) {
        size_t take = std::min(left, in_.size());
        if (keep) body.bytes.append(in_, 0, take);
        body.bytes_read += take;
        in_.erase(0, take);
        left -= take;
        if (left == 0) return body;
        if (ReadMore(socket_.get(), in_) != ReadOutcome::kData) {
          body.error = Error::Failure("unexpected EOF");
          return body;
        }
      }
    }
    http::ChunkedBodyReader reader;
    uint64_t wire_bytes = 0;
    for (;;) {
      http::ChunkedBodyReader::Step step = reader.Feed(in_, keep ? &body.bytes : nullptr);
      in_.erase(0, step.consumed);
      wire_bytes += step.consumed;
      body.bytes_read = reader.data_bytes();
      if (step.kind == http::ChunkedBodyReader::Step::Kind::kDone) return body;
      if (step.kind == http::ChunkedBodyReader::Step::Kind::kError) {
        body.error = Error::Failure(step.description);
        return body;
      }
      if (wire_bytes > kMaxBodyWireBytes) {
        body.error = Error::Failure(std::string(kTooLargeBody));
        return body;
      }
      if (ReadMore(socket_.get(), in_) != ReadOutcome::kData) {
        body.error = Error::Failure("unexpected EOF");
        return body;
      }
    }
  }

  static http::Response ToHttpResponse(EndpointResponse&& answer) {
    http::Response response;
    response.SetStatus(answer.status);
    if (!answer.content_type.empty()) response.SetContentType(answer.content_type);
    for (const auto& [name, value] : answer.headers) {
      if (!response.AddHeader(name, value)) {
        // Only a redirect to a very long address can outgrow the header space; a response that
        // silently lost a header would mislead the client.
        http::Response failure;
        failure.SetStatus(500);
        failure.SetContentType(kTextContentType);
        failure.AddHeader("X-Content-Type-Options", "nosniff");
        failure.AddHeader(kErrorMarkerHeader, "1");
        failure.AppendBody("response headers too large\n");
        return failure;
      }
    }
    response.body() = std::move(answer.body);
    return response;
  }

  bool Send(const http::Response& response, const http::ResponseFraming& framing, bool report_failure) {
    out_.clear();
    http::WriteResponse(response, framing, http::CurrentHttpDate(), out_);
    Error error = SendAll(socket_.get(), out_);
    if (error && report_failure) ReportOnStandardError(error);
    return error.ok();
  }

  UniqueFd socket_;
  ProfilerSource& profiler_;
  http::RequestHeadParser parser_;
  std::string in_;
  std::string out_;
};

}  // namespace

Error SocketClientWatch::Wait(std::chrono::nanoseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return {};
    auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // Only a hang-up counts: bytes of a next request may arrive and must not end the wait.
    pollfd entry{.fd = fd_, .events = POLLRDHUP, .revents = 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(millis, INT_MAX)));
    if (ready < 0) {
      // Profiling signals interrupt the poll; anything else leaves nothing to watch with.
      if (errno == EINTR) continue;
      std::this_thread::sleep_until(deadline);
      return {};
    }
    if (ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return Error::Failure(ErrorKind::kCancelled, "request canceled: the client went away");
    }
  }
}

void ServeConnection(UniqueFd socket, ProfilerSource& profiler) {
  // The connection's life on its thread; "close" marks the moment its socket is closed.
  TraceSpan life("connection");
  life.Start();
  {
    Connection connection(std::move(socket), profiler);
    connection.Run();
  }
  if (trace::Enabled()) trace::Instant("close", kServiceTraceCategory);
  life.Finish();
}

}  // namespace kv::profiling
