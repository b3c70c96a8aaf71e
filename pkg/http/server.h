// HttpServer: the web application's HTTP/1.1 engine.
//
// The reactor threads accept (engine/acceptor.h): each watches the listener in its own event set
// (an epoll set, or an io_uring ring: engine/epoll/, engine/uring/), and a new socket is served on
// the thread that accepted it, or on a peer holding clearly fewer connections. Each reactor owns
// its event set and its connections outright (no locks on the request path); the thread that calls Serve only
// waits for accepting to end. The router is filled before Serve and read-only afterwards. A background thread
// publishes the "Date" text once per second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/base/unique_fd.h"
#include "pkg/http/core/engine_notices.h"
#include "pkg/http/core/router.h"
#include "pkg/http/engine_choice.h"

namespace kv::http {

struct ServerSettings {
  size_t max_connections = 262144;  // a connection beyond this gets the fixed 503 and is closed
  unsigned reactor_threads = 0;     // 0: one per available CPU
  // The backend that moves the bytes; the program passes what engine_choice.h chose (io_uring where
  // the kernel allows it). A server set up without a choice runs on epoll, which every kernel has;
  // io_uring must be available when asked for.
  Engine engine = Engine::kEpoll;
  // Told, on the thread that calls Serve and at most once a second per kind, how many
  // connections were closed to make room or for a failed allocation (engine_notices.h).
  EngineNoticeSink notice = nullptr;
  // Called on each reactor thread when it starts, before it serves: whatever a request handler
  // keeps per thread with a destructor (a pool's free list, say) is set up there, while memory is
  // at hand, rather than at the first request, when a failure to register its destructor would
  // end the process.
  void (*thread_start)() = nullptr;
};

class HttpServer {
 public:
  explicit HttpServer(ServerSettings settings = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  Router& router() { return router_; }

  // Serves the open listening socket (making it non-blocking) until accepting fails. Returns the
  // failure, or an ok Error when the listener was shut down or closed (a close is noticed within
  // a second). When descriptors run out (EMFILE, ENFILE) or the cap is reached with connections
  // queued, held connections are closed to make room, worst first (acceptor.h); a few
  // descriptors are held in reserve for that. Other transient failures (time-out, ENOBUFS,
  // ENOMEM) pause accepting for one second. A connection the client reset before it was
  // accepted (ECONNABORTED and the like) is skipped. A failed allocation costs the connection
  // being served, never the process. Starts the reactor threads on first call; a second call fails.
  // Connections accepted so far keep being served after Serve returns, until the HttpServer is
  // destroyed, which must happen only after Serve has returned; no thread accepts after it.
  Error Serve(int listen_fd);

  // Any thread, once: the graceful stop. Accepting ends: the connections already queued are
  // still taken, then the listener is shut down (new connections are refused; the descriptor
  // stays the caller's) and Serve returns an ok Error. Every request being read or served is
  // answered, its answer carrying "Connection: close"; idle connections close at once. Returns
  // without waiting for the connections: the number open when it began, with those taken off
  // the queue (all that the stop drains or cuts); open_connections() says how many are left. Called before
  // Serve, it makes Serve return at once; a second call does nothing and returns 0. With kKeepListening the
  // listener is not shut down but only left alone: another holder of the same socket (a service manager's
  // socket unit, the next image of this program) takes what connects from then on, which waits in its queue
  // meanwhile instead of being refused.
  enum class ListenerAtStop { kShutDown, kKeepListening };
  size_t BeginStop(ListenerAtStop listener = ListenerAtStop::kShutDown);

  // Any thread: the connections open now, whether BeginStop has been called, and whether it shut
  // the listener down (then, once Serve has returned, no event source holds it any more, and
  // closing it frees its port at once).
  size_t open_connections() const;
  bool stop_begun() const;
  bool listener_shut_down() const;

 private:
  struct Impl;
  ServerSettings settings_;
  Router router_;
  mutable std::mutex stop_mutex_;  // orders BeginStop against Serve's start; guards impl_
  bool stop_begun_ = false;
  bool listener_shut_down_ = false;
  Impl* impl_ = nullptr;
};

// Opens a blocking IPv4 TCP listener on "address:port" ("" and host names resolve to IPv4).
// Fails with a text naming the address and the system's message; an address holding a byte no
// address can hold (NUL, a control byte, a blank) fails as a name that does not resolve.
Result<UniqueFd> ListenTcp4(std::string_view address, int64_t port);

// Raises the soft RLIMIT_NOFILE to the hard limit.
void RaiseOpenFileLimit();

}  // namespace kv::http
