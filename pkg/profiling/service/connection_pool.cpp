#include "pkg/profiling/service/connection_pool.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "pkg/base/trace_events.h"
#include "pkg/http/wire/date_clock.h"
#include "pkg/http/wire/response_writer.h"
#include "pkg/http/wire/service_unavailable.h"
#include "pkg/profiling/service/endpoint.h"
#include "pkg/profiling/service/service_connection.h"
#include "pkg/profiling/service/service_listener.h"

namespace kv::profiling {
namespace {

// Failures that say "try again later" rather than "this listener is broken".
bool IsTransient(int error) {
  return error == EINTR || error == ECONNABORTED || error == EMFILE || error == ENFILE || error == ENOBUFS ||
         error == ENOMEM || error == EAGAIN || error == EPROTO;
}

// The answer to a connection beyond the cap. Written without waiting (a client that reads nothing
// cannot hold the accept thread), then whatever the client already sent is read away, so that
// closing does not reset the connection before the answer has been read.
void RefuseBusy(int fd, size_t capacity) {
  const int64_t start_ns = trace::Enabled() ? trace::NowNanos() : 0;
  http::Response response;
  response.SetStatus(503);
  response.SetContentType(kTextContentType);
  response.AddHeader("X-Content-Type-Options", "nosniff");
  response.AppendBody("profiling service busy: " + std::to_string(capacity) +
                      " connections are open; try again later\n");
  std::string bytes;
  http::WriteResponse(response,
                      http::ResponseFraming{.head_request = false, .close = true, .keep_alive = false},
                      http::CurrentHttpDate(), bytes);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // An answer like any other: one "request" event, though no request of it was read.
  if (start_ns != 0) {
    trace::Request(start_ns, kServiceTraceCategory,
                   {.method = "", .path = "", .status = 503, .bytes_in = 0, .bytes_out = bytes.size()});
  }
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

ConnectionPool::ConnectionPool(size_t capacity, Serve serve)
    : capacity_(capacity), serve_(std::move(serve)) {}

ConnectionPool::~ConnectionPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  queued_.notify_all();
  thread_ended_.wait(lock, [this] { return threads_ == 0; });
}

bool ConnectionPool::Admit(UniqueFd& socket) {
  std::lock_guard lock(mutex_);
  if (stopping_ || open_ >= capacity_) return false;
  // Every admitted connection that is not being served waits in the queue, and there are at least
  // as many threads as admitted connections: a queued connection always has a free thread.
  if (threads_ <= open_) {
    try {
      // Detached: a thread leaves on its own when idle, and the destructor waits for the count.
      std::thread(&ConnectionPool::Work, this).detach();
    } catch (const std::exception&) {  // no thread, or no memory for its start
      return false;
    }
    ++threads_;
  }
  try {
    queue_.push_back(std::move(socket));
  } catch (const std::bad_alloc&) {
    return false;  // the socket stays the caller's
  }
  ++open_;
  queued_.notify_one();
  return true;
}

size_t ConnectionPool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

size_t ConnectionPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void ConnectionPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Idle for long enough, or stopping with nothing left to serve: this thread is not needed.
    // A thread that leaves serves nothing, so the others still outnumber the open connections.
    if (!queued_.wait_for(lock, kIdleThreadTime, [this] { return stopping_ || !queue_.empty(); })) break;
    if (queue_.empty()) break;
    UniqueFd socket = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    serve_(std::move(socket));
    lock.lock();
    --open_;
  }
  --threads_;
  thread_ended_.notify_all();
}

Error AcceptConnections(const UniqueFd& listener, ConnectionPool& pool) {
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (!IsTransient(error))
        return ErrnoError("accept tcp " + ListenerAddress(listener.get()) + ": accept", error);
      // Out of descriptors or memory: give connections in flight a moment to end.
      if (error != EINTR && error != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    UniqueFd socket(fd);
    if (trace::Enabled()) trace::Instant("accept", kServiceTraceCategory);
    // Out of memory, the connection gets the engine's fixed answer, which needs none.
    try {
      if (!pool.Admit(socket)) RefuseBusy(socket.get(), pool.capacity());
    } catch (const std::bad_alloc&) {
      char date[http::kHttpDateSize];
      http::CopyHttpDate(date);
      http::SendServiceUnavailable(socket.get(), std::string_view(date, sizeof date),
                                   http::Unavailable::kOutOfMemory);
    }
  }
}

}  // namespace kv::profiling
